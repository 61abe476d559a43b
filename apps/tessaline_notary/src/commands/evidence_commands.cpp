#include "commands/evidence_commands.h"

#include "actions/actions.h"
#include "inputs/document_source.h"
#include "jsonline/writer.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/small_file.h"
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

// The file a record goes to. It is made before anything is issued, so that
// a path that cannot be written spends no serial and keeps nothing; only a
// file this run made is ever removed again.
class OutputFile {
 public:
  // "-" is standard output.
  // Never one of `in_use`, the files the run reads or keeps (the store, a key,
  // the request answered): --force would replace them with the record.
  static orsellan::Result<OutputFile> prepare(const EvidenceRequest& request, const std::vector<std::string>& in_use) {
    OutputFile out;
    if (!request.output || *request.output == "-") return out;
    out.path_ = *request.output;
    // Replacing the document with its own record would seal nothing.
    if (request.document.file && same_file(*request.document.file, *out.path_)) {
      return orsellan::fail("--output '" + *out.path_ + "' is the document itself");
    }
    for (const auto& file : in_use) {
      if (same_file(file, *out.path_)) {
        return orsellan::fail("--output '" + *out.path_ + "' is '" + file + "', which this run reads or keeps");
      }
    }
    const bool exists = path_exists(*out.path_);
    // A pipe would be waited on, a folder cannot be written and a link would
    // be written through: all found out only after the record was issued.
    if (const auto refused = exists ? not_replaceable(*out.path_) : std::nullopt) {
      return orsellan::fail("--output '" + *out.path_ + "' " + *refused + "; --force replaces only a regular file");
    }
    if (exists && !request.force) {
      return orsellan::fail("record file '" + *out.path_ + "' already exists; --force replaces it");
    }
    if (!exists) {
      if (auto error = write_file(*out.path_, "", false)) {
        return orsellan::fail("cannot write '" + *out.path_ + "': " + *error);
      }
      out.made_ = true;
    }
    return out;
  }

  // Nothing was issued: the file this run made goes again.
  void abandon() const {
    if (made_) remove_file(*path_);
  }

  // The system's error text when the bytes could not be written.
  std::optional<std::string> write(std::string_view bytes) const {
    if (!path_) return write_stdout(bytes);
    return write_file(*path_, bytes, true);
  }

  const std::string& path() const { return *path_; }

 private:
  std::optional<std::string> path_;
  bool made_ = false;
};

// Makes the record of a document, then prints it (only once it is kept).
template <class Fields>
orsellan::Result<int> make_and_print(const EvidenceRequest& request, RunContext& context,
                                     orsellan::Result<Issued<Fields>> (*make)(RunContext&, const orsellan::HexDigest&),
                                     std::string (*report)(const Fields&)) {
  const auto output = OutputFile::prepare(request, context.files_in_use);
  if (!output) return std::unexpected(output.error());
  const auto digest = request.document.digest(request.quiet);
  const orsellan::Result<Issued<Fields>> record =
      digest ? make(context, *digest) : orsellan::Result<Issued<Fields>>(std::unexpected(digest.error()));
  if (!record) {
    output->abandon();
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
    if (auto error = output->write(line)) {
      // The record was issued (and kept, with a store): it is not lost.
      output->abandon();
      write_stderr(line);
      return orsellan::fail("cannot write '" + *request.output + "': " + *error +
                            "; the record is the line above, on standard error");
    }
    return 0;
  }
  print(request.json ? jsonline::to_string(record_json(*record)) + "\n" : report(record->fields));
  return 0;
}

// A request file's bytes: a time-stamp request is a few hundred bytes.
orsellan::Result<std::string> read_query_file(const std::string& path) {
  auto file = read_small_file(path, std::size_t{64} << 10);
  if (!file) return orsellan::fail("cannot read '" + path + "': " + file.error());
  if (file->too_large) {
    return orsellan::fail("request '" + path + "' is larger than 64 KiB; a time-stamp request is a few hundred bytes");
  }
  return std::move(file->bytes);
}

// A standard reply, for a request read from a file or made here for the
// document, written to --output. A refused request's rejection is written
// too, and the run fails naming why.
orsellan::Result<int> make_standard_reply(const TimestampRequest& request, RunContext& context) {
  const EvidenceRequest& evidence = request.evidence;
  if (!evidence.output) {
    return orsellan::fail("a standard reply is DER: give --output PATH ('-' for standard output)");
  }
  std::optional<std::string> query;
  if (request.query) {
    auto read = read_query_file(*request.query);
    if (!read) return std::unexpected(read.error());
    query = std::move(*read);
  }
  std::vector<std::string> in_use = context.files_in_use;
  if (request.query && *request.query != "-") in_use.push_back(*request.query);
  const auto output = OutputFile::prepare(evidence, in_use);
  if (!output) return std::unexpected(output.error());
  orsellan::Result<attest::TimeStampAnswer> answer = orsellan::fail("");
  if (query) {
    answer = answer_query(context, attest::read_time_stamp_query(*query));
  } else {
    const auto digest = evidence.document.digest(evidence.quiet);
    answer = digest ? stamp_document(context, *digest) : std::unexpected(digest.error());
  }
  if (!answer) {
    output->abandon();
    return std::unexpected(answer.error());
  }
  if (auto error = output->write(answer->response)) {
    output->abandon();
    return orsellan::fail("cannot write '" + *evidence.output + "': " + *error +
                          (answer->failure ? std::string() : "; the token was issued (serial " + answer->serial + ")"));
  }
  if (answer->failure) {
    return orsellan::fail("the request was refused (" + std::string(attest::name_of(answer->failure->info)) +
                          "): " + answer->failure->text + "; the rejection is in '" + *evidence.output + "'");
  }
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

TimestampRequest read_timestamp_request(const cmdline::Parsed& p) {
  TimestampRequest request{read_evidence_request(p, "payload"), std::nullopt, p.has("rfc3161")};
  if (p.has("query")) request.query = p.text("query");
  return request;
}

orsellan::Result<int> run_timestamp(const TimestampRequest& request, RunContext& context) {
  if (request.query || request.rfc3161) return make_standard_reply(request, context);
  return make_and_print(request.evidence, context, make_token, timestamp_report);
}

orsellan::Result<int> run_bundle(const EvidenceRequest& request, RunContext& context) {
  return make_and_print(request, context, make_bundle, bundle_report);
}

}  // namespace tessaline
