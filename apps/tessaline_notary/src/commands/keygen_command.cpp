/*
 * Makes a key pair and reports where it was written: a log key when a log name is set, otherwise a
 * signing key with the certificate files asked for.
 */
#include "commands/keygen_command.h"

#include "inputs/log_keys.h"
#include "inputs/signing_keys.h"
#include "platform/output.h"
#include "records/reports.h"

namespace tessaline {

KeygenRequest read_keygen_request(const cmdline::Parsed& p) {
  // The values go in by position, so their order must match the struct's fields; the three
  // optionals start empty, and an option not given stays unset.
  KeygenRequest request{p.text("out"), std::nullopt, std::nullopt, std::nullopt};
  if (p.has("log")) request.log_name = p.text("log");
  if (p.has("csr")) request.request_subject = p.text("csr");
  if (p.has("self-signed")) request.self_signed_subject = p.text("self-signed");
  return request;
}

orsellan::Result<int> run_keygen(const KeygenRequest& request, RunContext& context) {
  if (request.log_name) {
    const auto verifier_key = write_new_log_key(request.out, *request.log_name);
    if (!verifier_key) return std::unexpected(verifier_key.error());
    print(log_keygen_report(request.out, public_key_path(request.out), *verifier_key));
    return 0;
  }
  // The creation time comes from the run's clock, so it follows whatever clock the context
  // carries.
  const TsaCertificates certificates{request.request_subject, request.self_signed_subject,
                                     static_cast<std::int64_t>(context.clock.now())};
  const auto made = write_new_key_pair(request.out, certificates);
  if (!made) return std::unexpected(made.error());
  print(keygen_report(request.out, public_key_path(request.out), made->key_id) +
        tsa_certificates_report(made->request, made->certificate));
  return 0;
}

}  // namespace tessaline
