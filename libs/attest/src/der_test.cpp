#include "attest/der.h"

#include <gtest/gtest.h>

#include "attest/base64.h"

namespace attest::der {
namespace {

// A key made by `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`
// and its public key by `openssl pkey -pubout`, byte for byte.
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
const std::string kD = "6fe3e6cb533a6629c1971ffc410f3f7c3025f19b484375551922c718bdbf9ccd";
const std::string kXY =
    "2a19473667912509071e7118e2da9f0e67ae32d4983169d191321e132de14cc0"  // X
    "c4108ddc4f297e92707e2f40bb6cb1456296bff272f7228748c7916976481ce1";  // Y
// Other keys from openssl: Ed25519, and P-384.
const std::string kEd25519Private = "MC4CAQAwBQYDK2VwBCIEIKhev40MfAF5jyPKUYR/Juoq2TYiRe2Idx7Bs24x/2Ma";
const std::string kEd25519Public = "MCowBQYDK2VwAyEATwN6t8N5xqTyEgvAXL3/7xSv9vds8n8YP2J1m0oe0NU=";
const std::string kP384Private =
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDA0PSMnaUj+fc7SWVMDbmLGzn1sKAr/rHKiyZr0TXcwV+48WbKzddGvtJ3Ibv4k6JOhZ"
    "ANiAASZLlZBI7lNTK/EW9LcKlcjoTXU080D276VfLX3AVY7PJ9A1b3BABnJUbMW4n2O6zOms9FJbsQ10/FbiqC5w/Xekf+jIDxsH6xO3qUiwXDsT5"
    "9NR6/LNk6/Yw7sS7sSH14=";

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back("0123456789abcdef"[c >> 4]);
    out.push_back("0123456789abcdef"[c & 15]);
  }
  return out;
}
std::string hex(const auto& array) {
  return hex(std::string_view(reinterpret_cast<const char*>(array.data()), array.size()));
}

// A DER element with a short length, to build the cases.
std::string tlv(std::string_view tag_hex, std::string_view contents) {
  std::string out = from_hex(tag_hex);
  if (contents.size() >= 0x80) out.push_back('\x81');
  out.push_back(static_cast<char>(contents.size()));
  return out + std::string(contents);
}

const std::string kEcOid = tlv("06", from_hex("2a8648ce3d0201"));
const std::string kP256Oid = tlv("06", from_hex("2a8648ce3d030107"));
const std::string kPoint = tlv("03", from_hex("0004" + kXY));

std::string pkcs8(std::string_view algorithm, std::string_view ec_private_key, char version = 0) {
  return tlv("30", tlv("02", std::string(1, version)) + tlv("30", algorithm) + tlv("04", ec_private_key));
}
std::string ec_key(std::string_view d_hex, std::string_view extra) {
  return tlv("30", tlv("02", "\x01") + tlv("04", from_hex(d_hex)) + std::string(extra));
}
const std::string kP256Algorithm = kEcOid + kP256Oid;

TEST(Pem, ReadsTheFirstBlockAndRefusesBrokenOnes) {
  const struct {
    std::string text;
    std::optional<PemFault> fault;
    std::string label;
  } cases[] = {
      {kPublicPem, std::nullopt, "PUBLIC KEY"},
      {"notes first\n" + kPrivatePem + "and after\n", std::nullopt, "PRIVATE KEY"},
      {"-----BEGIN PUBLIC KEY-----\r\n MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKhlHNmeRJQkHHnEY4tqfDmeuMtSY \r\n"
       "MWnRkTIeEy3hTMDEEI3cTyl+knB+L0C7bLFFYpa/8nL3IodIx5Fpdkgc4Q==\r\n-----END PUBLIC KEY-----",
       std::nullopt, "PUBLIC KEY"},
      {"", PemFault::NoBlock, ""},
      {"just text\n", PemFault::NoBlock, ""},
      {"x-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", PemFault::NoBlock, ""},
      {"-----BEGIN PUBLIC KEY\nAAAA\n-----END PUBLIC KEY-----\n", PemFault::NoBlock, ""},
      {"-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKhlHNmeRJQkHHnEY4tqfDmeuMtSY\n",
       PemFault::Damaged, ""},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", PemFault::Damaged, ""},
      {"-----BEGIN PUBLIC KEY-----\nAA*A\n-----END PUBLIC KEY-----\n", PemFault::Damaged, ""},
      {"-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----\n", PemFault::Damaged, ""},
      {"-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", PemFault::Damaged, ""},
      {"-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END PRIVATE KEY-----\n", PemFault::Damaged,
       ""},
  };
  for (const auto& c : cases) {
    const auto block = read_pem(c.text);
    if (c.fault) {
      ASSERT_FALSE(block.has_value()) << c.text;
      EXPECT_EQ(block.error(), *c.fault) << c.text;
    } else {
      ASSERT_TRUE(block.has_value()) << c.text;
      EXPECT_EQ(block->label, c.label);
    }
  }
}

