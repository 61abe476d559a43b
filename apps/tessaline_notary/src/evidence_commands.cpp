#include "evidence_commands.h"

#include "actions.h"
#include "document_source.h"
#include "jsonline/writer.h"
#include "output.h"
#include "records.h"
#include "reports.h"

namespace tessaline {
namespace {

// Makes the record of a document, then prints it (only once it is kept).
template <class Fields>
orsellan::Result<int> make_and_print(const EvidenceRequest& request, RunContext& context,
                                     orsellan::Result<Issued<Fields>> (*make)(RunContext&, const orsellan::HexDigest&),
                                     std::string (*report)(const Fields&)) {
  const auto digest = request.document.digest();
  if (!digest) return std::unexpected(digest.error());
  const orsellan::Result<Issued<Fields>> record = make(context, *digest);
  if (!record) return std::unexpected(record.error());
  print(request.json ? jsonline::to_string(record_json(*record)) + "\n" : report(record->fields));
  return 0;
}

}  // namespace

orsellan::Result<orsellan::HexDigest> DocumentInput::digest() const {
  if (file) return file_digest(*file);
  return orsellan::sha256_hex(text);
}

EvidenceRequest read_evidence_request(const cmdline::Parsed& p, std::string_view text_option) {
  DocumentInput document{p.text(text_option), std::nullopt};
  if (p.has("file")) document.file = p.text("file");
  return EvidenceRequest{std::move(document), p.has("json")};
}

orsellan::Result<int> run_sign(const EvidenceRequest& request, RunContext& context) {
  return make_and_print(request, context, make_seal, sign_report);
}

orsellan::Result<int> run_timestamp(const EvidenceRequest& request, RunContext& context) {
  return make_and_print(request, context, make_token, timestamp_report);
}

orsellan::Result<int> run_bundle(const EvidenceRequest& request, RunContext& context) {
  return make_and_print(request, context, make_bundle, bundle_report);
}

}  // namespace tessaline
