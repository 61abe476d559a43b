// verify: checks a document against a stored record (a seal, a timestamp
// token or an evidence bundle, as printed with --json): its keyed seals under
// this run's root labels, or with --public-key its attestation alone.
#pragma once

#include <optional>
#include <string>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "inputs/document_source.h"
#include "orsellan/error.h"

namespace tessaline {

struct VerifyRequest {
  std::string record;  // a path; "-" for standard input
  DocumentInput document;
  std::optional<std::string> public_key;  // a path: one key or a keyring
  std::optional<std::string> check;       // a list of "<record path> <document path>" lines; "-": standard input
  std::optional<std::string> tsa_ca;      // roots standard tokens must chain to (PEM), a path
  std::optional<std::string> tsa_chain;   // certificates to build their chains from, not trusted (PEM), a path
  std::optional<std::string> query;       // the request a standard token answers, a path
  std::optional<std::string> proof;       // the record's proof of inclusion in a log, a path
  std::optional<std::string> log_key;     // the log's verifier key, a path
  bool quiet = false;                     // with check: print only the failures
  bool json = false;                      // one JSON verdict per record
  bool operator==(const VerifyRequest&) const = default;
};

VerifyRequest read_verify_request(const cmdline::Parsed& parsed);

// Status 0 and "Verification: OK", or status 3 and "Verification: FAILED"
// with what did not match. A record in DER is a standard time-stamp reply or
// token, checked against the roots of --tsa-ca (which it then needs) at its
// own time: "Verification: OK (serial <s>, <time>, <authority>)".
// With --proof and --log-key, the record's proof of inclusion in the log is
// checked too (its checkpoint signed by the key, the record's leaf at its
// index): "In the log: leaf <i> of <n>, checkpoint of <origin>". A seal or a
// token is then tied to the document by its digest alone, and to the log by
// the proof, with no root label needed; a proof that fails is a mismatch. A record or a public key that cannot be read is an
// error. When a development key took part, a warning goes to standard error.
// Without --public-key, an attestation the record carries is named, unchecked.
//
// With --check, every line of the list names a record and its document
// (separated by two spaces, or by the first space; paths relative to the
// list's folder; blank lines and lines starting with '#' are skipped), and
// each gets "<document>: OK" or "<document>: FAILED (<reason>)" (a document
// listed again with another record: "<document> (record <record>): ..."),
// then, when any failed, a count on standard error. A line whose record or
// document cannot be read fails with why ("cannot read '<path>': <reason>")
// and the check goes on. Status 0 when all are OK, 1 when any line could not
// be read, else 3 when any failed; a line the list cannot hold (no space, a
// NUL byte) stops it with an error naming the line. --json prints one verdict
// per record instead: {"document":..,"reason":..,"record":..,"verified":..}
// with what is known of the record (see RecordFacts). --public-key may name a
// keyring: each record is checked with the key its attestation names.
orsellan::Result<int> run_verify(const VerifyRequest& request, RunContext& context);

}  // namespace tessaline
