#include "verify_command.h"

#include <optional>

#include "actions.h"
#include "document_source.h"
#include "output.h"
#include "platform.h"
#include "record_checks.h"
#include "records.h"
#include "reports.h"

namespace tessaline {
namespace {

// Which development keys took part in checking the record: the notary's,
// the authority's.
std::pair<bool, bool> development_keys_used(const Record& record, const RootLabels& labels) {
  if (std::holds_alternative<orsellan::NotarySignature>(record)) return {labels.notary_is_development_default, false};
  if (std::holds_alternative<orsellan::TimestampToken>(record)) return {false, labels.tsa_is_development_default};
  return {labels.notary_is_development_default, labels.tsa_is_development_default};
}

}  // namespace

VerifyRequest read_verify_request(const cmdline::Parsed& p) {
  DocumentInput document{p.has("document") ? p.text("document") : std::string(), std::nullopt};
  if (p.has("file")) document.file = p.text("file");
  return VerifyRequest{p.text("record"), std::move(document)};
}

orsellan::Result<int> run_verify(const VerifyRequest& request, RunContext& context) {
  // Both cannot be read from one stream: the record would swallow the document.
  if (request.record == "-" && request.document.file == "-") {
    return orsellan::fail("--record and --file cannot both read standard input");
  }
  const auto text = read_record_file(request.record);
  if (!text) return std::unexpected(text.error());
  const auto record = parse_record(*text, request.record);
  if (!record) return std::unexpected(record.error());
  const auto digest = request.document.digest();
  if (!digest) return std::unexpected(digest.error());

  Mismatch mismatch = Verifier(context.spine.notary, context.spine.tsa).check(*record, *digest);
  if (!mismatch) {
    auto issued = issuance_fault(context, *record);
    if (!issued) return std::unexpected(issued.error());
    mismatch = std::move(*issued);
  }
  const auto [notary_default, tsa_default] = development_keys_used(*record, context.labels);
  if (notary_default || tsa_default) {
    write_stderr(development_key_warning("check", notary_default, tsa_default));
  }
  print(verification_report(mismatch));
  return mismatch ? 3 : 0;
}

}  // namespace tessaline
