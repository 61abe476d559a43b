// Certificate requests and self-signed test certificates for a time-stamping
// key, read back with libcrypto, and the self-signed one taken by
// TsaIdentity and trusted for its own tokens.
#include "attest/certificates.h"

#include <gtest/gtest.h>

#include "attest/timestamps.h"
#include "tsa_test_support.h"

namespace attest {
namespace {

using namespace attest::testing;

std::string entry(X509_NAME* name, int nid) {
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// The extension's purposes when it is there: critical flag, then the NIDs.
std::optional<std::pair<bool, std::vector<int>>> key_purposes(const STACK_OF(X509_EXTENSION) * extensions) {
  const int at = X509v3_get_ext_by_NID(extensions, NID_ext_key_usage, -1);
  if (at < 0) return std::nullopt;
  X509_EXTENSION* ext = X509v3_get_ext(extensions, at);
  auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext));
  std::vector<int> nids;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) nids.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i)));
  EXTENDED_KEY_USAGE_free(usage);
  return std::pair{X509_EXTENSION_get_critical(ext) == 1, nids};
}

TEST(MakeCertificateRequest, AsksForTheTimeStampingPurposeOnly) {
  for (const std::string kind : {"P-256", "P-384", "RSA-2048"}) {
    SCOPED_TRACE(kind);
    EVP_PKEY* key = testing::key(kind).get();
    const auto pem = make_certificate_request(private_pem(key), "C=DE, O=Acme\\, Inc., CN=\"Acme, TSA\"");
    ASSERT_TRUE(pem) << pem.error().reason;
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), key), 1);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    EXPECT_EQ(X509_NAME_entry_count(subject), 3);
    EXPECT_EQ(entry(subject, NID_countryName), "DE");
    EXPECT_EQ(entry(subject, NID_organizationName), "Acme, Inc.");
    EXPECT_EQ(entry(subject, NID_commonName), "Acme, TSA");
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
    const auto purposes = key_purposes(extensions);
    ASSERT_TRUE(purposes);
    EXPECT_TRUE(purposes->first);
    EXPECT_EQ(purposes->second, std::vector<int>{NID_time_stamp});
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_REQ_free(req);
  }
}

TEST(MakeSelfSignedTsaCertificate, IsFitForTimeStampingAndMarkedForTests) {
  const std::string key = private_pem(testing::key("P-256").get());
  const auto pem = make_self_signed_tsa_certificate(key, "O=Tessaline, CN=Dev TSA", kNow, 30);
  ASSERT_TRUE(pem) << pem.error().reason;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_verify(cert, testing::key("P-256").get()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(entry(X509_get_subject_name(cert), NID_commonName), "Dev TSA (test only, self-signed)");
  EXPECT_EQ(entry(X509_get_subject_name(cert), NID_organizationName), "Tessaline");
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), kNow), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), kNow + 30 * kDay), 0);
  const auto purposes = key_purposes(X509_get0_extensions(cert));
  ASSERT_TRUE(purposes);
  EXPECT_TRUE(purposes->first);
  EXPECT_EQ(purposes->second, std::vector<int>{NID_time_stamp});
  int critical = -1;
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &critical, nullptr));
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(ASN1_BIT_STRING_get_bit(usage, 0), 1);  // digitalSignature
  for (int bit = 1; bit < 9; ++bit) EXPECT_EQ(ASN1_BIT_STRING_get_bit(usage, bit), 0);
  ASN1_BIT_STRING_free(usage);
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  BASIC_CONSTRAINTS_free(constraints);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_GT(BN_num_bits(serial), 64);
  BN_free(serial);
  X509_free(cert);

  // Fit for the identity, and the root of trust of its own tokens.
  const auto identity = TsaIdentity::load(key, *pem, kNow);
  ASSERT_TRUE(identity) << identity.error().reason;
  EXPECT_EQ(identity->subject(), "O=Tessaline, CN=\"Dev TSA (test only, self-signed)\"");
  const std::string query = request({});
  const auto answered = answer(*identity, query, TsaSettings{}, []() -> std::expected<Issue, QueryFailure> {
    return Issue{TsaSerial::from_uint64(1), kNow * 1000};
  });
  ASSERT_TRUE(answered && !answered->failure);
  EXPECT_TRUE(verify_time_stamp(answered->response, {.roots_pem = *pem, .query_der = query}));

  const auto again = make_self_signed_tsa_certificate(key, "O=Tessaline, CN=Dev TSA", kNow, 30);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *pem);  // random serials
}

TEST(MakeSelfSignedTsaCertificate, AddsAMarkedNameWhenThereIsNone) {
  const auto pem = make_self_signed_tsa_certificate(private_pem(testing::key("P-256").get()), "O=Tessaline", kNow, 1);
  ASSERT_TRUE(pem);
  const auto identity = TsaIdentity::load(private_pem(testing::key("P-256").get()), *pem, kNow);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->subject(), "O=Tessaline, CN=\"tessaline-notary time-stamping (test only, self-signed)\"");
  // The name as shown is a subject the makers take back.
  const auto again = make_certificate_request(private_pem(testing::key("P-256").get()), identity->subject());
  ASSERT_TRUE(again) << again.error().reason;
}

TEST(CertificateMakers, RefuseUnfitKeysAndSubjects) {
  const std::string key = private_pem(testing::key("P-256").get());
  using Input = CertificateError::Input;
  const struct {
    std::string name;
    std::string key;
    std::string subject;
    Input input;
    std::string reason;
  } cases[] = {
      {"public key", public_pem(testing::key("P-256").get()), "CN=x", Input::Key, "is a public key, not a private key"},
      {"RSA 1024", private_pem(testing::key("RSA-1024").get()), "CN=x", Input::Key,
       "holds an unsupported key: RSA of 1024 bits (ECDSA P-256, ECDSA P-384 or RSA of 2048 to 4096 bits are "
       "accepted)"},
      {"no equals sign", key, "CN", Input::Subject, "is not a subject: 'CN' is not TYPE=value"},
      {"empty value", key, "O=x, CN=", Input::Subject, "is not a subject: 'CN=' is not TYPE=value"},
      {"unknown type", key, "XX=y", Input::Subject,
       "is not a subject: XX=y has an unknown type or a value that does not fit it"},
      {"country of three letters", key, "C=DEU", Input::Subject,
       "is not a subject: C=DEU has an unknown type or a value that does not fit it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool self_signed : {false, true}) {
      const auto made = self_signed ? make_self_signed_tsa_certificate(c.key, c.subject, kNow, 1)
                                    : make_certificate_request(c.key, c.subject);
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().input, c.input);
      EXPECT_EQ(made.error().reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace attest
