/*
 * Turns the parsed command line into a request, then checks a document's digest against a stored
 * record and prints the verdict. Inputs are loaded in a fixed order (public key, record,
 * document), and the first that fails ends the run with an error before any report. The check uses
 * either the public key or the run's notary and authority, never both; a record that passes goes
 * on to the issuance check. A mismatch is a finding, not an error: it is reported and gives status
 * 3.
 */
#include "verify_command.h"

#include <optional>

#include "actions.h"
#include "document_source.h"
#include "output.h"
#include "platform.h"
#include "record_checks.h"
#include "records.h"
#include "reports.h"
#include "signing_keys.h"

namespace tessaline {
namespace {

// Which development keys took part in checking the record: the notary's,
// the authority's.
std::pair<bool, bool> development_keys_used(const Record& record, const RootLabels& labels) {
  if (std::holds_alternative<SealRecord>(record)) return {labels.notary_is_development_default, false};
  if (std::holds_alternative<TokenRecord>(record)) return {false, labels.tsa_is_development_default};
  return {labels.notary_is_development_default, labels.tsa_is_development_default};
}

}  // namespace

VerifyRequest read_verify_request(const cmdline::Parsed& p) {
  DocumentInput document{p.has("document") ? p.text("document") : std::string(), std::nullopt};
  if (p.has("file")) document.file = p.text("file");
  std::optional<std::string> public_key;
  if (p.has("public-key")) public_key = p.text("public-key");
  return VerifyRequest{p.text("record"), std::move(document), std::move(public_key)};
}

orsellan::Result<int> run_verify(const VerifyRequest& request, RunContext& context) {
  // Both cannot be read from one stream: the record would swallow the document.
  if (request.record == "-" && request.document.file == "-") {
    return orsellan::fail("--record and --file cannot both read standard input");
  }
  std::optional<attest::VerifyingKey> public_key;
  // Loading the key first means a bad one is refused before the record is read.
  if (request.public_key) {
    auto loaded = load_public_key(*request.public_key);
    if (!loaded) return std::unexpected(loaded.error());
    public_key.emplace(std::move(*loaded));
  }
  const auto text = read_record_file(request.record);
  if (!text) return std::unexpected(text.error());
  const auto read = parse_record(*text, request.record);
  if (!read) return std::unexpected(read.error());
  const Record& record = read->record;
  const auto digest = request.document.digest();
  if (!digest) return std::unexpected(digest.error());

  Mismatch mismatch = public_key ? check_attestation(*read, *digest, *public_key)
                                 : Verifier(context.spine.notary, context.spine.tsa).check(record, *digest);
  // Asked only when the check passed, so an earlier mismatch is never overwritten. An error here
  // ends the run with no report; a mismatch found here counts like any other.
  if (!mismatch) {
    auto issued = issuance_fault(context, record);
    if (!issued) return std::unexpected(issued.error());
    mismatch = std::move(*issued);
  }
  if (!public_key) {
    const auto [notary_default, tsa_default] = development_keys_used(record, context.labels);
    if (notary_default || tsa_default) {
      write_stderr(development_key_warning("check", notary_default, tsa_default));
    }
  }
  const std::optional<Attestation>& attestation = attestation_of(record);
  if (public_key && !mismatch) {
    print(attested_verification_report(public_key->key_id()));
  } else {
    // A failed check with a public key also lands here, and then the note about an unchecked
    // attestation is left out.
    print(verification_report(mismatch) +
          (attestation && !public_key ? unchecked_attestation_note(attestation->key_id) : std::string()));
  }
  return mismatch ? 3 : 0;
}

}  // namespace tessaline
