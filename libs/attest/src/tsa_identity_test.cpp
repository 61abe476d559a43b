// The time-stamping identity: the keys and certificates it takes, and each
// refusal with its own reason, for certificates made at test time.
#include <gtest/gtest.h>

#include "attest/timestamps.h"
#include "tsa_test_support.h"

namespace attest {
namespace {

using namespace attest::testing;

TEST(TsaIdentity, TakesEachSupportedKeyWithItsDigest) {
  const struct {
    std::string kind;
    std::string algorithm;
  } cases[] = {
      {"P-256", "ECDSA P-256 with SHA-256"},
      {"P-384", "ECDSA P-384 with SHA-384"},
      {"RSA-2048", "RSA 2048 with SHA-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Authority a = authority(c.kind, {.cn = "TSA " + c.kind});
    const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
    ASSERT_TRUE(identity) << identity.error().reason;
    EXPECT_EQ(identity->signature_algorithm(), c.algorithm);
    EXPECT_EQ(identity->subject(), "O=Tessaline tests, CN=TSA " + c.kind);
  }
}

TEST(TsaIdentity, ServesTheWholeChainInOrder) {
  const Authority a = authority();
  const Cert intermediate = certificate({.cn = "Intermediate", .ca = true}, key("P-256", 7).get(), a.root.get(),
                                        a.root_key.get());
  const Cert tsa = certificate({.cn = "Chained TSA"}, a.tsa_key.get(), intermediate.get(), key("P-256", 7).get());
  const std::string chain = cert_pem(tsa.get()) + cert_pem(intermediate.get());
  const auto identity = TsaIdentity::load(a.key_pem(), chain, kNow);
  ASSERT_TRUE(identity) << identity.error().reason;
  EXPECT_EQ(identity->chain_pem(), chain);
}

TEST(TsaIdentity, RefusesEachUnfitInputWithItsReason) {
  const Authority a = authority();
  const std::string key = a.key_pem();
  const std::string chain = a.chain_pem();
  const auto issued = [&](CertFields fields) {
    fields.cn = "Unfit TSA";
    return cert_pem(certificate(fields, a.tsa_key.get(), a.root.get(), a.root_key.get()).get());
  };
  using Input = TsaRefusal::Input;
  const std::string accepted = " (ECDSA P-256, ECDSA P-384 or RSA of 2048 to 4096 bits are accepted)";
  const struct {
    std::string name;
    std::string key_pem;
    std::string chain_pem;
    Input input;
    std::string reason;
  } cases[] = {
      {"not PEM", "just text\n", chain, Input::Key, "is not a PEM file"},
      {"public key", public_pem(a.tsa_key.get()), chain, Input::Key, "is a public key, not a private key"},
      {"certificate as key", chain, chain, Input::Key,
       "is a PEM 'CERTIFICATE', not a 'PRIVATE KEY' (unencrypted PKCS#8)"},
      {"damaged key", "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n", chain, Input::Key,
       "is damaged: its contents are not a private key"},
      {"RSA 1024", private_pem(testing::key("RSA-1024").get()), chain, Input::Key,
       "holds an unsupported key: RSA of 1024 bits" + accepted},
      {"secp256k1", private_pem(testing::key("secp256k1").get()), chain, Input::Key,
       "holds an unsupported key: ECDSA on secp256k1" + accepted},
      {"Ed25519", private_pem(testing::key("ED25519").get()), chain, Input::Key,
       "holds an unsupported key: ED25519" + accepted},
      {"no certificate", key, "", Input::Certificate, "holds no certificate"},
      {"damaged certificate", key, "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n",
       Input::Certificate, "is damaged: its first certificate is not an X.509 certificate"},
      {"another key's certificate", private_pem(testing::key("P-256", 1).get()), chain, Input::Certificate,
       "is not the key's: its public key is another key's"},
      {"no extendedKeyUsage", key, issued({.eku = ""}), Input::Certificate,
       "lacks extendedKeyUsage: a time-stamping certificate names timeStamping as its only purpose, marked critical"},
      {"extendedKeyUsage not critical", key, issued({.eku = "timeStamping"}), Input::Certificate,
       "does not mark its extendedKeyUsage critical, as a time-stamping certificate must"},
      {"another purpose too", key, issued({.eku = "critical,timeStamping,codeSigning"}), Input::Certificate,
       "does not name timeStamping as the only purpose in its extendedKeyUsage"},
      {"another purpose only", key, issued({.eku = "critical,codeSigning"}), Input::Certificate,
       "does not name timeStamping as the only purpose in its extendedKeyUsage"},
      {"keyUsage for encryption", key, issued({.key_usage = "critical,keyEncipherment"}), Input::Certificate,
       "has a keyUsage other than digitalSignature or nonRepudiation"},
      {"not valid yet", key, issued({.not_before = 1798761600, .not_after = 1798761600 + 365 * kDay}),
       Input::Certificate, "is not valid yet: it is valid from 2027-01-01 00:00:00 UTC"},
      {"expired", key, issued({.not_before = 1767225600 - 365 * kDay, .not_after = 1767225600}), Input::Certificate,
       "has expired: it was valid until 2026-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity = TsaIdentity::load(c.key_pem, c.chain_pem, kNow);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().input, c.input);
    EXPECT_EQ(identity.error().reason, c.reason);
  }
}

TEST(TsaIdentity, HoldsValidityToTheSecond) {
  const Authority a = authority();
  const std::int64_t from = kNow - 30 * kDay;  // CertFields's defaults
  const std::int64_t until = kNow + 365 * kDay;
  EXPECT_FALSE(TsaIdentity::load(a.key_pem(), a.chain_pem(), from - 1));
  EXPECT_TRUE(TsaIdentity::load(a.key_pem(), a.chain_pem(), from));
  EXPECT_TRUE(TsaIdentity::load(a.key_pem(), a.chain_pem(), until));
  EXPECT_FALSE(TsaIdentity::load(a.key_pem(), a.chain_pem(), until + 1));
}

}  // namespace
}  // namespace attest
