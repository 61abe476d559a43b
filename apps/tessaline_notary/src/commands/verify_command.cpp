#include "commands/verify_command.h"

#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "actions/actions.h"
#include "actions/log_actions.h"
#include "inputs/document_source.h"
#include "inputs/list_lines.h"
#include "inputs/log_keys.h"
#include "inputs/signing_keys.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/small_file.h"
#include "records/record_checks.h"
#include "records/records.h"
#include "records/reports.h"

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
  const auto optional_text = [&](std::string_view name) {
    return p.has(name) ? std::optional<std::string>(p.text(name)) : std::nullopt;
  };
  return VerifyRequest{p.has("record") ? p.text("record") : std::string(),
                       std::move(document),
                       optional_text("public-key"),
                       optional_text("check"),
                       optional_text("tsa-ca"),
                       optional_text("tsa-chain"),
                       optional_text("query"),
                       optional_text("proof"),
                       optional_text("log-key"),
                       p.has("quiet"),
                       p.has("json")};
}

namespace {

// What one check found, and which development keys took part.
struct Checked {
  Mismatch mismatch;
  std::optional<std::string> unreadable;  // why the record or the document could not be read or used
  RecordFacts facts;
  std::optional<std::string> standard;  // a standard token that checked: "serial <s>, <time>, <authority>"
  std::optional<std::string> unchecked_attestation;  // its key id, when not checked
  bool unchecked_standard = false;                   // a bundle's standard token, without roots to check it
  std::optional<ProvedRecord> proved;                // the record's proof of inclusion, checked
  bool notary_default = false;
  bool tsa_default = false;
};

using PublicKeys = std::vector<attest::VerifyingKey>;

// What standard tokens are checked with: the roots, and the request they answer.
struct StandardInputs {
  std::optional<std::string> roots_pem;
  std::optional<std::string> chain_pem;  // certificates to build the chain from, not trusted
  std::optional<std::string> query_der;
};

// A record's proof of inclusion and the key its checkpoint must be signed by.
struct LogProofInputs {
  std::string proof;
  attest::NoteVerifier verifier;
};

// The proof's check, as a mismatch when it fails.
void check_proof(const orsellan::Result<store::LoggedRecord>& logged, const LogProofInputs& inputs,
                 Checked& checked) {
  if (!logged) {
    checked.mismatch = logged.error().message;
    return;
  }
  auto proved = check_record_proof(*logged, inputs.proof, inputs.verifier);
  if (!proved) {
    checked.mismatch = proved.error();
    return;
  }
  checked.proved = std::move(*proved);
}

// A small file read whole: roots and requests are a few KiB.
orsellan::Result<std::string> read_input_file(const std::string& path, std::string_view what) {
  auto file = read_small_file(path, std::size_t{1} << 20);
  if (!file) return orsellan::fail("cannot read " + std::string(what) + " '" + path + "': " + file.error());
  if (file->too_large) return orsellan::fail(std::string(what) + " '" + path + "' is larger than 1 MiB");
  return std::move(file->bytes);
}

// A standard token's check: the document hashed with the token's own
// algorithm as it streams, the chain at the token's time.
orsellan::Result<Checked> check_standard(const std::string& record_path, std::string_view der,
                                         const DocumentInput& document, const StandardInputs& inputs,
                                         const LogProofInputs* log_proof, RunContext& context) {
  if (!inputs.roots_pem) {
    // Cannot be checked, as a record that cannot be read: a list goes on.
    Checked unchecked;
    unchecked.unreadable =
        "'" + record_path + "' is a standard time-stamp token: give the roots it must chain to with --tsa-ca";
    return unchecked;
  }
  attest::VerifyInput input;
  input.roots_pem = *inputs.roots_pem;
  input.untrusted_pem = inputs.chain_pem.value_or("");
  input.query_der = inputs.query_der;
  input.document = attest::DigestDocument([&](attest::DigestAlgorithm algorithm)
                                              -> std::expected<std::string, std::string> {
    attest::DocumentHasher hasher(algorithm);
    if (!document.file) {
      hasher.update(document.text);
      return hasher.finish();
    }
    if (auto error = read_blocks(*document.file, [&](std::string_view block) {
          hasher.update(block);
          return true;
        })) {
      return std::unexpected("cannot read '" + *document.file + "': " + *error);
    }
    return hasher.finish();
  });
  const auto verified = attest::verify_time_stamp(der, input);
  Checked checked;
  if (!verified) {
    switch (verified.error().fault) {
      case attest::VerifyFault::NotToken:
        checked.unreadable = "'" + record_path + "' " + verified.error().reason;
        return checked;
      case attest::VerifyFault::Document:
        checked.unreadable = verified.error().reason;
        return checked;
      case attest::VerifyFault::BadInput:
        return orsellan::fail(verified.error().reason);
      default:
        checked.facts.kind = "rfc3161_token";
        checked.mismatch = verified.error().reason;
        return checked;
    }
  }
  checked.facts = RecordFacts{"rfc3161_token", std::nullopt, verified->serial, verified->gen_time, std::nullopt};
  auto issued = standard_issuance_fault(context, *verified);
  if (!issued) return std::unexpected(issued.error());
  checked.mismatch = std::move(*issued);
  if (!checked.mismatch) {
    checked.standard = "serial " + verified->serial + ", " + verified->gen_time + ", " + verified->tsa_name;
  }
  if (!checked.mismatch && log_proof) {
    check_proof(logged_standard_token(verified->token_der), *log_proof, checked);
    if (checked.mismatch) checked.standard.reset();
  }
  return checked;
}

// Whether the document is the one the record names by its SHA-256.
Mismatch digest_mismatch(const Record& record, const orsellan::HexDigest& digest) {
  std::string_view named;
  if (const auto* seal = std::get_if<SealRecord>(&record)) named = seal->fields.document_hash;
  if (const auto* token = std::get_if<TokenRecord>(&record)) named = token->fields.payload_hash;
  if (named.empty()) return Mismatch(std::string("an evidence bundle is proved in the log as its seal and its token"));
  if (named != std::string_view(digest)) return Mismatch(std::string("the document's SHA-256 is not the one the record names"));
  return Mismatch();
}

// A record in DER (a SEQUENCE) is a standard token; JSON records start otherwise.
bool is_standard(std::string_view bytes) { return !bytes.empty() && bytes[0] == '\x30'; }

// Errors are the run's own (its store, its roots); what is wrong with the
// record's or the document's file is `unreadable` in what it returns.
orsellan::Result<Checked> check_record(const std::string& record_path, const DocumentInput& document,
                                       const PublicKeys* public_keys, const StandardInputs& standard,
                                       const LogProofInputs* log_proof, RunContext& context) {
  Checked checked;
  const auto text = read_record_file(record_path);
  if (!text) {
    checked.unreadable = text.error().message;
    return checked;
  }
  if (is_standard(*text)) return check_standard(record_path, *text, document, standard, log_proof, context);
  const auto read = parse_record(*text, record_path);
  if (!read) {
    checked.unreadable = read.error().message;
    return checked;
  }
  const Record& record = read->record;
  checked.facts = record_facts(record);
  const auto digest = document.digest();
  if (!digest) {
    checked.unreadable = digest.error().message;
    return checked;
  }

  if (public_keys) {
    checked.mismatch = check_attestation(*read, *digest, *public_keys);
    if (!checked.mismatch) checked.facts.attested_by = attestation_of(record)->key_id;
  } else if (log_proof) {
    // The log vouches for the record; its digest for the document.
    checked.mismatch = digest_mismatch(record, *digest);
  } else {
    checked.mismatch = Verifier(context.spine.notary, context.spine.tsa).check(record, *digest);
  }
  if (!checked.mismatch) {
    auto issued = issuance_fault(context, record);
    if (!issued) return std::unexpected(issued.error());
    checked.mismatch = std::move(*issued);
  }
  if (!checked.mismatch && log_proof) {
    check_proof(logged_record(record), *log_proof, checked);
    return checked;
  }
  if (!public_keys) {
    std::tie(checked.notary_default, checked.tsa_default) = development_keys_used(record, context.labels);
    if (const auto& attestation = attestation_of(record)) checked.unchecked_attestation = attestation->key_id;
  }
  const auto* bundle = std::get_if<BundleRecord>(&record);
  if (!checked.mismatch && bundle != nullptr && bundle->standard_token) {
    if (!standard.roots_pem) {
      checked.unchecked_standard = true;
      return checked;
    }
    // The bundle's standard token, over the same document.
    attest::VerifyInput input;
    input.roots_pem = *standard.roots_pem;
    input.untrusted_pem = standard.chain_pem.value_or("");
    input.document = attest::Imprint{attest::DigestAlgorithm::Sha256, digest_bytes(*digest)};
    const auto verified = attest::verify_time_stamp(*bundle->standard_token, input);
    if (!verified) {
      checked.mismatch = "standard token: " + verified.error().reason;
      return checked;
    }
    auto issued = standard_issuance_fault(context, *verified);
    if (!issued) return std::unexpected(issued.error());
    if (*issued) checked.mismatch = "standard token: " + **issued;
  }
  return checked;
}

void warn_of_development_keys(bool notary_default, bool tsa_default) {
  if (notary_default || tsa_default) write_stderr(development_key_warning("check", notary_default, tsa_default));
}

// A path of the list, as seen from where the program runs.
std::string beside(const std::string& list, const std::string& path) {
  const bool absolute = path.starts_with('/') || path.starts_with('\\') || (path.size() > 1 && path[1] == ':');
  const std::size_t cut = list.find_last_of("/\\");
  if (absolute || path == "-" || list == "-" || cut == std::string::npos) return path;
  return list.substr(0, cut + 1) + path;
}

// Like sha256sum --check, a line whose files cannot be read fails and the
// check goes on; the run then ends with status 1.
orsellan::Result<int> run_check_list(const VerifyRequest& request, const PublicKeys* public_keys,
                                     const StandardInputs& standard, RunContext& context) {
  const std::string& list = *request.check;
  std::size_t checked = 0, failed = 0, unreadable = 0;
  bool notary_default = false, tsa_default = false;
  // The first record of each document listed, by hashes: a document listed
  // again with another record is shown with it, so that its verdicts can be
  // told apart. A list streams, so the first line of a document cannot know
  // of the later ones.
  std::unordered_map<std::size_t, std::size_t> first_records;
  const auto check_line = [&](std::size_t number, std::string_view line) -> orsellan::Result<void> {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) return {};
    const auto at_line = [&](const std::string& what) {
      return orsellan::fail("list '" + list + "' line " + std::to_string(number) + ": " + what);
    };
    // The system would read a path only up to the NUL, and check another file.
    if (line.find('\0') != std::string_view::npos) return at_line("holds a NUL byte, which no path can hold");
    const std::size_t two = line.find("  ");
    const std::size_t split = two != std::string_view::npos ? two : line.find(' ');
    if (split == std::string_view::npos) return at_line("expected '<record path> <document path>'");
    const std::string record_path(line.substr(0, split));
    std::string_view document_path = line.substr(split);
    while (document_path.starts_with(' ')) document_path.remove_prefix(1);
    const std::string document(document_path);
    if (list == "-" && (record_path == "-" || document == "-")) {
      return at_line("'-' names standard input, which holds the list");
    }
    const auto outcome = check_record(beside(list, record_path), DocumentInput{"", beside(list, document)},
                                      public_keys, standard, nullptr, context);
    if (!outcome) return at_line(outcome.error().message);
    ++checked;
    notary_default |= outcome->notary_default;
    tsa_default |= outcome->tsa_default;
    const Mismatch& fault = outcome->unreadable ? outcome->unreadable : outcome->mismatch;
    if (outcome->unreadable) {
      ++unreadable;
    } else if (outcome->mismatch) {
      ++failed;
    }
    const std::size_t record_hash = std::hash<std::string>{}(record_path);
    const bool named = first_records.try_emplace(std::hash<std::string>{}(document), record_hash).first->second !=
                       record_hash;
    if (request.json) {
      print(verdict_line(record_path, document, fault, outcome->facts));
    } else if (fault || !request.quiet) {
      print(list_verdict_line(document, fault, named ? std::optional<std::string_view>(record_path) : std::nullopt));
    }
    return {};
  };
  if (auto listed = each_list_line(list, check_line); !listed) return std::unexpected(listed.error());
  warn_of_development_keys(notary_default, tsa_default);
  if (failed > 0) write_stderr(list_summary(failed, checked));
  if (unreadable > 0) write_stderr(list_unreadable_summary(unreadable, checked));
  if (unreadable > 0) return 1;
  return failed > 0 ? 3 : 0;
}

}  // namespace

