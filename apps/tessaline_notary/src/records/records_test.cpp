// Records' tests: the JSON layout in byte order, read back strictly, the attested text and its faults.
#include "records/records.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "attest/base64.h"
#include "tessaline/testing.h"

namespace tessaline {
namespace {

// A signer to escape, and the largest time.
orsellan::Seal seal() { return sample_seal("Signer \"x\"", 18446744073709551615ull); }
orsellan::TimestampToken token() { return sample_token(); }

// Two different ids, each of the 16 lower-case hex digits reading demands, so that swapping the
// notary's and the authority's would show in the expected texts.
const KeyIds kKeyIds{"0123456789abcdef", "fedcba9876543210"};

// Issued with a null signing key, so these records have both ids and format 1 but no attestation.
SealRecord seal_record() { return issue_record(seal(), kKeyIds, nullptr).value(); }
TokenRecord token_record() { return issue_record(token(), kKeyIds, nullptr).value(); }
BundleRecord bundle_record() {
  // The last field is the compliance flag. It has to be true, or the bundle's JSON would be
  // refused when the tests read it back.
  return issue_record(orsellan::EvidenceBundle{seal(), token(), true}, kKeyIds, nullptr).value();
}

// Records as the program wrote them before they had a format and key ids.
const std::string kOldSealJson = R"({"document_hash":")" + std::string(64, 'a') +
                                 R"(","kind":"seal","seal_id":"NOTARY-AAAAAAAA-BBBBBBBB","signature_hex":")" +
                                 std::string(64, 'b') +
                                 R"(","signed_at":18446744073709551615,"signer_identity":"Signer \"x\""})";
const std::string kOldTokenJson = R"({"authority":"Authority","epoch":9,"kind":"timestamp_token","payload_hash":")" +
                                  std::string(64, 'c') + R"(","serial":100001,"signature":")" + std::string(64, 'd') +
                                  R"("})";

// Spelled out by hand instead of built with record_json, so that a change in member names, order
// or escaping fails the tests rather than changing both sides alike.
const std::string kSealJson = R"({"document_hash":")" + std::string(64, 'a') +
                              R"(","format":1,"kind":"seal","notary_key_id":"0123456789abcdef",)"
                              R"("seal_id":"NOTARY-AAAAAAAA-BBBBBBBB","signature_hex":")" +
                              std::string(64, 'b') +
                              R"(","signed_at":18446744073709551615,"signer_identity":"Signer \"x\""})";
const std::string kTokenJson =
    R"({"authority":"Authority","authority_key_id":"fedcba9876543210","epoch":9,"format":1,)"
    R"("kind":"timestamp_token","payload_hash":")" +
    std::string(64, 'c') + R"(","serial":100001,"signature":")" + std::string(64, 'd') + R"("})";

// A record's text that reading refuses, and the message saying why.
struct Refused {
  std::string text;
  // The whole message, compared for equality, so a change of wording has to be made here too.
  std::string message;
};

