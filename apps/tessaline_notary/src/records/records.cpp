/*
 * Turns the engine's seals, tokens and bundles into JSON records and back, and builds the text
 * their attestations sign. Issuing fills a record, lays it out with record_json, flattens that
 * JSON into lines and signs them, so the attestation is set last, once what it covers is in place.
 * Reading goes through parse_record, which picks a reader by "kind", refuses unknown members and
 * wrong types, and flattens the JSON it was given. Both directions share text_of and append_lines,
 * so signer and checker build the text in the same way. Reading does not verify the signature: it
 * hands back the attestation and the text for the caller to check.
 */
#include "records/records.h"

#include <algorithm>
#include <initializer_list>

#include "attest/base64.h"
#include "jsonline/reader.h"
#include "platform/printable.h"

namespace tessaline {
namespace {

using jsonline::Object;
using jsonline::Value;

Value text(std::string_view s) { return Value::string(std::string(s)); }

// What every record adds to the engine's fields.
void add_common(Object& o, std::string_view kind, std::uint64_t format, const std::optional<Attestation>& attestation) {
  // The order of these insertions does not matter, as the object keeps its members sorted by name:
  // "kind" goes in first here and still comes out after "document_hash".
  o.insert_or_assign("kind", text(kind));
  // Format 0 means the record was read without the member. Leaving it out again lets an old record
  // be written back as it was, with the same attested text.
  if (format != 0) o.insert_or_assign("format", Value::unsigned_integer(format));
  if (attestation) {
    Object a;
    a.insert_or_assign("algorithm", text(attest::kAlgorithm));
    a.insert_or_assign("key_id", text(attestation->key_id));
    a.insert_or_assign("signature", text(attestation->signature));
    o.insert_or_assign("attestation", Value::object(std::move(a)));
  }
}

// An empty id is left out rather than written as "", since Members::key_id would refuse an empty
// string when the record is read back.
void add_key_id(Object& o, std::string_view name, const std::string& key_id) {
  if (!key_id.empty()) o.insert_or_assign(std::string(name), text(key_id));
}

// One line per member, in the object's (byte) order; false when a text holds
// a line feed.
bool append_lines(const Value& object, const std::string& prefix, std::string& out) {
  for (const auto& [name, member] : object.as_object()) {
    // An attestation cannot sign itself. Only the top level skips the name: further down, where
    // the prefix is not empty, a member called "attestation" would get its lines like the others.
    if (prefix.empty() && name == "attestation") continue;
    if (member.is_object()) {
      // The prefix grows with each level: the kind of a bundle's seal comes out as
      // "notary_signature.kind: seal".
      if (!append_lines(member, prefix + name + ".", out)) return false;
      continue;
    }
    out += prefix;
    out += name;
    out += ": ";
    switch (member.kind()) {
      case Value::Kind::String:
        // A signer named "Signer\nformat: 1" would otherwise produce a second line that looks like
        // a member. On false, `out` keeps the lines added so far, so the caller must drop it.
        if (member.as_string().find('\n') != std::string_view::npos) return false;
        out += member.as_string();
        break;
      case Value::Kind::Unsigned: out += std::to_string(member.as_unsigned()); break;
      case Value::Kind::Bool: out += member.as_bool() ? "true" : "false"; break;
      default: return false;  // no record member has another kind
    }
    out += '\n';
  }
  return true;
}

// Signs the record as it stands and stores the result in it. Without a key it succeeds and leaves
// the record unattested. The caller must have set fields, key ids and format beforehand, because
// the text is built from them here.
template <class Fields>
orsellan::Result<void> attest_in_place(Issued<Fields>& record, const attest::SigningKey* signing_key) {
  // Cleared before anything can return, so that a reused record does not keep a signature over its
  // former fields when there is no key or the signing fails.
  record.attestation.reset();
  if (signing_key == nullptr) return {};
  // The variant takes a copy of the record, so `record` itself is untouched by building the text.
  const std::optional<std::string> message = attested_text(Record(record));
  if (!message) return orsellan::fail("cannot attest the record: a text in it holds a line feed");
  const auto signature = signing_key->sign(*message);
  if (!signature) return orsellan::fail("cannot attest the record: " + signature.error().message);
  record.attestation = Attestation{signing_key->key_id(), attest::base64_encode(*signature)};
  return {};
}

// Takes the record by value and gives it back only when attesting succeeded, so a failure yields
// the error alone and no record without its signature.
template <class Fields>
orsellan::Result<Issued<Fields>> attested(Issued<Fields> record, const attest::SigningKey* signing_key) {
  if (auto done = attest_in_place(record, signing_key); !done) return std::unexpected(done.error());
  return record;
}

}  // namespace

orsellan::Result<SealRecord> issue_record(orsellan::Seal seal, const KeyIds& key_ids,
                                          const attest::SigningKey* signing_key) {
  // Only the notary's id is taken over, even when `key_ids` holds both: a seal has no authority,
  // and its JSON has no member for one.
  return attested(SealRecord{std::move(seal), KeyIds{key_ids.notary, ""}, kRecordFormat, std::nullopt}, signing_key);
}

orsellan::Result<void> complete_record(SealRecord& record, const KeyIds& key_ids,
                                       const attest::SigningKey* signing_key) {
  // The engine's fields are not touched here. They must be final before the call, since the
  // attestation made at the end covers them.
  record.key_ids.notary.assign(key_ids.notary);
  record.key_ids.authority.clear();
  record.format = kRecordFormat;
  return attest_in_place(record, signing_key);
}

orsellan::Result<void> complete_record(TokenRecord& record, const KeyIds& key_ids,
                                       const attest::SigningKey* signing_key) {
  // A token carries the authority's id only, so whatever the reused record held for the notary is
  // emptied, mirroring what the seal's overload does.
  record.key_ids.notary.clear();
  record.key_ids.authority.assign(key_ids.authority);
  record.format = kRecordFormat;
  return attest_in_place(record, signing_key);
}

orsellan::Result<TokenRecord> issue_record(orsellan::TimestampToken token, const KeyIds& key_ids,
                                           const attest::SigningKey* signing_key) {
  return attested(TokenRecord{std::move(token), KeyIds{"", key_ids.authority}, kRecordFormat, std::nullopt},
                  signing_key);
}

// A bundle keeps both ids, as it holds a seal and a token; record_json later hands each part its
// own. The standard token stays in its binary form here and becomes base64 only in the JSON.
orsellan::Result<BundleRecord> issue_record(orsellan::EvidenceBundle bundle, const KeyIds& key_ids,
                                            const attest::SigningKey* signing_key,
                                            std::optional<std::string> standard_token) {
  return attested(BundleRecord{std::move(bundle), key_ids, kRecordFormat, std::nullopt, std::move(standard_token)},
                  signing_key);
}

Value record_json(const SealRecord& r) {
  const orsellan::Seal& s = r.fields;
  Object o;
  add_common(o, "seal", r.format, r.attestation);
  o.insert_or_assign("document_hash", text(s.document_hash));
  add_key_id(o, "notary_key_id", r.key_ids.notary);
  o.insert_or_assign("seal_id", text(s.seal_id));
  o.insert_or_assign("signature_hex", text(s.signature_hex));
  // An unsigned integer keeps all 64 bits: the largest time is written as 18446744073709551615 and
  // read back the same.
  o.insert_or_assign("signed_at", Value::unsigned_integer(s.signed_at));
  o.insert_or_assign("signer_identity", text(s.signer_identity));
  return Value::object(std::move(o));
}

Value record_json(const TokenRecord& r) {
  const orsellan::TimestampToken& t = r.fields;
  Object o;
  add_common(o, "timestamp_token", r.format, r.attestation);
  o.insert_or_assign("authority", text(t.authority));
  add_key_id(o, "authority_key_id", r.key_ids.authority);
  o.insert_or_assign("epoch", Value::unsigned_integer(t.epoch));
  o.insert_or_assign("payload_hash", text(t.payload_hash));
  o.insert_or_assign("serial", Value::unsigned_integer(t.serial));
  o.insert_or_assign("signature", text(t.signature));
  return Value::object(std::move(o));
}

Value record_json(const BundleRecord& r) {
  const orsellan::EvidenceBundle& b = r.fields;
  Object o;
  add_common(o, "evidence_bundle", r.format, r.attestation);
  o.insert_or_assign("bsa_63_compliant", Value::boolean(b.bsa_63_compliant));
  // The parts are records of their own, without an attestation.
  o.insert_or_assign("notary_signature",
                     record_json(SealRecord{b.seal, {r.key_ids.notary, ""}, r.format, std::nullopt}));
  // Each part takes its format from the bundle and the one key id that concerns it. A bundle of
  // format 0 therefore writes parts without "format" too.
  o.insert_or_assign("timestamp_token",
                     record_json(TokenRecord{b.timestamp_token, {"", r.key_ids.authority}, r.format, std::nullopt}));
  // The attested text is built from this JSON, so what gets signed is the base64 form and not the
  // bytes it stands for.
  if (r.standard_token) o.insert_or_assign("standard_token", text(attest::base64_encode(*r.standard_token)));
  return Value::object(std::move(o));
}

namespace {

// Works on JSON rather than on a record, so that it serves both a record about to be signed and
// one just parsed. The version line comes first and is therefore signed as well.
std::optional<std::string> text_of(const Value& record) {
  std::string out(kAttestedTextVersion);
  out += '\n';
  if (!append_lines(record, "", out)) return std::nullopt;
  return out;
}

}  // namespace

// Going through record_json ties the text to the layout: a member added there also gets a line
// here, and that changes what signatures cover.
std::optional<std::string> attested_text(const Record& record) {
  return text_of(std::visit([](const auto& r) { return record_json(r); }, record));
}

namespace {

// Typed access to the members of one object, with errors that name the
// source and the member's path.
class Members {
 public:
  // Holds a pointer to the object and a view of the source's name, so both must outlive it and its
  // copies. The prefix is its own string, empty for the record itself.
  Members(const Value& object, std::string_view source, std::string prefix)
      : object_(&object), source_(source), prefix_(std::move(prefix)) {}

