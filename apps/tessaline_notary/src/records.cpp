/*
 * Turns seals, tokens and bundles into JSON objects and reads them back. Writing collects the
 * fields into an object under a "kind" member; reading parses the text, picks the record type by
 * that member and fetches the fields through Members, which checks presence and JSON type. Errors
 * travel back as values, and the first one ends the read. Nothing here checks a digest or a
 * signature, so a parsed record is well formed but not yet verified. A field added to a record
 * must be added to both the writing and the reading function.
 */
#include "records.h"

#include "jsonline/reader.h"

namespace tessaline {
namespace {

using jsonline::Object;
using jsonline::Value;

Value text(std::string_view s) { return Value::string(std::string(s)); }

Object seal_members(const orsellan::NotarySignature& s) {
  Object o;
  o.insert_or_assign("kind", text("seal"));
  o.insert_or_assign("document_hash", text(s.document_hash));
  o.insert_or_assign("seal_id", text(s.seal_id));
  o.insert_or_assign("signature_hex", text(s.signature_hex));
  o.insert_or_assign("signed_at", Value::unsigned_integer(s.signed_at));
  o.insert_or_assign("signer_identity", text(s.signer_identity));
  return o;
}

Object token_members(const orsellan::TimestampToken& t) {
  Object o;
  o.insert_or_assign("kind", text("timestamp_token"));
  o.insert_or_assign("authority", text(t.authority));
  o.insert_or_assign("epoch", Value::unsigned_integer(t.epoch));
  o.insert_or_assign("payload_hash", text(t.payload_hash));
  o.insert_or_assign("serial", Value::unsigned_integer(t.serial));
  o.insert_or_assign("signature", text(t.signature));
  return o;
}

// Typed access to the members of one object, with errors that name the
// source and the member's path.
class Members {
 public:
  Members(const Value& object, std::string_view source, std::string prefix)
      : object_(&object), source_(source), prefix_(std::move(prefix)) {}

  // On success the pointer is not null and the value has the kind asked for, which is what lets
  // the typed getters below convert without checking again. The last argument only completes the
  // message, as in "must be a string".
  orsellan::Result<const Value*> get(std::string_view name, Value::Kind kind, std::string_view what) const {
    const Value* v = object_->find(name);
    if (v == nullptr) return error(name, "is missing");
    if (v->kind() != kind) return error(name, "must be " + std::string(what));
    return v;
  }
  orsellan::Result<std::string> string(std::string_view name) const {
    auto v = get(name, Value::Kind::String, "a string");
    if (!v) return std::unexpected(v.error());
    // Copied out, so that the finished record does not depend on the parsed JSON, which ends with
    // parse_record.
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
    // The prefix grows with each level: a serial missing inside a bundle's token is reported as
    // member 'timestamp_token.serial'.
    return Members(**v, source_, prefix_ + std::string(name) + ".");
  }
  std::unexpected<orsellan::Error> error(std::string_view name, std::string_view problem) const {
    return orsellan::fail("record '" + std::string(source_) + "': member '" + prefix_ + std::string(name) +
                          "' " + std::string(problem));
  }