TEST(Pem, WritesWhatOpensslWritesAndReadsItBack) {
  const auto block = read_pem(kPrivatePem);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(write_pem("PRIVATE KEY", block->der), kPrivatePem);
  const std::string long_body(200, 'x');
  const auto again = read_pem(write_pem("LONG", long_body));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->der, long_body);
}

TEST(PrivateKey, ReadsOpensslsKeyAndWritesTheSameBytes) {
  const auto der = read_pem(kPrivatePem)->der;
  const auto key = read_private_key(der);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex(key->d), kD);
  ASSERT_TRUE(key->public_point.has_value());
  EXPECT_EQ(hex(*key->public_point), kXY);
  EXPECT_EQ(write_private_key(key->d, *key->public_point), der);
}

TEST(PrivateKey, FaultsForEveryWayAFileCanBeWrong) {
  const std::string whole = read_pem(kPrivatePem)->der;
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string order_less_one = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  const struct {
    std::string name;
    std::string der;
    std::optional<KeyFault> fault;
    bool has_public = true;
  } cases[] = {
      {"parameters inside too", pkcs8(kP256Algorithm, ec_key(kD, tlv("a0", kP256Oid) + tlv("a1", kPoint))),
       std::nullopt},
      {"no public key", pkcs8(kP256Algorithm, ec_key(kD, "")), std::nullopt, false},
      {"short scalar", pkcs8(kP256Algorithm, ec_key("01", "")), std::nullopt, false},
      {"largest scalar", pkcs8(kP256Algorithm, ec_key(order_less_one, "")), std::nullopt, false},
      {"version 2", pkcs8(kP256Algorithm, ec_key(kD, ""), 1), std::nullopt, false},
      {"Ed25519", base64_decode(kEd25519Private).value(), KeyFault::NotP256},
      {"P-384", base64_decode(kP384Private).value(), KeyFault::NotP256},
      {"explicit curve", pkcs8(kEcOid + tlv("30", tlv("02", "\x01")), ec_key(kD, "")), KeyFault::NotP256},
      {"other curve inside", pkcs8(kP256Algorithm, ec_key(kD, tlv("a0", tlv("06", from_hex("2b81040022"))))),
       KeyFault::NotP256},
      {"no curve", pkcs8(kEcOid, ec_key(kD, "")), KeyFault::Damaged},
      {"zero scalar", pkcs8(kP256Algorithm, ec_key("00", "")), KeyFault::Damaged},
      {"scalar equal to the order", pkcs8(kP256Algorithm, ec_key(order, "")), KeyFault::Damaged},
      {"33-byte scalar", pkcs8(kP256Algorithm, ec_key("01" + kD, "")), KeyFault::Damaged},
      {"compressed point",
       pkcs8(kP256Algorithm, ec_key(kD, tlv("a1", tlv("03", from_hex("0003" + kXY.substr(0, 64)))))),
       KeyFault::Damaged},
      {"EC key version 2", pkcs8(kP256Algorithm, tlv("30", tlv("02", "\x02") + tlv("04", from_hex(kD)))),
       KeyFault::Damaged},
      {"PKCS#8 version 3", pkcs8(kP256Algorithm, ec_key(kD, ""), 2), KeyFault::Damaged},
      {"a byte after it", whole + std::string(1, '\0'), KeyFault::Damaged},
      {"cut short", whole.substr(0, whole.size() - 1), KeyFault::Damaged},
      {"empty", "", KeyFault::Damaged},
      {"long form for a short length", std::string("\x30\x81\x05\x02\x01\x00\x30\x00", 8), KeyFault::Damaged},
      {"indefinite length", "\x30\x80" + whole.substr(3) + std::string(2, '\0'), KeyFault::Damaged},
  };
  for (const auto& c : cases) {
    const auto key = read_private_key(c.der);
    if (c.fault) {
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error(), *c.fault) << c.name;
    } else {
      ASSERT_TRUE(key.has_value()) << c.name;
      EXPECT_EQ(key->public_point.has_value(), c.has_public) << c.name;
    }
  }
}

