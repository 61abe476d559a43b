// Key files as every platform reads them: the PEM armour, then the DER inside
// it, held to DER and to P-256, each refusal with its fault. The files are
// built here byte by byte, apart from libcrypto.
#include "key_files.h"

#include <gtest/gtest.h>

#include <optional>

#include "attest/keys.h"
#include "test_keys.h"

namespace attest {
namespace {

using namespace attest::testing;

// Other keys from openssl: Ed25519, and P-384.
const std::string kEd25519Private = "MC4CAQAwBQYDK2VwBCIEIKhev40MfAF5jyPKUYR/Juoq2TYiRe2Idx7Bs24x/2Ma";
const std::string kEd25519Public = "MCowBQYDK2VwAyEATwN6t8N5xqTyEgvAXL3/7xSv9vds8n8YP2J1m0oe0NU=";
const std::string kP384Private =
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDA0PSMnaUj+fc7SWVMDbmLGzn1sKAr/rHKiyZr0TXcwV+48WbKzddGvtJ3Ibv4k6JOhZ"
    "ANiAASZLlZBI7lNTK/EW9LcKlcjoTXU080D276VfLX3AVY7PJ9A1b3BABnJUbMW4n2O6zOms9FJbsQ10/FbiqC5w/Xekf+jIDxsH6xO3qUiwXDsT5"
    "9NR6/LNk6/Yw7sS7sSH14=";
// openssl ec -pubin -pubout -conv_form compressed
const std::string kCompressedPublic = "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADKhlHNmeRJQkHHnEY4tqfDmeuMtSYMWnRkTIeEy3hTMA=";

// `openssl ecparam -name prime256v1 -param_enc explicit -outform DER`: P-256
// spelt out rather than named.
const std::string kExplicitP256 = from_hex(
    "3081f7020101302c06072a8648ce3d0101022100ffffffff00000001000000000000000000000000ffffffffffffffffffffffff305b0420"
    "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc04205ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53"
    "b0f63bce3c3e27d2604b031500c49d360886e704936a6678e1139d26b7819f7e900441046b17d1f2e12c4247f8bce6e563a440f277037d81"
    "2deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5022100ffffffff00000000ff"
    "ffffffffffffffbce6faada7179e84f3b9cac2fc632551020101");
// The point of the largest scalar (the group order less one): minus the
// generator, whose Y ends in an even byte.
const std::string kMinusGeneratorXY =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";

const std::string kEcOid = tlv("06", from_hex("2a8648ce3d0201"));
const std::string kP256Oid = tlv("06", from_hex("2a8648ce3d030107"));
// Only the contents of the AlgorithmIdentifier: pkcs8 and the public key cases put the SEQUENCE
// around it. Leaving out or replacing the second part gives the cases with no curve or another
// one.
const std::string kP256Algorithm = kEcOid + kP256Oid;
// A BIT STRING whose first byte, 00, counts its unused bits; 04 then marks an uncompressed point,
// and X and Y follow.
const std::string kPoint = tlv("03", from_hex("0004" + kXY));

// The version is the raw byte of the INTEGER, which is one less than the version's usual number: 0
// is version 1, and the case named "version 2" passes 1.
std::string pkcs8(std::string_view algorithm, std::string_view ec_private_key, char version = 0) {
  return tlv("30", tlv("02", std::string(1, version)) + tlv("30", algorithm) + tlv("04", ec_private_key));
}
// The scalar is encoded at the length given, neither padded nor trimmed, so "01" makes a one-byte
// scalar and "01" + kD one of 33 bytes. The extra text must already be whole elements, the a0
// parameters or the a1 public point, since it is appended as it stands.
std::string ec_key(std::string_view d_hex, std::string_view extra) {
  return tlv("30", tlv("02", "\x01") + tlv("04", from_hex(d_hex)) + std::string(extra));
}
std::string der_of(const std::string& base64) { return base64_decode(base64).value(); }
// The DER in a PEM block as openssl writes one.
std::string der_in(const std::string& pem) {
  std::string body;
  // The body runs from after the first line break to the last END marker, so the PEM must start
  // with its BEGIN line; line breaks are dropped before decoding.
  const std::size_t first = pem.find('\n') + 1, last = pem.rfind("-----END");
  for (char c : pem.substr(first, last - first))
    if (c != '\n') body.push_back(c);
  return der_of(body);
}

// Works with either reader. An accepted key gives nullopt, so a case can state success and failure
// in one optional.
template <class Read>
std::optional<KeyFault> fault_of(Read read, const std::string& text) {
  const auto key = read(text);
  if (key) return std::nullopt;
  return key.error().fault;
}

TEST(KeyFiles, ReadTheFirstPemBlockAndRefuseBrokenArmour) {
  // The BEGIN line with its line break is 27 characters and the END line with its own is 25.
  const std::string body = kPublicPem.substr(27, kPublicPem.size() - 27 - 25);  // the two lines of base64
  const std::string armoured = "-----BEGIN PUBLIC KEY-----\n" + body;
  // Where no BEGIN line is recognised the fault is NotPem; once a block has begun, whatever breaks
  // it is Damaged. The text around the key ends with a private key block, which shows that reading
  // stops after the first one. Cutting two characters off the armoured text removes the line break
  // and one base64 character, leaving an incomplete group of four.
  const struct {
    std::string name, text;
    std::optional<KeyFault> fault;
  } cases[] = {
      {"as openssl writes it", kPublicPem, std::nullopt},
      {"text around it", "notes first\n" + kPublicPem + "and after\n" + kPrivatePem, std::nullopt},
      {"CR LF, spaces around lines, no last line break",
       "-----BEGIN PUBLIC KEY-----\r\n MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKhlHNmeRJQkHHnEY4tqfDmeuMtSY \r\n"
       "MWnRkTIeEy3hTMDEEI3cTyl+knB+L0C7bLFFYpa/8nL3IodIx5Fpdkgc4Q==\r\n-----END PUBLIC KEY-----",
       std::nullopt},
      {"empty", "", KeyFault::NotPem},
      {"text", "just text\n", KeyFault::NotPem},
      {"BEGIN inside a line", "x" + kPublicPem, KeyFault::NotPem},
      {"BEGIN line cut", "-----BEGIN PUBLIC KEY\n" + body + "-----END PUBLIC KEY-----\n", KeyFault::NotPem},
      {"no END line", armoured, KeyFault::Damaged},
      {"another END label", armoured + "-----END PRIVATE KEY-----\n", KeyFault::Damaged},
      {"not base64", "-----BEGIN PUBLIC KEY-----\nMFkw*wYHKoZIzj0C" + body.substr(16) + "-----END PUBLIC KEY-----\n",
       KeyFault::Damaged},
      {"base64 cut short", armoured.substr(0, armoured.size() - 2) + "\n-----END PUBLIC KEY-----\n",
       KeyFault::Damaged},
      {"no body", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", KeyFault::Damaged},
      {"encapsulated headers", "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n\n" + body + "-----END PUBLIC KEY-----\n",
       KeyFault::Damaged},
  };
  for (const auto& c : cases) {
    const auto fault = fault_of(read_public_key, c.text);
    EXPECT_EQ(fault, c.fault) << c.name;
  }
}

TEST(KeyFiles, PrivateKeysHeldToDerAndToP256) {
  const std::string whole = der_in(kPrivatePem);
  // The helper must rebuild the file exactly; otherwise a refusal below could come from the
  // wrapping instead of the DER under test.
  ASSERT_EQ(pem_of_der("PRIVATE KEY", whole), kPrivatePem);
  // A scalar must lie between 1 and the order less one, so these two values sit on either side of
  // the upper limit.
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string order_less_one = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  // With neither parameters nor a point, the public point has to be computed from the scalar, and
  // the key id must still come out as kKeyId.
  const std::string bare_key = ec_key(kD, "");
  // An accepted case leaves key_id empty when its scalar is not kD. The point with unused bits
  // uses the minus-generator point because its last bit is zero: one unused bit is then validly
  // encoded, and the refusal rests on the count byte. The length cases change only the header: 30
  // 81 05 spends three bytes on a length of 5, where strictly_der expects two. The scalar in
  // pieces is a constructed octet string (tag 24) of two 16-byte halves, which strictly_der
  // refuses because only SEQUENCE and SET may be constructed among universal types.
  const struct {
    std::string name;
    std::string der;
    std::optional<KeyFault> fault;
    std::string key_id = "";  // when it is the key of kPublicPem
  } cases[] = {
      {"as openssl writes it", whole, std::nullopt, kKeyId},
      {"parameters inside too", pkcs8(kP256Algorithm, ec_key(kD, tlv("a0", kP256Oid) + tlv("a1", kPoint))),
       std::nullopt, kKeyId},
      {"no public key", pkcs8(kP256Algorithm, bare_key), std::nullopt, kKeyId},
      {"short scalar", pkcs8(kP256Algorithm, ec_key("01", "")), std::nullopt},
      {"largest scalar", pkcs8(kP256Algorithm, ec_key(order_less_one, "")), std::nullopt},
      {"largest scalar with its point",
       pkcs8(kP256Algorithm, ec_key(order_less_one, tlv("a1", tlv("03", from_hex("0004" + kMinusGeneratorXY))))),
       std::nullopt},
      {"version 2", pkcs8(kP256Algorithm, bare_key, 1), std::nullopt, kKeyId},
      {"Ed25519", der_of(kEd25519Private), KeyFault::NotP256},
      {"P-384", der_of(kP384Private), KeyFault::NotP256},
      {"explicit curve", pkcs8(kEcOid + kExplicitP256, bare_key), KeyFault::ExplicitCurve},
      {"other curve inside", pkcs8(kP256Algorithm, ec_key(kD, tlv("a0", tlv("06", from_hex("2b81040022"))))),
       KeyFault::NotP256},
      {"explicit curve inside", pkcs8(kP256Algorithm, ec_key(kD, tlv("a0", kExplicitP256))),
       KeyFault::ExplicitCurve},
      {"no curve", pkcs8(kEcOid, bare_key), KeyFault::Damaged},
      {"zero scalar", pkcs8(kP256Algorithm, ec_key("00", "")), KeyFault::Damaged},
      {"scalar equal to the order", pkcs8(kP256Algorithm, ec_key(order, "")), KeyFault::Damaged},
      {"33-byte scalar", pkcs8(kP256Algorithm, ec_key("01" + kD, "")), KeyFault::Damaged},
      {"compressed point",
       pkcs8(kP256Algorithm, ec_key(kD, tlv("a1", tlv("03", from_hex("0003" + kXY.substr(0, 64)))))),
       KeyFault::Damaged},
      {"point with unused bits",
       pkcs8(kP256Algorithm, ec_key(order_less_one, tlv("a1", tlv("03", from_hex("0104" + kMinusGeneratorXY))))),
       KeyFault::Damaged},
      {"EC key version 2", pkcs8(kP256Algorithm, tlv("30", tlv("02", "\x02") + tlv("04", from_hex(kD)))),
       KeyFault::Damaged},
      {"PKCS#8 version 3", pkcs8(kP256Algorithm, bare_key, 2), KeyFault::Damaged},
      {"a byte after it", whole + std::string(1, '\0'), KeyFault::Damaged},
      {"cut short", whole.substr(0, whole.size() - 1), KeyFault::Damaged},
      {"long form for a short length", std::string("\x30\x81\x05\x02\x01\x00\x30\x00", 8), KeyFault::Damaged},
      // BER that libcrypto itself reads: lengths padded or left open, a string in pieces.
      {"padded length", std::string("\x30\x82\x00", 3) + whole.substr(2), KeyFault::Damaged},
      {"indefinite length", "\x30\x80" + whole.substr(3) + std::string(2, '\0'), KeyFault::Damaged},
      {"padded length inside", pkcs8(kP256Algorithm, "\x30\x81" + bare_key.substr(1)), KeyFault::Damaged},
      {"indefinite length inside", pkcs8(kP256Algorithm, "\x30\x80" + bare_key.substr(2) + std::string(2, '\0')),
       KeyFault::Damaged},
      {"scalar in pieces",
       pkcs8(kP256Algorithm, tlv("30", tlv("02", "\x01") + tlv("24", tlv("04", from_hex(kD.substr(0, 32))) +
                                                                         tlv("04", from_hex(kD.substr(32)))))),
       KeyFault::Damaged},
  };
  for (const auto& c : cases) {
    const auto key = read_private_key(pem_of_der("PRIVATE KEY", c.der));
    if (c.fault) {
      // These are ASSERTs because the next line reads error(), or in the other branch the key,
      // which is undefined when the result holds the opposite. The EXPECTs let the remaining cases
      // run.
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error().fault, *c.fault) << c.name;
    } else {
      ASSERT_TRUE(key.has_value()) << c.name;
      if (!c.key_id.empty()) {
        EXPECT_EQ(key_id_of(key->get()), c.key_id) << c.name;
      }
    }
  }
}

TEST(KeyFiles, PublicKeysOnlyInTheirOneEncoding) {
  const std::string whole = der_in(kPublicPem);
  ASSERT_EQ(pem_of_der("PUBLIC KEY", whole), kPublicPem);
  const auto key = read_public_key(kPublicPem);
  ASSERT_TRUE(key.has_value());
  // Encoding the key just read must give back the file's own bytes, the same comparison
  // public_key_from_der makes before it accepts a key.
  EXPECT_EQ(public_key_der(key->get()), whole);
  EXPECT_EQ(key_id_of(key->get()), kKeyId);

  // Several of these decode in libcrypto and are refused only because re-encoding gives other
  // bytes: the compressed point comes back uncompressed, and the long-form length comes back
  // short. The entry marked off the curve keeps 126 of the 128 hex digits of kXY and puts another
  // last byte in Y.
  const std::pair<std::string, KeyFault> refused[] = {
      {der_of(kEd25519Public), KeyFault::NotP256},
      {tlv("30", tlv("30", kEcOid + tlv("06", from_hex("2b81040022"))) + kPoint), KeyFault::NotP256},
      {tlv("30", tlv("30", kEcOid) + kPoint), KeyFault::Damaged},
      {tlv("30", tlv("30", kEcOid + kExplicitP256) + kPoint), KeyFault::ExplicitCurve},
      {der_of(kCompressedPublic), KeyFault::Damaged},
      {whole + std::string(1, '\0'), KeyFault::Damaged},
      {whole.substr(0, whole.size() - 1), KeyFault::Damaged},
      {tlv("30", tlv("30", kP256Algorithm) + tlv("03", from_hex("0104" + kXY))), KeyFault::Damaged},
      {tlv("30", tlv("30", kP256Algorithm) + tlv("03", from_hex("0004" + kXY.substr(0, 126) + "e2"))),
       KeyFault::Damaged},  // off the curve
      {"\x30\x81" + whole.substr(1), KeyFault::Damaged},
      {"\x30\x80" + whole.substr(2) + std::string(2, '\0'), KeyFault::Damaged},
  };
  for (const auto& [der, fault] : refused) {
    // A key wrongly accepted gives nullopt, which equals no fault, so the check fails without
    // touching error(). The entries have no names, so the DER in base64 identifies the one that
    // failed.
    EXPECT_EQ(fault_of(read_public_key, pem_of_der("PUBLIC KEY", der)), fault) << base64_encode(der);
  }
}

}  // namespace
}  // namespace attest
