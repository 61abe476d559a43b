// Checking responses and tokens: one reason for each fault, in the order
// the checks run, tokens of other signers (made here with PKCS7_*), and the
// chain judged at the token's genTime rather than now.
#include <gtest/gtest.h>

#include <cstdio>

#include "attest/timestamps.h"
#include "tsa_test_support.h"

namespace attest {
namespace {

using namespace attest::testing;

// Runs verify_time_stamp end to end on keys, certificates and tokens made on the spot. issue_token
// has a test authority answer a query and returns everything in an Issued; the tests verify that
// as it is, flip bytes in it, or take its TSTInfo out with tst_info_of and sign it again with
// sign_token. Two tests walk tables of accepted and refused inputs, and the others each take up
// one rule. The half second in kGenMs makes the fraction of genTime visible in the results.
constexpr std::int64_t kGenMs = kNow * 1000 + 500;

// The query, response and token all rest on the imprint of document, so a test that wants a
// mismatch passes other text to the verifier instead of editing this field.
struct Issued {
  Authority authority;
  std::string query;
  std::string response;
  std::string token;
  std::string document = "the document's bytes";
};

// Returns the raw digest bytes, the form an Imprint and a request take; hex() is applied where
// text is compared.
std::string sha256(std::string_view bytes) {
  DocumentHasher hasher(DigestAlgorithm::Sha256);
  hasher.update(bytes);
  return hasher.finish();
}

// load_at is the time the identity is loaded for and gen_ms the time put in the token; they are
// separate so that a test can place both in the past. Failures throw because gtest's ASSERT macros
// only work in functions returning void.
Issued issue_token(CertFields fields = {.cn = "Test TSA"}, std::int64_t load_at = kNow, std::int64_t gen_ms = kGenMs) {
  // Four initialisers for five members: document keeps its default text, which the next line
  // hashes.
  Issued out{authority("P-256", fields), "", "", ""};
  out.query = request({.imprint = sha256(out.document)});
  const auto identity = TsaIdentity::load(out.authority.key_pem(), out.authority.chain_pem(), load_at);
  if (!identity) throw std::runtime_error(identity.error().reason);
  // Fixes the serial at 31 and the time at gen_ms, so that tests can expect exact values.
  const auto answered = answer(*identity, out.query, TsaSettings{}, [&]() -> std::expected<Issue, QueryFailure> {
    return Issue{TsaSerial::from_uint64(31), gen_ms};
  });
  if (!answered) throw std::runtime_error(answered.error().message);
  // answer can succeed as a call and still produce a refusal, so both levels are checked before
  // the token is used.
  if (answered->failure) throw std::runtime_error("not granted: " + answered->failure->text);
  out.response = answered->response;
  out.token = answered->token;
  return out;
}

// The verifier's own hex conversion is local to its source file, so expected values come from this
// separate one. The buffer holds two digits and the terminating zero.
std::string hex(std::string_view bytes) {
  std::string out;
  char two[3];
  for (const unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Captures the text by value, so the callback stays valid after the caller's string is gone. The
// 20-byte default document is hashed in four pieces of 5 bytes; with one more character a fifth
// piece holds the last byte, as substr stops at the end of the text.
DigestDocument hashing(std::string document) {
  return [document](DigestAlgorithm algorithm) -> std::expected<std::string, std::string> {
    DocumentHasher hasher(algorithm);
    // In pieces, as a caller streaming a large file would.
    for (std::size_t i = 0; i < document.size(); i += 5) hasher.update(std::string_view(document).substr(i, 5));
    return hasher.finish();
  };
}

// Crosses the two encodings, response and bare token, with the ways to supply the imprint: a
// callback, a ready digest, a query, or a callback and query together. The last row puts an
// unrelated root ahead of the right one, so the chain has to be found among several.
TEST(VerifyTimeStamp, AcceptsResponsesAndTokensAgainstEachDocumentForm) {
  const Issued issued = issue_token();
  const std::string root = issued.authority.root_pem();
  const std::string digest = sha256(issued.document);
  const struct {
    std::string name;
    std::string der;
    VerifyInput input;
  } cases[] = {
      {"response, document", issued.response, {.roots_pem = root, .document = hashing(issued.document)}},
      {"token, document", issued.token, {.roots_pem = root, .document = hashing(issued.document)}},
      {"response, digest", issued.response,
       {.roots_pem = root, .document = Imprint{DigestAlgorithm::Sha256, digest}}},
      {"token, query only", issued.token, {.roots_pem = root, .query_der = issued.query}},
      {"response, document and query", issued.response,
       {.roots_pem = root, .document = hashing(issued.document), .query_der = issued.query}},
      {"another root besides", issued.response,
       {.roots_pem = authority("P-256", {.cn = "Test TSA"}, "Other Root").root_pem() + root, .document = hashing(issued.document)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_time_stamp(c.der, c.input);
    // The streamed reason is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value. Stopping here also keeps the lines below from dereferencing an
    // error.
    ASSERT_TRUE(verified) << verified.error().reason;
    EXPECT_EQ(verified->serial, "31");
    // The token carries this fraction as ".5", as the tampering in the next test shows; the
    // verifier pads it to three digits.
    EXPECT_EQ(verified->gen_time, "2026-12-16T12:00:00.500Z");
    EXPECT_EQ(verified->gen_time_unix_ms, kGenMs);
    EXPECT_EQ(verified->tsa_name, "O=Tessaline tests, CN=Test TSA");
    EXPECT_EQ(verified->policy, kDefaultTsaPolicy);
    EXPECT_EQ(verified->algorithm, DigestAlgorithm::Sha256);
    EXPECT_EQ(verified->imprint_hex, hex(digest));
  }
}

// Most rows carry a single fault, but some carry two to pin the order. A tampered signature with a
// wrong root must report the signature, and a wrong root with a differing nonce must report the
// chain.
TEST(VerifyTimeStamp, NamesEachFaultInTheOrderChecked) {
  const Issued issued = issue_token();
  const std::string root = issued.authority.root_pem();
  const auto document = hashing(issued.document);
  std::string tampered_signature = issued.token;
  // Flipping a bit keeps every DER length intact, so the token still decodes and fails at the
  // signature rather than as garbage.
  tampered_signature.back() ^= 0x01;  // the signature's last byte: nothing follows it
  std::string tampered_time = issued.token;
  const auto at = tampered_time.find("20261216120000.5Z");
  ASSERT_NE(at, std::string::npos);
  // Offset 3 is the last digit of the year. The replacement is again a digit, so genTime still
  // parses, but the content's digest no longer fits the signed one.
  tampered_time[at + 3] = '7';  // 2027
  // Carries the same imprint as the issued query, so the nonce is the only thing in it that can
  // differ.
  const std::string another_nonce = request({.imprint = sha256(issued.document), .nonce = 99});
  // A rightly signed token by a certificate without the time-stamping purpose.
  const Authority code_signer = authority("P-256", {.cn = "Code signer", .eku = "critical,codeSigning"});
  // Its own root is given as trusted in the table, so signature and chain pass and only the
  // purpose check can refuse it.
  const std::string purposeless = sign_token(tst_info_of(issued.token), code_signer.tsa.get(), code_signer.tsa_key.get());
  // A token whose signed attributes name another certificate than its signer's.
  const std::string misnamed = sign_token(tst_info_of(issued.token), issued.authority.tsa.get(),
                                          issued.authority.tsa_key.get(), true, issued.authority.root.get());
  // The same TSTInfo as version 2, rightly signed.
  std::string version_2;
  {
    const std::string der = tst_info_of(issued.token);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    TS_TST_INFO* info = d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(info, nullptr);
    // The content is signed again after this change, so the version is the only thing wrong with
    // the token.
    TS_TST_INFO_set_version(info, 2);
    unsigned char* changed = nullptr;
    const int length = i2d_TS_TST_INFO(info, &changed);
    version_2 = sign_token(std::string(reinterpret_cast<const char*>(changed), static_cast<std::size_t>(length)),
                           issued.authority.tsa.get(), issued.authority.tsa_key.get());
    OPENSSL_free(changed);
    TS_TST_INFO_free(info);
  }
  // These two give different chain errors. With a root of another name no issuer is found, so the
  // message is about a missing local issuer. With a root of the same name and another key an
  // issuer is found, but its key does not verify the certificate's signature.
  const Authority other = authority("P-256", {.cn = "Test TSA"}, "Other Root");
  const Authority impostor = authority();  // a root of the same name, another key
  const struct {
    std::string name;
    std::string der;
    VerifyInput input;
    VerifyFault fault;
    std::string reason;
  } cases[] = {
      {"changed document", issued.response, {.roots_pem = root, .document = hashing("the document's bytes!")},
       VerifyFault::ImprintDiffers, "message imprint differs"},
      {"another digest given", issued.response,
       {.roots_pem = root, .document = Imprint{DigestAlgorithm::Sha256, sha256("x")}}, VerifyFault::ImprintDiffers,
       "message imprint differs"},
      {"another algorithm given", issued.response,
       {.roots_pem = root, .document = Imprint{DigestAlgorithm::Sha512, std::string(64, 'a')}},
       VerifyFault::ImprintDiffers, "message imprint differs"},
      {"another query's imprint", issued.response, {.roots_pem = root, .query_der = request({})},
       VerifyFault::ImprintDiffers, "message imprint differs"},
      {"tampered signature byte, wrong root too", tampered_signature, {.roots_pem = other.root_pem(), .document = document},
       VerifyFault::SignatureMismatch, "signature does not match"},
      {"tampered genTime", tampered_time, {.roots_pem = root, .document = document}, VerifyFault::SignatureMismatch,
       "signature does not match"},
      {"signed attributes name another certificate", misnamed, {.roots_pem = root, .document = document},
       VerifyFault::SignatureMismatch, "signature does not match"},
      {"wrong root, nonce differing too", issued.response,
       {.roots_pem = other.root_pem(), .document = document, .query_der = another_nonce}, VerifyFault::NotTrusted,
       "certificate not trusted: unable to get local issuer certificate"},
      {"a root of the same name", issued.response, {.roots_pem = impostor.root_pem(), .document = document},
       VerifyFault::NotTrusted, "certificate not trusted: certificate signature failure"},
      {"certificate without the purpose", purposeless, {.roots_pem = code_signer.root_pem(), .document = document},
       VerifyFault::LacksPurpose, "certificate lacks the time-stamping purpose"},
      {"another query's nonce", issued.response, {.roots_pem = root, .document = document, .query_der = another_nonce},
       VerifyFault::NonceDiffers, "nonce differs"},
      {"a token without its signer's certificate", sign_token(tst_info_of(issued.token), issued.authority.tsa.get(),
                                                                  issued.authority.tsa_key.get(), true, nullptr, false),
       {.roots_pem = root, .document = document}, VerifyFault::SignerUnknown,
       "the signer's certificate is neither in the token nor among the certificates given"},
      {"TSTInfo version 2", version_2, {.roots_pem = root, .document = document}, VerifyFault::NotToken,
       "is not a time-stamp token: its TSTInfo is not version 1"},
      {"garbage", "not DER at all", {.roots_pem = root, .document = document}, VerifyFault::NotToken,
       "is not a time-stamp response or token"},
      {"truncated", issued.response.substr(0, issued.response.size() - 1), {.roots_pem = root, .document = document},
       VerifyFault::NotToken, "is not a time-stamp response or token"},
      {"a request", issued.query, {.roots_pem = root, .document = document}, VerifyFault::NotToken,
       "is not a time-stamp response or token"},
      {"no roots", issued.response, {.document = document}, VerifyFault::BadInput, "no trusted certificate is given"},
      {"nothing to compare", issued.response, {.roots_pem = root}, VerifyFault::BadInput,
       "there is nothing to check the token's imprint against: give the document, its digest or the query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify_time_stamp(c.der, c.input);
    // Must stop the test on success, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().fault, c.fault);
    // The exact text is compared as well as the fault, since rows that share a fault, such as
    // NotToken, differ only in their reason.
    EXPECT_EQ(verified.error().reason, c.reason);
  }
}

TEST(VerifyTimeStamp, SignerFoundAmongTheCertificatesGiven) {
  const Issued issued = issue_token();
  // The last argument, false, leaves the signer's certificate out of the token. The table above
  // has the same kind of token refused as SignerUnknown; here the certificate arrives through
  // untrusted_pem instead.
  const std::string bare = sign_token(tst_info_of(issued.token), issued.authority.tsa.get(),
                                      issued.authority.tsa_key.get(), true, nullptr, false);
  const auto verified = verify_time_stamp(bare, {.roots_pem = issued.authority.root_pem(),
                                                 .untrusted_pem = issued.authority.chain_pem(),
                                                 .query_der = issued.query});
  EXPECT_TRUE(verified) << verified.error().reason;
}

TEST(VerifyTimeStamp, TakesTheFirstSigningCertificateAttributeOfOtherTools) {
  const Issued issued = issue_token();
  // The false selects the older form of the attribute, so names_signer has to accept a token on v1
  // alone, with v2 left null.
  const std::string v1 = sign_token(tst_info_of(issued.token), issued.authority.tsa.get(),
                                    issued.authority.tsa_key.get(), false);
  const auto verified = verify_time_stamp(v1, {.roots_pem = issued.authority.root_pem(), .query_der = issued.query});
  EXPECT_TRUE(verified) << verified.error().reason;
  // The older form must be checked as strictly as the newer one: naming the root instead of the
  // signer is refused with the same reason as a bad signature.
  const std::string v1_misnamed = sign_token(tst_info_of(issued.token), issued.authority.tsa.get(),
                                             issued.authority.tsa_key.get(), false, issued.authority.root.get());
  const auto refused = verify_time_stamp(v1_misnamed, {.roots_pem = issued.authority.root_pem(), .query_der = issued.query});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "signature does not match");
}

TEST(VerifyTimeStamp, JudgesTheChainAtGenTime) {
  // A certificate of 2020, long expired now: its tokens of 2020 still hold.
  const std::int64_t in_2020 = 1590969600;
  // The identity is loaded as of the same past moment that goes into the token, not as of kNow.
  const Issued old = issue_token({.cn = "Old TSA", .not_before = 1577836800, .not_after = 1609459200}, in_2020,
                                 in_2020 * 1000);
  const auto verified = verify_time_stamp(old.response, {.roots_pem = old.authority.root_pem(), .query_der = old.query});
  EXPECT_TRUE(verified) << verified.error().reason;
  // A token dated after its certificate expired does not. The library's
  // authority would not make one: its TSTInfo is dated later and signed here.
  const std::string tst = tst_info_of(old.token);
  const auto* p = reinterpret_cast<const unsigned char*>(tst.data());
  TS_TST_INFO* info = d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(tst.size()));
  ASSERT_NE(info, nullptr);
  // One second past not_after, so 2021-01-01T00:00:01Z.
  ASN1_GENERALIZEDTIME* later = ASN1_GENERALIZEDTIME_set(nullptr, 1609459200 + 1);
  TS_TST_INFO_set_time(info, later);
  // TS_TST_INFO_set_time stores a copy, so this object still has to be freed here.
  ASN1_GENERALIZEDTIME_free(later);
  unsigned char* der = nullptr;
  const int length = i2d_TS_TST_INFO(info, &der);
  // Copies the encoding before the buffer from i2d_TS_TST_INFO is released.
  const std::string late_tst(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  TS_TST_INFO_free(info);
  // Signed with the same key and certificate, and with the imprint and nonce untouched, so the
  // date is the only thing left to refuse.
  const std::string late = sign_token(late_tst, old.authority.tsa.get(), old.authority.tsa_key.get());
  const auto refused = verify_time_stamp(late, {.roots_pem = old.authority.root_pem(), .query_der = old.query});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "certificate not trusted: certificate has expired");
}

// The callback's own message must reach the caller unchanged, under the Document fault and not as
// a differing imprint.
TEST(VerifyTimeStamp, ReportsADocumentThatCannotBeRead) {
  const Issued issued = issue_token();
  // Ignores the algorithm and fails at once, the way a caller would report a file it cannot open
  // or read.
  const DigestDocument unreadable = [](DigestAlgorithm) -> std::expected<std::string, std::string> {
    return std::unexpected("failed reading 'doc.pdf': Permission denied");
  };
  const auto refused = verify_time_stamp(issued.response, {.roots_pem = issued.authority.root_pem(), .document = unreadable});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, VerifyFault::Document);
  EXPECT_EQ(refused.error().reason, "failed reading 'doc.pdf': Permission denied");
}

}  // namespace
}  // namespace attest