  // `what` completes the sentence "must be ...". It may name a value instead of a type: for
  // "bsa_63_compliant" it is "true", so a wrong type and a wrong value give the same message.
  orsellan::Result<const Value*> get(std::string_view name, Value::Kind kind, std::string_view what) const {
    const Value* v = object_->find(name);
    if (v == nullptr) return error(name, "is missing");
    if (v->kind() != kind) return error(name, "must be " + std::string(what));
    return v;
  }
  orsellan::Result<std::string> string(std::string_view name) const {
    auto v = get(name, Value::Kind::String, "a string");
    if (!v) return std::unexpected(v.error());
    return std::string((*v)->as_string());
  }
  orsellan::Result<std::uint64_t> number(std::string_view name) const {
    auto v = get(name, Value::Kind::Unsigned, "an unsigned integer");
    if (!v) return std::unexpected(v.error());
    return (*v)->as_unsigned();
  }
  orsellan::Result<Members> object(std::string_view name) const {
    auto v = get(name, Value::Kind::Object, "an object");
    if (!v) return std::unexpected(v.error());
    // The longer prefix is what lets an error deep in a bundle name its full path, such as
    // 'notary_signature.document_hash'.
    return Members(**v, source_, prefix_ + std::string(name) + ".");
  }
  bool has(std::string_view name) const { return object_->find(name) != nullptr; }
  // A record says nothing that verify does not look at: a member outside
  // `names` is refused.
  orsellan::Result<void> only(std::initializer_list<std::string_view> names) const {
    // Finds extra members only, and reports the first in the object's order. A missing member is
    // reported later, by the getter that needs it.
    for (const auto& [name, value] : object_->as_object()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        return error(name, "is not a member of this kind of record");
      }
    }
    return {};
  }
  // A bundle's part names its kind, when it does, as a record of its own would.
  orsellan::Result<void> kind_if_given(std::string_view kind) const {
    // A part without a kind passes, since its place in the bundle already tells what it is.
    if (!has("kind")) return {};
    auto v = get("kind", Value::Kind::String, "\"" + std::string(kind) + "\"");
    if (!v) return std::unexpected(v.error());
    if ((*v)->as_string() != kind) return error("kind", "must be \"" + std::string(kind) + "\"");
    return {};
  }
  // A key id, as the program writes every one: 16 lower-case hex digits.
  // Nothing else is accepted, since verify prints it.
  orsellan::Result<std::string> key_id(std::string_view name) const {
    auto v = string(name);
    if (!v) return v;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // The length is checked as well because all_of holds for an empty string. Sixteen digits with
    // a capital among them, such as "0123456789ABCDEF", are refused.
    if (v->size() != 16 || !std::ranges::all_of(*v, hex)) {
      return error(name, "must be 16 lower-case hex digits");
    }
    return v;
  }
  orsellan::Result<std::string> optional_key_id(std::string_view name) const {
    // Missing gives the empty id that add_key_id leaves out on writing. A member that is present
    // but empty goes through key_id and is refused, so the two cases are not confused.
    return has(name) ? key_id(name) : std::string();
  }
  // A member that records made before it lack: empty when missing.
  orsellan::Result<std::string> optional_string(std::string_view name) const {
    return has(name) ? string(name) : std::string();
  }
  // 0 when missing (a record made before the layout had a version).
  orsellan::Result<std::uint64_t> format() const {
    // A "format" of 0 written in the record is refused below like any number but 1, so a result of
    // 0 can only mean that the member was missing.
    if (!has("format")) return 0;
    auto v = get("format", Value::Kind::Unsigned, "1");
    if (!v) return std::unexpected(v.error());
    if ((*v)->as_unsigned() != kRecordFormat) return error("format", "must be 1");
    return kRecordFormat;
  }
  // Returns std::unexpected instead of a particular Result, so that functions with different
  // result types can return it directly.
  std::unexpected<orsellan::Error> error(std::string_view name, std::string_view problem) const {
    // The name is the record's own text.
    return orsellan::fail("record '" + std::string(source_) + "': member '" + printable(prefix_ + std::string(name)) +
                          "' " + std::string(problem));
  }

