// Signing and verifying, the key pairs made here, and the refusals of key
// files in the words the program prints.
#include "attest/keys.h"

#include <gtest/gtest.h>

#include <vector>

#include "attest/base64.h"
#include "test_keys.h"

namespace attest {
namespace {

using namespace attest::testing;

// The signature `openssl dgst -sha256 -sign` made with kPrivatePem over "tessaline".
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
  EXPECT_FALSE(verifying->verify("tessaline", from_hex("3006020100020100")));
  EXPECT_FALSE(verifying->verify("tessaline", "tessaline"));
}

// The parts of an ECDSA-Sig-Value: SEQUENCE { r INTEGER, s INTEGER }, each
// with a short length (a P-256 signature's are).
struct SignatureParts {
  std::string r, s;  // the INTEGERs' contents
};
std::optional<SignatureParts> parts_of(const std::string& der) {
  if (der.size() < 8 || der[0] != 0x30 || static_cast<unsigned char>(der[1]) != der.size() - 2 || der[2] != 0x02)
    return std::nullopt;
  const std::size_t r_length = static_cast<unsigned char>(der[3]);
  if (4 + r_length + 2 > der.size() || der[4 + r_length] != 0x02) return std::nullopt;
  const std::size_t s_length = static_cast<unsigned char>(der[5 + r_length]);
  if (6 + r_length + s_length != der.size()) return std::nullopt;
  return SignatureParts{der.substr(4, r_length), der.substr(6 + r_length)};
}
std::string signature_of(const SignatureParts& parts) {
  return tlv("30", tlv("02", parts.r) + tlv("02", parts.s));
}
// A positive INTEGER's contents in the fewest bytes: a leading zero only
// before a byte whose top bit is set.
bool minimal_positive(const std::string& contents) {
  if (contents.empty() || contents.size() > 33 || (contents[0] & 0x80) != 0) return false;
  return contents.size() == 1 || contents[0] != 0 || (contents[1] & 0x80) != 0;
}

TEST(Keys, SignaturesAreDerAndOnlyTheirDerVerifies) {
  const auto signing = SigningKey::from_pem(kPrivatePem);
  const auto verifying = VerifyingKey::from_pem(kPublicPem);
  ASSERT_TRUE(signing.has_value());
  ASSERT_TRUE(verifying.has_value());
  // What every platform writes, so that records attested on one check on the other.
  for (int i = 0; i < 32; ++i) {
    const std::string signature = signing->sign("tessaline").value();
    const auto parts = parts_of(signature);
    ASSERT_TRUE(parts.has_value()) << base64_encode(signature);
    EXPECT_TRUE(minimal_positive(parts->r) && minimal_positive(parts->s)) << base64_encode(signature);
    EXPECT_EQ(signature_of(*parts), signature);
  }

  const std::string openssl = base64_decode(kOpensslSignature).value();
  ASSERT_TRUE(verifying->verify("tessaline", openssl));
  const auto parts = parts_of(openssl).value();
  ASSERT_EQ(parts.s[0], 0);  // s has its top bit set: the sign byte before it
  ASSERT_EQ(parts.r.size(), 32u);
  const auto padded = [](const std::string& contents) { return std::string(1, '\0') + contents; };
  const struct {
    std::string name, der;
  } other_encodings[] = {
      {"r padded", signature_of({padded(parts.r), parts.s})},
      {"s padded", signature_of({parts.r, padded(parts.s)})},
      {"s without its sign byte", signature_of({parts.r, parts.s.substr(1)})},
      {"a length in the long form", "\x30\x81" + openssl.substr(1)},
      {"an open length", "\x30\x80" + openssl.substr(2) + std::string(2, '\0')},
      {"a byte after it", openssl + std::string(1, '\0')},
      {"r then s, 32 bytes each", parts.r + parts.s.substr(1)},
  };
  for (const auto& c : other_encodings) {
    EXPECT_FALSE(verifying->verify("tessaline", c.der)) << c.name;
  }
}

TEST(Keys, GeneratedPairsAreTheFilesOpensslWrites) {
  const auto pair = generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  const auto signing = SigningKey::from_pem(pair->private_pem);
  const auto verifying = VerifyingKey::from_pem(pair->public_pem);
  ASSERT_TRUE(signing.has_value());
  ASSERT_TRUE(verifying.has_value());
  EXPECT_EQ(signing->key_id(), pair->key_id);
  EXPECT_EQ(verifying->key_id(), pair->key_id);
  EXPECT_TRUE(verifying->verify("m", signing->sign("m").value()));

  // PKCS#8 around an ECPrivateKey that carries its point, and the
  // SubjectPublicKeyInfo of that point, as openssl genpkey and openssl pkey
  // -pubout write them (kPrivatePem and kPublicPem are two such files).
  const std::string private_prefix =
      from_hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420");
  const std::string public_prefix = from_hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  const auto der_in = [](const std::string& text, const std::string& label) {
    const std::string begin = "-----BEGIN " + label + "-----\n", end = "-----END " + label + "-----\n";
    EXPECT_TRUE(text.starts_with(begin) && text.ends_with(end)) << text;
    std::string body;
    for (std::size_t at = begin.size(); at < text.size() - end.size();) {
      const std::size_t line_end = text.find('\n', at);
      const std::string line = text.substr(at, line_end - at);
      EXPECT_TRUE(line.size() == 64 || line_end + 1 == text.size() - end.size()) << text;
      body += line;
      at = line_end + 1;
    }
    return base64_decode(body).value_or("");
  };
  for (const auto& [private_pem, public_pem] : {std::pair{kPrivatePem, kPublicPem}, std::pair{pair->private_pem,
                                                                                              pair->public_pem}}) {
    const std::string private_der = der_in(private_pem, "PRIVATE KEY");
    const std::string public_der = der_in(public_pem, "PUBLIC KEY");
    ASSERT_EQ(private_der.size(), 138u);
    EXPECT_TRUE(private_der.starts_with(private_prefix));
    EXPECT_EQ(private_der.substr(68, 5), from_hex("a144034200"));
    EXPECT_EQ(private_der[73], 0x04);  // uncompressed
    EXPECT_EQ(public_der, public_prefix + private_der.substr(73));
  }
}

TEST(Keys, KeyringsHoldEveryPublicKeyBlockInOrder) {
  const auto pair = generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  const auto ids = [](std::string_view text) {
    std::vector<std::string> found;
    const auto keys = VerifyingKey::keyring_from_pem(text);
    if (keys) {
      for (const auto& key : *keys) found.push_back(key.key_id());
    }
    return found;
  };
  EXPECT_EQ(ids(kPublicPem), (std::vector<std::string>{kKeyId}));
  EXPECT_EQ(ids("old key:\n" + kPublicPem + "\nnew key:\n" + pair->public_pem + "\n"),
            (std::vector<std::string>{kKeyId, pair->key_id}));
  EXPECT_EQ(ids(pair->public_pem + kPublicPem), (std::vector<std::string>{pair->key_id, kKeyId}));

  const struct {
    std::string name, text;
    std::size_t block;
    KeyFault fault;
  } refused[] = {
      {"empty", "", 1, KeyFault::NotPem},
      {"a private key after a public one", kPublicPem + kPrivatePem, 2, KeyFault::PrivateGiven},
      {"a certificate third", kPublicPem + pair->public_pem + pem("CERTIFICATE", "AAAA"), 3, KeyFault::OtherPem},
      {"a damaged second key", kPublicPem + pem("PUBLIC KEY", "MFkwEwYHKoZIzj0CAQYI"), 2, KeyFault::Damaged},
      {"a second key without its end line", kPublicPem + "-----BEGIN PUBLIC KEY-----\n" + kPublicPem.substr(27, 65),
       2, KeyFault::Damaged},
  };
  for (const auto& c : refused) {
    const auto keys = VerifyingKey::keyring_from_pem(c.text);
    ASSERT_FALSE(keys.has_value()) << c.name;
    EXPECT_EQ(keys.error().block, c.block) << c.name;
    EXPECT_EQ(keys.error().error.fault, c.fault) << c.name;
  }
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
      // openssl pkey -pubout of a key made with -pkeyopt ec_param_enc:explicit
      {"explicit curve",
       pem("PUBLIC KEY",
           "MIIBSzCCAQMGByqGSM49AgEwgfcCAQEwLAYHKoZIzj0BAQIhAP////8AAAABAAAA\n"
           "AAAAAAAAAAAA////////////////MFsEIP////8AAAABAAAAAAAAAAAAAAAA////\n"
           "///////////8BCBaxjXYqjqT57PrvVV2mIa8ZR0GsMxTsPY7zjw+J9JgSwMVAMSd\n"
           "NgiG5wSTamZ44ROdJreBn36QBEEEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5\n"
           "RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9QIhAP////8AAAAA\n"
           "//////////+85vqtpxeehPO5ysL8YyVRAgEBA0IABFNpyUS4x+opHstquJ1x18Sr\n"
           "VmeUxAa6GtdY996ihjP5ibgopHazCxhrnHflMoZ5I55DB3CPuHA7XwCeuoSSQhQ="),
       false, KeyFault::ExplicitCurve,
       "has explicit curve parameters, not the named curve P-256 (openssl pkey -ec_param_enc named_curve rewrites it)"},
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