orsellan::Result<int> run_verify(const VerifyRequest& request, RunContext& context) {
  std::optional<PublicKeys> public_keys;
  if (request.public_key) {
    auto loaded = load_public_keys(*request.public_key);
    if (!loaded) return std::unexpected(loaded.error());
    public_keys.emplace(std::move(*loaded));
  }
  const PublicKeys* keys = public_keys ? &*public_keys : nullptr;
  StandardInputs standard;
  if (request.tsa_ca) {
    auto roots = read_input_file(*request.tsa_ca, "roots");
    if (!roots) return std::unexpected(roots.error());
    if (roots->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return orsellan::fail("roots '" + *request.tsa_ca + "' hold no PEM certificate ('-----BEGIN CERTIFICATE-----')");
    }
    standard.roots_pem = std::move(*roots);
  }
  if (request.tsa_chain) {
    auto chain = read_input_file(*request.tsa_chain, "certificates");
    if (!chain) return std::unexpected(chain.error());
    standard.chain_pem = std::move(*chain);
  }
  if (request.query) {
    auto query = read_input_file(*request.query, "request");
    if (!query) return std::unexpected(query.error());
    standard.query_der = std::move(*query);
  }
  std::optional<LogProofInputs> log_proof;
  if (request.proof) {
    if (!request.log_key) return orsellan::fail("--proof needs the log's verifier key: give --log-key");
    auto proof = read_input_file(*request.proof, "proof");
    if (!proof) return std::unexpected(proof.error());
    auto verifier = load_log_verifier(*request.log_key);
    if (!verifier) return std::unexpected(verifier.error());
    log_proof.emplace(LogProofInputs{std::move(*proof), std::move(*verifier)});
  } else if (request.log_key) {
    return orsellan::fail("--log-key checks a proof: give --proof");
  }
  if (request.check) return run_check_list(request, keys, standard, context);
  // Both cannot be read from one stream: the record would swallow the document.
  if (request.record == "-" && request.document.file == "-") {
    return orsellan::fail("--record and --file cannot both read standard input");
  }
  const auto checked =
      check_record(request.record, request.document, keys, standard, log_proof ? &*log_proof : nullptr, context);
  if (!checked) return std::unexpected(checked.error());
  if (checked->unreadable) return orsellan::fail(*checked->unreadable);
  warn_of_development_keys(checked->notary_default, checked->tsa_default);
  if (request.json) {
    print(verdict_line(request.record, request.document.file.value_or(""), checked->mismatch, checked->facts));
  } else if (checked->proved && !checked->mismatch) {
    print((checked->standard ? standard_verification_report(*checked->standard)
                             : checked->facts.attested_by ? attested_verification_report(*checked->facts.attested_by)
                                                          : verification_report(checked->mismatch)) +
          log_inclusion_report(checked->proved->index, checked->proved->size, checked->proved->origin));
  } else if (checked->standard) {
    print(standard_verification_report(*checked->standard));
  } else if (checked->facts.attested_by && !checked->mismatch) {
    print(attested_verification_report(*checked->facts.attested_by));
  } else {
    print(verification_report(checked->mismatch) +
          (checked->unchecked_attestation ? unchecked_attestation_note(*checked->unchecked_attestation)
                                          : std::string()) +
          (checked->unchecked_standard ? unchecked_standard_token_note() : std::string()));
  }
  return checked->mismatch ? 3 : 0;
}

}  // namespace tessaline
