/*
 * Each handler first reduces its document, text or file, to a SHA-256 digest, and the engines work
 * from that digest. The three issuing handlers print the new record as a report or as JSON. Verify
 * goes the other way: it parses a stored record, picks the checks by the kind of record found, and
 * prints a verdict. Input that cannot be read or parsed comes back as an error, while a record
 * that does not match is an ordinary result with its own exit status.
 */
#include "handlers.h"

#include <optional>
#include <string>

#include "document_source.h"
#include "jsonline/writer.h"
#include "output.h"
#include "platform.h"
#include "records.h"
#include "reports.h"
#include "settings.h"

namespace tessaline {
namespace {

// A given file wins: the text is then not looked at.
orsellan::Result<orsellan::HexDigest> digest_of(std::string_view text, const std::optional<std::string>& file) {
  if (file) return file_digest(*file);
  return orsellan::sha256_hex(text);
}

// The record's type picks the record_json overload and must be the one the report function takes.
// Only the JSON form gets a line feed added here; a report is printed as it was returned.
template <class Record>
void print_record(const Record& record, bool json, std::string (*report)(const Record&)) {
  print(json ? jsonline::to_string(record_json(record)) + "\n" : report(record));
}

// What did not match, or nothing when everything did.
using Mismatch = std::optional<std::string>;

// There are three outcomes: an error when the check could not be carried out, a Mismatch with a
// text when the seal does not hold, and an empty Mismatch when it does.
orsellan::Result<Mismatch> check_seal(const orsellan::DigitalNotary& notary, const orsellan::NotarySignature& seal,
                                      const orsellan::HexDigest& digest) {
  // Compared first, so that a different document is named as the cause and not reported as a bad
  // seal.
  if (seal.document_hash != digest) return Mismatch("document digest differs");
  const orsellan::Result<bool> valid = notary.verify_digest(digest, seal);
  if (!valid) return std::unexpected(valid.error());
  // The seal's name is derived from the digest and the seal; a stored record
  // whose name was altered is not the record that was issued.
  if (!*valid || seal.seal_id != orsellan::seal_id_for(seal.document_hash, seal.signature_hex)) {
    return Mismatch("seal does not match");
  }
  return Mismatch();
}

Mismatch check_token(const orsellan::TimestampAuthority& tsa, const orsellan::TimestampToken& token,
                     const orsellan::HexDigest& digest) {
  if (token.payload_hash != digest) return "document digest differs";
  // The token signature does not cover the authority's name, so it is
  // compared here.
  if (token.authority != tsa.authority_name()) return "authority differs";
  if (!tsa.verify_token_digest(token, digest)) return "token signature does not match";
  return std::nullopt;
}

}  // namespace

orsellan::Result<int> handle(const command::Sign& c, orsellan::EvidenceSpine& spine) {
  const auto digest = digest_of(c.document, c.file);
  if (!digest) return std::unexpected(digest.error());
  print_record(spine.notary.sign_digest(*digest), c.json, sign_report);
  return 0;
}

orsellan::Result<int> handle(const command::Timestamp& c, orsellan::EvidenceSpine& spine) {
  const auto digest = digest_of(c.payload, c.file);
  if (!digest) return std::unexpected(digest.error());
  print_record(spine.tsa.issue_digest(*digest), c.json, timestamp_report);
  return 0;
}

orsellan::Result<int> handle(const command::Bundle& c, orsellan::EvidenceSpine& spine) {
  const auto digest = digest_of(c.payload, c.file);
  if (!digest) return std::unexpected(digest.error());
  print_record(spine.issue_bundle_digest(*digest), c.json, bundle_report);
  return 0;
}

orsellan::Result<int> handle(const command::Verify& c, orsellan::EvidenceSpine& spine, KeyOrigins keys) {
  // Standard input can be consumed only once, so the record and the document cannot both come from
  // it.
  if (c.record == "-" && c.file == "-") {
    return orsellan::fail("--record and --file cannot both read standard input");
  }
  const auto text = read_whole_file(c.record);
  if (!text) return std::unexpected(text.error());
  const auto record = parse_record(*text, c.record);
  if (!record) return std::unexpected(record.error());
  const auto digest = digest_of(c.document.value_or(""), c.file);
  if (!digest) return std::unexpected(digest.error());

  orsellan::Result<Mismatch> mismatch = Mismatch();
  bool used_development_key = false;
  // The record's kind also decides whose key origin counts: a seal rests on the notary's key, a
  // token on the authority's, and a bundle on both.
  if (const auto* seal = std::get_if<orsellan::NotarySignature>(&*record)) {
    used_development_key = keys.notary_is_development;
    mismatch = check_seal(spine.notary, *seal, *digest);
  } else if (const auto* token = std::get_if<orsellan::TimestampToken>(&*record)) {
    used_development_key = keys.tsa_is_development;
    mismatch = check_token(spine.tsa, *token, *digest);
  } else {
    // Only a bundle is expected here; std::get throws on another kind, so a new kind of record
    // needs its own branch above.
    const auto& bundle = std::get<orsellan::EvidenceBundle>(*record);
    used_development_key = keys.notary_is_development || keys.tsa_is_development;
    mismatch = check_seal(spine.notary, bundle.notary_signature, *digest);
    // The outer test asks whether the seal check ran, the inner one whether it found nothing
    // wrong. Only then is the token checked, so the first mismatch or error is the one kept.
    if (mismatch && !*mismatch) mismatch = check_token(spine.tsa, bundle.timestamp_token, *digest);
  }
  if (!mismatch) return std::unexpected(mismatch.error());

  // The warning goes to standard error whatever the verdict, which leaves standard output with the
  // verdict alone.
  if (used_development_key) {
    write_stderr(std::string("warning: this check used the built-in development key, which anyone can "
                             "reproduce; set ") + kNotaryLabelVariable + " and " + kTsaLabelVariable +
                 " for real evidence\n");
  }
  if (*mismatch) {
    print("Verification: FAILED\n" + **mismatch + "\n");
    return 3;
  }
  print("Verification: OK\n");
  return 0;
}

}  // namespace tessaline
