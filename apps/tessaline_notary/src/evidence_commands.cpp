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
template <class Record>
orsellan::Result<int> make_and_print(const EvidenceRequest& request, RunContext& context,
                                     orsellan::Result<Record> (*make)(RunContext&, const orsellan::HexDigest&),
                                     std::string (*report)(const Record&)) {
  const auto digest = request.document.digest(request.quiet);
  if (!digest) return std::unexpected(digest.error());
  const orsellan::Result<Record> record = make(context, *digest);
  if (!record) return std::unexpected(record.error());
  print(request.json ? jsonline::to_string(record_json(*record)) + "\n" : report(*record));
  return 0;
}

}  // namespace

orsellan::Result<orsellan::HexDigest> DocumentInput::digest(bool quiet) const {
  if (file) return file_digest(*file, quiet);
  return orsellan::sha256_hex(text);
}

EvidenceRequest read_evidence_request(const cmdline::Parsed& p, std::string_view text_option) {
  DocumentInput document{p.text(text_option), std::nullopt};
  if (p.has("file")) document.file = p.text("file");
  return EvidenceRequest{std::move(document), p.has("json"), p.has("quiet")};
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
