// verify: checks a document against a stored record (a seal, a timestamp
// token or an evidence bundle, as printed with --json): its keyed seals under
// this run's root labels, or with --public-key its attestation alone.
#pragma once

#include <optional>
#include <string>

#include "cmdline/cmdline.h"
#include "command_table.h"
#include "evidence_commands.h"
#include "orsellan/error.h"

namespace tessaline {

struct VerifyRequest {
  std::string record;  // a path; "-" for standard input
  DocumentInput document;
  std::optional<std::string> public_key;  // a path
  bool operator==(const VerifyRequest&) const = default;
};

VerifyRequest read_verify_request(const cmdline::Parsed& parsed);

// Status 0 and "Verification: OK", or status 3 and "Verification: FAILED"
// with what did not match. A record or a public key that cannot be read is an
// error. When a development key took part, a warning goes to standard error.
// Without --public-key, an attestation the record carries is named, unchecked.
orsellan::Result<int> run_verify(const VerifyRequest& request, RunContext& context);

}  // namespace tessaline