 private:
  // A pointer rather than a reference, so that a Members can be assigned to, as parse_record does
  // for the parts of a bundle. Neither the object nor the source text is owned; both must outlive
  // this.
  const Value* object_;
  std::string_view source_;
  std::string prefix_;
};

// Returns from the enclosing function on an error, so it fits only where the return type can be
// made from std::unexpected of that error. The expression is evaluated once, and the do-while
// makes the whole a single statement.
#define TRY_ASSIGN(target, expression)                         \
  do {                                                         \
    auto result_ = (expression);                               \
    if (!result_) return std::unexpected(result_.error());     \
    target = std::move(*result_);                              \
  } while (0)

// Members are read in this order and the first bad one is reported: with seal_id and signed_at
// both missing, the error names seal_id. The same function serves a seal on its own and one inside
// a bundle; only the prefix in m differs.
orsellan::Result<orsellan::NotarySignature> seal_from(const Members& m) {
  orsellan::NotarySignature s;
  TRY_ASSIGN(s.document_hash, m.string("document_hash"));
  TRY_ASSIGN(s.seal_id, m.string("seal_id"));
  TRY_ASSIGN(s.signature_hex, m.string("signature_hex"));
  TRY_ASSIGN(s.signed_at, m.number("signed_at"));
  TRY_ASSIGN(s.signer_identity, m.string("signer_identity"));
  return s;
}

orsellan::Result<orsellan::TimestampToken> token_from(const Members& m) {
  orsellan::TimestampToken t;
  TRY_ASSIGN(t.authority, m.string("authority"));
  TRY_ASSIGN(t.epoch, m.number("epoch"));
  TRY_ASSIGN(t.payload_hash, m.string("payload_hash"));
  TRY_ASSIGN(t.serial, m.number("serial"));
  TRY_ASSIGN(t.signature, m.string("signature"));
  return t;
}

}  // namespace

Value record_json(const orsellan::NotarySignature& seal) { return Value::object(seal_members(seal)); }

Value record_json(const orsellan::TimestampToken& token) { return Value::object(token_members(token)); }

Value record_json(const orsellan::EvidenceBundle& b) {
  Object o;
  o.insert_or_assign("kind", text("evidence_bundle"));
  o.insert_or_assign("bsa_63_compliant", Value::boolean(b.bsa_63_compliant));
  // Each part is written exactly as it would be on its own, including its own "kind", so seal_from
  // and token_from can read it in either place.
  o.insert_or_assign("notary_signature", record_json(b.notary_signature));
  o.insert_or_assign("timestamp_token", record_json(b.timestamp_token));
  return Value::object(std::move(o));
}

orsellan::Result<Record> parse_record(std::string_view text, std::string_view source) {
  const auto value = jsonline::read(text);
  if (!value) {
    return orsellan::fail("record '" + std::string(source) + "' is not JSON: " + jsonline::describe(value.error()));
  }
  // Must come before Members is built, since its lookups take the value to be an object.
  if (!value->is_object()) return orsellan::fail("record '" + std::string(source) + "' is not a JSON object");
  const Members top(*value, source, "");
  std::string kind;
  TRY_ASSIGN(kind, top.string("kind"));
  if (kind == "seal") {
    auto seal = seal_from(top);
    if (!seal) return std::unexpected(seal.error());
    return Record(std::move(*seal));
  }
  if (kind == "timestamp_token") {
    auto token = token_from(top);
    if (!token) return std::unexpected(token.error());
    return Record(std::move(*token));
  }
  if (kind == "evidence_bundle") {
    orsellan::EvidenceBundle b;
    auto compliant = top.get("bsa_63_compliant", Value::Kind::Bool, "true or false");
    if (!compliant) return std::unexpected(compliant.error());
    b.bsa_63_compliant = (*compliant)->as_bool();
    // Members has no default constructor, so both parts start as views of the whole record and are
    // replaced by the nested objects in the next two lines.
    Members seal_part(*value, source, ""), token_part(*value, source, "");
    TRY_ASSIGN(seal_part, top.object("notary_signature"));
    TRY_ASSIGN(token_part, top.object("timestamp_token"));
    // Both nested objects have been found by now, so a missing token object is reported before a
    // bad field within the seal.
    TRY_ASSIGN(b.notary_signature, seal_from(seal_part));
    TRY_ASSIGN(b.timestamp_token, token_from(token_part));
    return Record(std::move(b));
  }
  // Reached only when "kind" is a string but none of the three; a missing or non-string one has
  // already returned above.
  return top.error("kind", "must be \"seal\", \"timestamp_token\" or \"evidence_bundle\"");
}

}  // namespace tessaline
