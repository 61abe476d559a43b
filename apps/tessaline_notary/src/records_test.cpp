#include "records.h"

#include <gtest/gtest.h>

#include "jsonline/writer.h"

namespace tessaline {
namespace {

orsellan::NotarySignature seal() {
  return {std::string(64, 'a'), "Signer \"x\"", std::string(64, 'b'), "NOTARY-AAAAAAAA-BBBBBBBB",
          18446744073709551615ull};
}

orsellan::TimestampToken token() { return {std::string(64, 'c'), "Authority", std::string(64, 'd'), 100001, 9}; }

const std::string kSealJson = R"({"document_hash":")" + std::string(64, 'a') +
                              R"(","kind":"seal","seal_id":"NOTARY-AAAAAAAA-BBBBBBBB","signature_hex":")" +
                              std::string(64, 'b') +
                              R"(","signed_at":18446744073709551615,"signer_identity":"Signer \"x\""})";
const std::string kTokenJson = R"({"authority":"Authority","epoch":9,"kind":"timestamp_token","payload_hash":")" +
                               std::string(64, 'c') + R"(","serial":100001,"signature":")" + std::string(64, 'd') +
                               R"("})";

TEST(Records, LayoutMembersInByteOrder) {
  EXPECT_EQ(jsonline::to_string(record_json(seal())), kSealJson);
  EXPECT_EQ(jsonline::to_string(record_json(token())), kTokenJson);
  EXPECT_EQ(jsonline::to_string(record_json(orsellan::EvidenceBundle{seal(), token(), true})),
            R"({"bsa_63_compliant":true,"kind":"evidence_bundle","notary_signature":)" + kSealJson +
                R"(,"timestamp_token":)" + kTokenJson + "}");
}

TEST(Records, ReadBackWhatWasWritten) {
  const auto read_seal = parse_record(kSealJson, "r");
  ASSERT_TRUE(read_seal.has_value());
  const auto& s = std::get<orsellan::NotarySignature>(*read_seal);
  const orsellan::NotarySignature w = seal();
  EXPECT_EQ(std::tie(s.document_hash, s.signer_identity, s.signature_hex, s.seal_id, s.signed_at),
            std::tie(w.document_hash, w.signer_identity, w.signature_hex, w.seal_id, w.signed_at));
  const std::string bundle = jsonline::to_string(record_json(orsellan::EvidenceBundle{seal(), token(), true}));
  const auto read_bundle = parse_record(bundle, "r");
  ASSERT_TRUE(read_bundle.has_value());
  EXPECT_EQ(std::get<orsellan::EvidenceBundle>(*read_bundle).timestamp_token.serial, 100001u);
}

TEST(Records, FaultsNameTheSourceAndTheMember) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    const auto record = parse_record(c.text, "r.json");
    ASSERT_FALSE(record.has_value()) << c.text;
    EXPECT_EQ(record.error().message, c.message);
  }
}

}  // namespace
}  // namespace tessaline