 private:
  // A pointer and not a reference, so that a Members can be assigned over, as attestation_from and
  // bundle_from do.
  const Value* object_;
  std::string_view source_;
  std::string prefix_;
};

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves its value into the target. It can only be used where the function returns a Result. The
// do-while makes it a single statement that ends with a semicolon.
#define TRY_ASSIGN(target, expression)                         \
  do {                                                         \
    auto result_ = (expression);                               \
    if (!result_) return std::unexpected(result_.error());     \
    target = std::move(*result_);                              \
  } while (0)

orsellan::Result<SealRecord> seal_from(const Members& m) {
  // "kind" and "attestation" are let through but not read here: the caller checks the kind,
  // with_attestation reads the attestation, and bundle_from refuses one in a part.
  if (auto only = m.only({"attestation", "document_hash", "format", "kind", "notary_key_id", "seal_id",
                          "signature_hex", "signed_at", "signer_identity"});
      !only) {
    return std::unexpected(only.error());
  }
  SealRecord r;
  orsellan::Seal& s = r.fields;
  TRY_ASSIGN(s.document_hash, m.string("document_hash"));
  TRY_ASSIGN(s.seal_id, m.string("seal_id"));
  TRY_ASSIGN(s.signature_hex, m.string("signature_hex"));
  TRY_ASSIGN(s.signed_at, m.number("signed_at"));
  TRY_ASSIGN(s.signer_identity, m.string("signer_identity"));
  TRY_ASSIGN(r.key_ids.notary, m.optional_key_id("notary_key_id"));
  TRY_ASSIGN(r.format, m.format());
  return r;
}

orsellan::Result<TokenRecord> token_from(const Members& m) {
  // Runs before the fields are read, so a seal's member inside a token is named as the fault even
  // when the token lacks members of its own.
  if (auto only = m.only({"attestation", "authority", "authority_key_id", "epoch", "format", "kind", "payload_hash",
                          "serial", "signature"});
      !only) {
    return std::unexpected(only.error());
  }
  TokenRecord r;
  orsellan::TimestampToken& t = r.fields;
  TRY_ASSIGN(t.authority, m.string("authority"));
  TRY_ASSIGN(t.epoch, m.number("epoch"));
  TRY_ASSIGN(t.payload_hash, m.string("payload_hash"));
  TRY_ASSIGN(t.serial, m.number("serial"));
  TRY_ASSIGN(t.signature, m.string("signature"));
  TRY_ASSIGN(r.key_ids.authority, m.optional_key_id("authority_key_id"));
  TRY_ASSIGN(r.format, m.format());
  return r;
}

orsellan::Result<std::optional<Attestation>> attestation_from(const Members& top) {
  if (!top.has("attestation")) return std::optional<Attestation>();
  // Members has no default constructor, so `a` starts as a copy of the top level and is replaced
  // at once by the nested object.
  Members a = top;
  TRY_ASSIGN(a, top.object("attestation"));
  std::string algorithm;
  // The algorithm is judged before the other members, so an attestation of another kind is refused
  // for its algorithm and not for whichever members differ with it.
  TRY_ASSIGN(algorithm, a.string("algorithm"));
  if (algorithm != attest::kAlgorithm) {
    return a.error("algorithm", "must be \"" + std::string(attest::kAlgorithm) + "\"");
  }
  if (auto only = a.only({"algorithm", "key_id", "signature"}); !only) return std::unexpected(only.error());
  Attestation attestation;
  TRY_ASSIGN(attestation.key_id, a.key_id("key_id"));
  // Only its being a string is checked here; decoding the base64 is left to whoever verifies the
  // signature.
  TRY_ASSIGN(attestation.signature, a.string("signature"));
  return std::optional<Attestation>(std::move(attestation));
}

orsellan::Result<BundleRecord> bundle_from(const Value& value, const Members& top, std::string_view source) {
  if (auto only = top.only({"attestation", "bsa_63_compliant", "format", "kind", "notary_signature",
                            "standard_token", "timestamp_token"});
      !only) {
    return std::unexpected(only.error());
  }
  BundleRecord r;
  auto compliant = top.get("bsa_63_compliant", Value::Kind::Bool, "true");
  if (!compliant) return std::unexpected(compliant.error());
  // Every bundle the program makes says true; a record saying otherwise is
  // not one it made.
  if (!(*compliant)->as_bool()) return top.error("bsa_63_compliant", "must be true");
  r.fields.bsa_63_compliant = true;
  // Placeholders over the whole record, needed because Members has no default constructor. The
  // next two lines replace both before they are used.
  Members seal_part(value, source, ""), token_part(value, source, "");
  TRY_ASSIGN(seal_part, top.object("notary_signature"));
  TRY_ASSIGN(token_part, top.object("timestamp_token"));
  // seal_from and token_from accept an "attestation", since a record of its own may carry one. In
  // a part they would pass over it unread, so it has to be refused here.
  if (seal_part.has("attestation")) return seal_part.error("attestation", "is not a member of a bundle's part");
  if (token_part.has("attestation")) return token_part.error("attestation", "is not a member of a bundle's part");
  if (auto kind = seal_part.kind_if_given("seal"); !kind) return std::unexpected(kind.error());
  if (auto kind = token_part.kind_if_given("timestamp_token"); !kind) return std::unexpected(kind.error());
  SealRecord seal;
  TokenRecord token;
  TRY_ASSIGN(seal, seal_from(seal_part));
  TRY_ASSIGN(token, token_from(token_part));
  r.fields.seal = std::move(seal.fields);
  r.fields.timestamp_token = std::move(token.fields);
  // The formats of the parts were checked while reading but are not kept: the bundle has one
  // format, which record_json gives to both parts.
  r.key_ids = KeyIds{std::move(seal.key_ids.notary), std::move(token.key_ids.authority)};
  TRY_ASSIGN(r.format, top.format());
  if (top.has("standard_token")) {
    std::string encoded;
    TRY_ASSIGN(encoded, top.string("standard_token"));
    r.standard_token = attest::base64_decode(encoded);
    // Text that does not decode and text that decodes to no bytes get the same error, so a
    // standard token that is set has at least one byte.
    if (!r.standard_token || r.standard_token->empty()) return top.error("standard_token", "must be base64");
  }
  return r;
}

// Every kind of record, with its attestation when it has one.
template <class Read>
orsellan::Result<Record> with_attestation(Read read, const Members& top) {
  // The fields come before the attestation, so a fault in a field is the one reported when both
  // are wrong. `read` is a callable because the three readers differ in arguments and result type.
  auto record = read();
  if (!record) return std::unexpected(record.error());
  TRY_ASSIGN(record->attestation, attestation_from(top));
  return Record(std::move(*record));
}

}  // namespace

