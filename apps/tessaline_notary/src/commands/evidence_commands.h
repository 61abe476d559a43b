// The commands that make evidence records: sign (a seal), timestamp (a token)
// and bundle (both). Each prints its report, or with --json the whole record
// as one JSON line, or with --output writes that line to a file (never
// replacing one unless --force), checked before the record is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "inputs/document_source.h"
#include "orsellan/digest.h"
#include "orsellan/error.h"

namespace tessaline {

struct EvidenceRequest {
  DocumentInput document;
  bool json = false;
  bool quiet = false;
  std::optional<std::string> output;  // write the JSON record to this file instead of printing
  bool force = false;                 // ... replacing a file already there
  bool operator==(const EvidenceRequest&) const = default;
};

// `text_option` names the command's document option ("document", "payload").
EvidenceRequest read_evidence_request(const cmdline::Parsed& parsed, std::string_view text_option);

orsellan::Result<int> run_sign(const EvidenceRequest& request, RunContext& context);
orsellan::Result<int> run_timestamp(const EvidenceRequest& request, RunContext& context);
orsellan::Result<int> run_bundle(const EvidenceRequest& request, RunContext& context);

}  // namespace tessaline
