// keygen: makes the key pair whose private half attests records
// (--signing-key) and whose public half checks them (verify --public-key);
// the same key can be a time-stamping authority's, with a certificate
// request for a certification authority or a self-signed test certificate.
#pragma once

#include <optional>
#include <string>

#include "actions/run_context.h"
#include "cmdline/cmdline.h"
#include "orsellan/error.h"

namespace tessaline {

struct KeygenRequest {
  std::string out;                                  // the private key's path
  std::optional<std::string> request_subject;       // --csr: write PATH.csr
  std::optional<std::string> self_signed_subject;   // --self-signed: write PATH.crt
  std::optional<std::string> log_name;              // --log: a log key of this name instead
  bool operator==(const KeygenRequest&) const = default;
};
KeygenRequest read_keygen_request(const cmdline::Parsed& parsed);

// Writes the private key to `out`, the public key beside it and the
// certificates asked for, then prints where they are and the key id. Never
// replaces a file.
orsellan::Result<int> run_keygen(const KeygenRequest& request, RunContext& context);

}  // namespace tessaline