namespace {

orsellan::Result<Record> record_from(const Value& value, std::string_view source) {
  const Members top(value, source, "");
  std::string kind;
  // The kind is needed first, as it decides which other members are allowed. For "{}" it is
  // therefore the member reported missing.
  TRY_ASSIGN(kind, top.string("kind"));
  if (kind == "seal") return with_attestation([&] { return seal_from(top); }, top);
  if (kind == "timestamp_token") return with_attestation([&] { return token_from(top); }, top);
  if (kind == "evidence_bundle") return with_attestation([&] { return bundle_from(value, top, source); }, top);
  return top.error("kind", "must be \"seal\", \"timestamp_token\" or \"evidence_bundle\"");
}

}  // namespace

orsellan::Result<ReadRecord> parse_record(std::string_view text, std::string_view source) {
  const auto value = jsonline::read(text, jsonline::Strings::Copy, jsonline::Repeats::Refuse);
  // A repeated member also arrives as a read error, so it is tested first; otherwise it would be
  // reported as text that is not JSON.
  if (!value && !value.error().repeated_member.empty()) {
    return orsellan::fail("record '" + std::string(source) + "': member '" + printable(value.error().repeated_member) +
                          "' is given twice");
  }
  if (!value) {
    return orsellan::fail("record '" + std::string(source) + "' is not JSON: " + jsonline::describe(value.error()));
  }
  if (!value->is_object()) return orsellan::fail("record '" + std::string(source) + "' is not a JSON object");
  auto record = record_from(*value, source);
  if (!record) return std::unexpected(record.error());
  // The text is taken from the JSON and not rebuilt from the record, which drops details such as a
  // part's own format. A line feed in a string leaves it empty, yet the record is still returned.
  return ReadRecord{std::move(*record), text_of(*value)};
}

}  // namespace tessaline
