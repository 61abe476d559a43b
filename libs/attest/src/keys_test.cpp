#include "attest/keys.h"

#include <gtest/gtest.h>

#include "attest/base64.h"
#include "attest/der.h"

namespace attest {
namespace {

// A key pair made by `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`,
// its key id by `openssl pkey -pubin -outform DER | sha256sum`, and the
// signature `openssl dgst -sha256 -sign` made over "tessaline".
const std::string kPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgb+Pmy1M6ZinBlx/8\n"
    "QQ8/fDAl8ZtIQ3VVGSLHGL2/nM2hRANCAAQqGUc2Z5ElCQcecRji2p8OZ64y1Jgx\n"
    "adGRMh4TLeFMwMQQjdxPKX6ScH4vQLtssUVilr/ycvcih0jHkWl2SBzh\n"
    "-----END PRIVATE KEY-----\n";
const std::string kPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKhlHNmeRJQkHHnEY4tqfDmeuMtSY\n"
    "MWnRkTIeEy3hTMDEEI3cTyl+knB+L0C7bLFFYpa/8nL3IodIx5Fpdkgc4Q==\n"
    "-----END PUBLIC KEY-----\n";
const std::string kKeyId = "b3af15ce291d7932";
const std::string kOpensslSignature =
    "MEUCIDgN2ykJ0aO/g+lJOsG1UKCRwDtyyAGDjDAukK9ARCckAiEAo3+gLLFXGu2QqMcNPbGWBQ6hBlFNnhMs1QkzBADNUr4=";

std::string pem(std::string_view label, std::string_view body) {
  return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " + std::string(label) +
         "-----\n";
}

template <class Key>
std::optional<KeyError> refusal(std::string_view text) {
  auto key = Key::from_pem(text);
  if (key) return std::nullopt;
  return key.error();
}

TEST(Keys, SignaturesVerifyOnlyWithTheirKeyAndMessage) {
  const auto signing = SigningKey::from_pem(kPrivatePem);
  const auto verifying = VerifyingKey::from_pem(kPublicPem);
  ASSERT_TRUE(signing.has_value());
  ASSERT_TRUE(verifying.has_value());
  EXPECT_EQ(signing->key_id(), kKeyId);
  EXPECT_EQ(verifying->key_id(), kKeyId);

  const auto signature = signing->sign("tessaline");
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(verifying->verify("tessaline", *signature));
  EXPECT_TRUE(verifying->verify("tessaline", base64_decode(kOpensslSignature).value()));
  EXPECT_NE(signing->sign("tessaline").value(), *signature);  // a fresh nonce every time

  std::string flipped = *signature;
  flipped[flipped.size() - 3] ^= 1;
  const auto other = generate_key_pair();
  ASSERT_TRUE(other.has_value());
  const auto other_key = VerifyingKey::from_pem(other->public_pem);
  ASSERT_TRUE(other_key.has_value());
  EXPECT_FALSE(verifying->verify("tessalinE", *signature));
  EXPECT_FALSE(verifying->verify("tessaline", flipped));
  EXPECT_FALSE(verifying->verify("tessaline", *signature + std::string(1, '\0')));
  EXPECT_FALSE(verifying->verify("tessaline", ""));
  EXPECT_FALSE(other_key->verify("tessaline", *signature));
  // r and s of zero, and the bytes of a signature that is not DER.
  EXPECT_FALSE(verifying->verify("tessaline", der::write_signature(der::Point{})));
  EXPECT_FALSE(verifying->verify("tessaline", "tessaline"));
}

TEST(Keys, GeneratedPairsLoadBackInTheLayoutOpensslWrites) {
  const auto pair = generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  const auto signing = SigningKey::from_pem(pair->private_pem);
  const auto verifying = VerifyingKey::from_pem(pair->public_pem);
  ASSERT_TRUE(signing.has_value());
  ASSERT_TRUE(verifying.has_value());
  EXPECT_EQ(signing->key_id(), pair->key_id);
  EXPECT_EQ(verifying->key_id(), pair->key_id);
  EXPECT_TRUE(verifying->verify("m", signing->sign("m").value()));

  const auto private_key = der::read_private_key(der::read_pem(pair->private_pem)->der);
  ASSERT_TRUE(private_key.has_value());
  ASSERT_TRUE(private_key->public_point.has_value());
  EXPECT_EQ(der::write_pem("PRIVATE KEY", der::write_private_key(private_key->d, *private_key->public_point)),
            pair->private_pem);
  EXPECT_EQ(der::write_pem("PUBLIC KEY", der::write_public_key(*private_key->public_point)), pair->public_pem);
}

TEST(Keys, KeyFilesRefusedWithWhatIsWrong) {
  const struct {
    std::string name;
    std::string text;
    bool as_private;
    KeyFault fault;
    std::string described;
  } cases[] = {
      {"public as private", kPublicPem, true, KeyFault::PublicGiven, "is a public key, not a private key"},
      {"private as public", kPrivatePem, false, KeyFault::PrivateGiven, "is a private key, not a public key"},
      {"SEC1 key", pem("EC PRIVATE KEY", "MHcCAQEEINV0qD75TTEpYwYn+33PG0w4XODqoBB/MG0gSrUjKFnFoAoGCCqGSM49"), true,
       KeyFault::OtherPem, "is a PEM 'EC PRIVATE KEY', not a 'PRIVATE KEY' (unencrypted PKCS#8)"},
      {"certificate", pem("CERTIFICATE", "AAAA"), false, KeyFault::OtherPem,
       "is a PEM 'CERTIFICATE', not a 'PUBLIC KEY'"},
      {"not PEM", "hello\n", true, KeyFault::NotPem, "is not a PEM file"},
      {"empty", "", false, KeyFault::NotPem, "is not a PEM file"},
      {"bad base64", pem("PRIVATE KEY", "MIGHAgEAMBMG*yqGSM49"), true, KeyFault::Damaged,
       "is damaged: its contents are not a key"},
      {"no end line", "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n", true, KeyFault::Damaged, ""},
      {"truncated", pem("PRIVATE KEY", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgb+Pmy1M6ZinBlx/8"), true,
       KeyFault::Damaged, ""},
      {"point off the curve",
       pem("PRIVATE KEY",
           "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgb+Pmy1M6ZinBlx/8QQ8/fDAl8ZtIQ3VVGSLHGL2/"
           "nM2hRANCAAQqGUc2Z5El"
           "CQcecRji2p8OZ64y1JgxadGQMh4TLeFMwMQQjdxPKX6ScH4vQLtssUVilr/ycvcih0jHkWl2SBzh"),
       true, KeyFault::Damaged, ""},
      {"another key's point",
       pem("PRIVATE KEY",
           "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgb+Pmy1M6ZinBlx/8QQ8/fDAl8ZtIQ3VVGSLHGL2/nM2hRANCAAQIq14Xc2/"
           "2"
           "YUstVKnV69JoydSYNpSoh32JjVLoNEqJ5Nw2bfBrZDxNWXwZ8G5m/f8ap9oxRG8UEsCipD38sSfj"),
       true, KeyFault::Damaged, ""},
      {"Ed25519 private", pem("PRIVATE KEY", "MC4CAQAwBQYDK2VwBCIEIKhev40MfAF5jyPKUYR/Juoq2TYiRe2Idx7Bs24x/2Ma"), true,
       KeyFault::NotP256, "is not an ECDSA P-256 key"},
      {"Ed25519 public", pem("PUBLIC KEY", "MCowBQYDK2VwAyEATwN6t8N5xqTyEgvAXL3/7xSv9vds8n8YP2J1m0oe0NU="), false,
       KeyFault::NotP256, "is not an ECDSA P-256 key"},
  };
  for (const auto& c : cases) {
    const std::optional<KeyError> error = c.as_private ? refusal<SigningKey>(c.text) : refusal<VerifyingKey>(c.text);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->fault, c.fault) << c.name;
    if (!c.described.empty()) {
      EXPECT_EQ(describe(*error), c.described) << c.name;
    }
  }
}

}  // namespace
}  // namespace attest