void expect_refused(std::span<const Refused> cases, std::string_view source) {
  for (const Refused& c : cases) {
    // A text that is accepted by mistake ends this helper through the ASSERT below, before error()
    // is called on a result that holds none. The cases after it are then not tried.
    const auto read = parse_record(c.text, source);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(Records, LayoutMembersInByteOrder) {
  EXPECT_EQ(json_line(seal_record()), kSealJson);
  EXPECT_EQ(json_line(token_record()), kTokenJson);
  // The parts equal the seal's and the token's own lines byte for byte, because a part is laid out
  // by the same function as a record without an attestation.
  EXPECT_EQ(json_line(bundle_record()), R"({"bsa_63_compliant":true,"format":1,"kind":"evidence_bundle",)"
                                   R"("notary_signature":)" +
                                       kSealJson + R"(,"timestamp_token":)" + kTokenJson + "}");
  // "attestation" sorts before "document_hash", so the expected line is the attestation followed
  // by the seal's JSON without its opening brace, which substr(1) drops.
  SealRecord attested = seal_record();
  attested.attestation = Attestation{"1111222233334444", "c2ln"};
  EXPECT_EQ(json_line(attested),
            R"({"attestation":{"algorithm":"ecdsa-p256-sha256","key_id":"1111222233334444","signature":"c2ln"},)" +
                kSealJson.substr(1));
}

TEST(Records, ReadBackWhatWasWrittenNewAndOld) {
  for (const std::string& text : {kSealJson, kTokenJson, kOldSealJson, kOldTokenJson, json_line(bundle_record())}) {
    const auto read = parse_record(text, "r");
    ASSERT_TRUE(read.has_value()) << text;
    // Writing back must give the identical bytes. For the old records this shows that the missing
    // format and key ids are not filled in on the way.
    EXPECT_EQ(std::visit([](const auto& r) { return json_line(r); }, read->record), text);
    // The left side comes from the JSON as read, the right side is rebuilt from the record. For
    // records the program wrote, the two must agree.
    EXPECT_EQ(read->attested_text, attested_text(read->record));
  }
  // What the old layout lacks reads as format 0 and an empty key id, not as an error.
  const auto old = parse_record(kOldSealJson, "r");
  EXPECT_EQ(std::get<SealRecord>(old->record).format, 0u);
  EXPECT_EQ(std::get<SealRecord>(old->record).key_ids.notary, "");
  const auto bundle = parse_record(json_line(bundle_record()), "r");
  EXPECT_EQ(std::get<BundleRecord>(bundle->record).fields.timestamp_token.serial, 100001u);
  EXPECT_EQ(std::get<BundleRecord>(bundle->record).key_ids.authority, kKeyIds.authority);
  // The signature "s" is enough here, as reading takes it as a plain string and does not verify
  // it.
  const auto attested =
      parse_record(R"({"attestation":{"algorithm":"ecdsa-p256-sha256","key_id":"1111222233334444","signature":"s"},)" +
                       kSealJson.substr(1),
                   "r");
  ASSERT_TRUE(attested.has_value());
  EXPECT_EQ(std::get<SealRecord>(attested->record).attestation->key_id, "1111222233334444");
}

TEST(Records, ReadStrictlySoThatARecordSaysOneThingOnly) {
  // A record cannot carry text that verify never looks at, nor say a member
  // twice so that one reader sees another value than the next.
  std::string bundle = json_line(bundle_record());
  // Each case spoils one thing in an otherwise good record. The repeated "signature_hex" is caught
  // by the JSON reader, before the kind is looked at. The flag "yes" gives the same message as
  // false, and "signed_at" is a seal's member that a token must not have.
  const Refused cases[] = {
      {R"({"note":"x",)" + kSealJson.substr(1), "record 'r': member 'note' is not a member of this kind of record"},
      {R"({"signature_hex":"00",)" + kSealJson.substr(1), "record 'r': member 'signature_hex' is given twice"},
      {replaced(bundle, R"("kind":"seal")", R"("kind":"deed")"),
       "record 'r': member 'notary_signature.kind' must be \"seal\""},
      {replaced(bundle, R"("bsa_63_compliant":true)", R"("bsa_63_compliant":false)"),
       "record 'r': member 'bsa_63_compliant' must be true"},
      {replaced(bundle, R"("bsa_63_compliant":true)", R"("bsa_63_compliant":"yes")"),
       "record 'r': member 'bsa_63_compliant' must be true"},
      {R"({"signed_at":1,)" + kOldTokenJson.substr(1), "record 'r': member 'signed_at' is not a member of this kind of record"},
  };
  expect_refused(cases, "r");
}

TEST(Records, AttestedTextIsOneLinePerMemberInTheRecordsOrder) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  const std::string seal_lines = "document_hash: " + a + "\nformat: 1\nkind: seal\nnotary_key_id: 0123456789abcdef\n"
                                 "seal_id: NOTARY-AAAAAAAA-BBBBBBBB\nsignature_hex: " + b +
                                 "\nsigned_at: 18446744073709551615\nsigner_identity: Signer \"x\"\n";
  const std::string token_lines = "authority: Authority\nauthority_key_id: fedcba9876543210\nepoch: 9\nformat: 1\n"
                                  "kind: timestamp_token\npayload_hash: " + c + "\nserial: 100001\nsignature: " + d +
                                  "\n";
  // Builds the expected lines of a bundle's part by putting "<part>." before each line. The input
  // must end in a line feed: without one, find gives npos, `end` wraps to 0 and the loop starts
  // over.
  auto prefixed = [](const std::string& lines, const std::string& part) {
    std::string out;
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t end = lines.find('\n', at) + 1;
      out += part + "." + lines.substr(at, end - at);
      at = end;
    }
    return out;
  };
  SealRecord attested_seal = seal_record();
  attested_seal.attestation = Attestation{"1111222233334444", "c2ln"};  // never part of the text
  SealRecord newline = seal_record();
  // Written as it is, this signer would add a line "format: 1" that looks just like the real
  // member's, so no text may be made at all.
  newline.fields.signer_identity = "Signer\nformat: 1";
  const struct {
    Record record;
    std::optional<std::string> text;
  } cases[] = {
      {attested_seal, "tessaline-notary attestation 1\n" + seal_lines},
      {token_record(), "tessaline-notary attestation 1\n" + token_lines},
      {bundle_record(), "tessaline-notary attestation 1\nbsa_63_compliant: true\nformat: 1\nkind: evidence_bundle\n" +
                            prefixed(seal_lines, "notary_signature") + prefixed(token_lines, "timestamp_token")},
      {newline, std::nullopt},
  };
  // Compares optionals, so the last case passes only when there is no text, not when it is empty.
  for (const auto& c : cases) EXPECT_EQ(attested_text(c.record), c.text);
}