TEST(PublicKey, ReadsOpensslsKeyAndRefusesOthers) {
  const auto der = read_pem(kPublicPem)->der;
  const auto point = read_public_key(der);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(hex(*point), kXY);
  EXPECT_EQ(write_public_key(*point), der);
  // openssl ec -conv_form compressed
  const std::string compressed =
      base64_decode("MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADKhlHNmeRJQkHHnEY4tqfDmeuMtSYMWnRkTIeEy3hTMA=").value();
  const std::pair<std::string, KeyFault> refused[] = {
      {base64_decode(kEd25519Public).value(), KeyFault::NotP256},
      {compressed, KeyFault::Damaged},
      {der + std::string(1, '\0'), KeyFault::Damaged},
      {der.substr(0, der.size() - 1), KeyFault::Damaged},
      {tlv("30", tlv("30", kP256Algorithm) + tlv("03", from_hex("0104" + kXY))), KeyFault::Damaged},
  };
  for (const auto& [bytes, fault] : refused) {
    const auto read = read_public_key(bytes);
    ASSERT_FALSE(read.has_value()) << hex(bytes);
    EXPECT_EQ(read.error(), fault) << hex(bytes);
  }
}

TEST(Signature, ReadsOnlyDerIntegersThatFit) {
  const std::string r32 = std::string(31, '\x11') + "\x7f", s32 = std::string(32, '\x22');
  const std::string high = "\x80" + std::string(31, '\x01');
  const struct {
    std::string der;
    std::optional<std::string> r_then_s_hex;
  } cases[] = {
      {tlv("30", tlv("02", r32) + tlv("02", s32)), hex(r32) + hex(s32)},
      {tlv("30", tlv("02", std::string(1, '\0') + high) + tlv("02", "\x05")), hex(high) + std::string(62, '0') + "05"},
      {tlv("30", tlv("02", std::string(1, '\0')) + tlv("02", std::string(1, '\0'))), std::string(128, '0')},
      {tlv("30", tlv("02", std::string("\x00\x05", 2)) + tlv("02", s32)), std::nullopt},  // not minimal
      {tlv("30", tlv("02", high) + tlv("02", s32)), std::nullopt},                        // negative
      {tlv("30", tlv("02", "\x01" + s32) + tlv("02", s32)), std::nullopt},                // 33 bytes
      {tlv("30", tlv("02", r32) + tlv("02", s32)) + std::string(1, '\0'), std::nullopt},  // a byte after it
      {tlv("30", tlv("02", r32) + tlv("02", s32) + tlv("02", "\x01")), std::nullopt},     // a third integer
      {tlv("30", tlv("02", r32)), std::nullopt},
      {tlv("30", tlv("02", "") + tlv("02", s32)), std::nullopt},
      {"\x30\x81\x44" + tlv("02", r32) + tlv("02", s32), std::nullopt},  // long form for 68
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_signature(c.der);
    if (!c.r_then_s_hex) {
      EXPECT_FALSE(read.has_value()) << hex(c.der);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << hex(c.der);
    EXPECT_EQ(hex(*read), *c.r_then_s_hex);
    EXPECT_EQ(write_signature(*read), c.der);
  }
}

}  // namespace
}  // namespace attest::der
