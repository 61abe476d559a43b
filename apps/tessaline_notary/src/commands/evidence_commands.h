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

// timestamp: the described token, or a standard RFC 3161 reply (DER) for a
// request read from a file (`query`) or made here for the payload or file
// (`rfc3161`), written to --output ("-": standard output) and nothing
// printed. A refused request's rejection reply is written too, and the run
// fails: "the request was refused (<failure>): <text>; the rejection is in
// '<path>'".
struct TimestampRequest {
  EvidenceRequest evidence;
  std::optional<std::string> query;  // a path; "-" for standard input
  bool rfc3161 = false;
  bool operator==(const TimestampRequest&) const = default;
};
TimestampRequest read_timestamp_request(const cmdline::Parsed& parsed);

orsellan::Result<int> run_sign(const EvidenceRequest& request, RunContext& context);
orsellan::Result<int> run_timestamp(const TimestampRequest& request, RunContext& context);
orsellan::Result<int> run_bundle(const EvidenceRequest& request, RunContext& context);

}  // namespace tessaline