TEST(Records, IssuedWithASigningKeyCarriesAnAttestationOverTheText) {
  const auto pair = attest::generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  const auto signing = attest::SigningKey::from_pem(pair->private_pem);
  const auto verifying = attest::VerifyingKey::from_pem(pair->public_pem);
  ASSERT_TRUE(signing.has_value() && verifying.has_value());
  const auto record = issue_record(orsellan::EvidenceBundle{seal(), token(), true}, kKeyIds, &*signing);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->attestation.has_value());
  // The attestation names the signing key. That id is separate from the two in kKeyIds, which
  // belong to the engines' keyed seals.
  EXPECT_EQ(record->attestation->key_id, pair->key_id);
  const auto signature = attest::base64_decode(record->attestation->signature);
  ASSERT_TRUE(signature.has_value());
  // The text is rebuilt from a record that by now holds its attestation. It still matches what was
  // signed, because the top-level "attestation" gets no line.
  EXPECT_TRUE(verifying->verify(attested_text(*record).value(), *signature));
  BundleRecord changed = *record;
  // Moves the serial from 100001 to 100002, which changes the one line "timestamp_token.serial:
  // 100001". That a change inside a part breaks the signature shows that the parts are covered
  // too.
  changed.fields.timestamp_token.serial += 1;
  EXPECT_FALSE(verifying->verify(attested_text(changed).value(), *signature));
}

TEST(Records, FaultsNameTheSourceAndTheMember) {
  // The start of a record and not a whole one: it ends in a comma, so that a case can add its own
  // members and the closing brace.
  const std::string attestation = R"({"attestation":{"algorithm":"ecdsa-p256-sha256","key_id":"1111222233334444","signature":"s"},)";
  // Several of these records have more than one fault, so the messages also fix the order of the
  // checks. The bundle with two empty parts passes the kind check and fails at the seal's first
  // field, with the part's name in the path. The last case has a well-formed attestation, yet the
  // missing "authority" is what gets reported. The cut-off text is 8 characters long, hence column
  // 8.
  const Refused cases[] = {
      {"{\"kind\":", "record 'r.json' is not JSON: EOF while parsing a value at line 1 column 8"},
      {"[1]", "record 'r.json' is not a JSON object"},
      {"{}", "record 'r.json': member 'kind' is missing"},
      {R"({"kind":"deed"})",
       "record 'r.json': member 'kind' must be \"seal\", \"timestamp_token\" or \"evidence_bundle\""},
      {R"({"kind":"seal","document_hash":1})", "record 'r.json': member 'document_hash' must be a string"},
      {R"({"kind":"timestamp_token","authority":"a","epoch":-1})",
       "record 'r.json': member 'epoch' must be an unsigned integer"},
      {R"({"kind":"evidence_bundle","bsa_63_compliant":true,"notary_signature":{},"timestamp_token":{}})",
       "record 'r.json': member 'notary_signature.document_hash' is missing"},
      {R"({"format":2,)" + kOldSealJson.substr(1), "record 'r.json': member 'format' must be 1"},
      {R"({"format":"1",)" + kOldSealJson.substr(1), "record 'r.json': member 'format' must be 1"},
      {R"({"notary_key_id":7,)" + kOldSealJson.substr(1), "record 'r.json': member 'notary_key_id' must be a string"},
      {R"({"attestation":"sig",)" + kOldSealJson.substr(1), "record 'r.json': member 'attestation' must be an object"},
      {R"({"attestation":{"algorithm":"ed25519","key_id":"1111222233334444","signature":"s"},)" + kOldSealJson.substr(1),
       "record 'r.json': member 'attestation.algorithm' must be \"ecdsa-p256-sha256\""},
      {R"({"attestation":{"algorithm":"ecdsa-p256-sha256","key_id":"1111222233334444"},)" + kOldSealJson.substr(1),
       "record 'r.json': member 'attestation.signature' is missing"},
      {attestation + R"("kind":"timestamp_token"})", "record 'r.json': member 'authority' is missing"},
  };
  expect_refused(cases, "r.json");
}

}  // namespace
}  // namespace tessaline
