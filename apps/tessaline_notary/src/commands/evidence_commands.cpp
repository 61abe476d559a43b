#include "commands/evidence_commands.h"

#include "actions/actions.h"
#include "inputs/document_source.h"
#include "jsonline/writer.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "records/records.h"
#include "records/reports.h"

namespace tessaline {
namespace {

// Which of the record's keys are development keys: the notary's, the authority's.
std::pair<bool, bool> development_keys_of(const orsellan::Seal&, const RootLabels& labels) {
  return {labels.notary_is_development_default, false};
}
std::pair<bool, bool> development_keys_of(const orsellan::TimestampToken&, const RootLabels& labels) {
  return {false, labels.tsa_is_development_default};
}
std::pair<bool, bool> development_keys_of(const orsellan::EvidenceBundle&, const RootLabels& labels) {
  return {labels.notary_is_development_default, labels.tsa_is_development_default};
}

// Makes the record of a document, then prints it (only once it is kept).
template <class Fields>
orsellan::Result<int> make_and_print(const EvidenceRequest& request, RunContext& context,
                                     orsellan::Result<Issued<Fields>> (*make)(RunContext&, const orsellan::HexDigest&),
                                     std::string (*report)(const Fields&)) {
  // A new output file is made before anything is issued, so that a path that
  // cannot be written spends no serial and keeps nothing. Only a file this
  // run made is ever removed again.
  bool made_output = false;
  if (request.output) {
    // Replacing the document with its own record would seal nothing.
    if (request.document.file && same_file(*request.document.file, *request.output)) {
      return orsellan::fail("--output '" + *request.output + "' is the document itself");
    }
    const bool exists = path_exists(*request.output);
    if (exists && !request.force) {
      return orsellan::fail("record file '" + *request.output + "' already exists; --force replaces it");
    }
    // A pipe would be waited on, a folder cannot be written and a link would
    // be written through: all found out only after the record was issued.
    if (const auto refused = exists ? not_replaceable(*request.output) : std::nullopt) {
      return orsellan::fail("--output '" + *request.output + "' " + *refused +
                            "; --force replaces only a regular file");
    }
    if (!exists) {
      if (auto error = write_file(*request.output, "", false)) {
        return orsellan::fail("cannot write '" + *request.output + "': " + *error);
      }
      made_output = true;
    }
  }
  const auto digest = request.document.digest(request.quiet);
  const orsellan::Result<Issued<Fields>> record =
      digest ? make(context, *digest) : orsellan::Result<Issued<Fields>>(std::unexpected(digest.error()));
  if (!record) {
    if (made_output) remove_file(*request.output);
    return std::unexpected(record.error());
  }
  // Evidence that is kept (printed as a record, or stored) proves nothing
  // when anyone can make it.
  const auto [notary_default, tsa_default] = development_keys_of(record->fields, context.labels);
  if ((request.json || request.output || context.store != nullptr) && (notary_default || tsa_default)) {
    write_stderr(development_key_warning("record", notary_default, tsa_default));
  }
  if (request.output) {
    const std::string line = jsonline::to_string(record_json(*record)) + "\n";
    if (auto error = write_file(*request.output, line, true)) {
      // The record was issued (and kept, with a store): it is not lost.
      if (made_output) remove_file(*request.output);
      write_stderr(line);
      return orsellan::fail("cannot write '" + *request.output + "': " + *error +
                            "; the record is the line above, on standard error");
    }
    return 0;
  }
  print(request.json ? jsonline::to_string(record_json(*record)) + "\n" : report(record->fields));
  return 0;
}

}  // namespace

EvidenceRequest read_evidence_request(const cmdline::Parsed& p, std::string_view text_option) {
  DocumentInput document{p.text(text_option), std::nullopt};
  if (p.has("file")) document.file = p.text("file");
  std::optional<std::string> output;
  if (p.has("output")) output = p.text("output");
  return EvidenceRequest{std::move(document), p.has("json"), p.has("quiet"), std::move(output), p.has("force")};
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
