// Time-stamp requests: what the reader takes and refuses (requests built
// field by field with TS_REQ), the requests the library makes (read back with
// d2i_TS_REQ), and serial numbers.
#include <gtest/gtest.h>

#include <set>

#include "attest/timestamps.h"
#include "tsa_test_support.h"

namespace attest {
namespace {

using namespace attest::testing;

// Each case is encoded by request() and read back, and the fields that come out are compared with
// those put in. The first case passes no fields, so it also pins the defaults of RequestFields: a
// SHA-256 imprint and an eight-octet nonce.
TEST(ReadTimeStampQuery, KeepsEveryField) {
  const struct {
    std::string name;
    RequestFields fields;
    DigestAlgorithm algorithm;
    // An INTEGER's contents are big-endian two's complement, and the reader hands them over
    // without turning them into a number. So 0x80 is expected as 00 80, the zero octet keeping it
    // positive, and -2 as the single octet fe. A request without a nonce must give nullopt, which
    // differs from an empty string.
    std::optional<std::string> nonce;  // content octets
  } cases[] = {
      {"SHA-256", {}, DigestAlgorithm::Sha256, std::string("\x12\x34\x56\x78\x90\xab\xcd\xef", 8)},
      {"SHA-384 without NULL parameters or nonce",
       {.digest_nid = NID_sha384, .imprint = std::string(48, 'x'), .null_parameters = false, .nonce = std::nullopt},
       DigestAlgorithm::Sha384,
       std::nullopt},
      {"SHA-512, a nonce with its top bit set, a policy, an extension",
       {.digest_nid = NID_sha512, .imprint = std::string(64, 'y'), .policy = "1.2.3.4.5", .nonce = 0x80,
        .cert_req = false, .extension = true},
       DigestAlgorithm::Sha512,
       std::string("\x00\x80", 2)},
      {"a negative nonce", {.nonce = -2}, DigestAlgorithm::Sha256, std::string("\xfe", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = request(c.fields);
    const auto query = read_time_stamp_query(der);
    ASSERT_TRUE(query) << query.error().text;
    EXPECT_EQ(query->algorithm, c.algorithm);
    EXPECT_EQ(query->imprint, c.fields.imprint);
    EXPECT_EQ(query->policy, c.fields.policy);
    EXPECT_EQ(query->nonce, c.nonce);
    EXPECT_EQ(query->cert_req, c.fields.cert_req);
    EXPECT_EQ(query->has_extensions, c.fields.extension);
    // The query keeps the request's bytes exactly as they came in.
    EXPECT_EQ(query->der, der);
  }
}

TEST(ReadTimeStampQuery, RefusesWithTheFailureBit) {
  const std::string good = request({});
  // A DER length under 128 is one byte, so inserting 0x81 after the tag turns 30 LL into 30 81 LL.
  // The contents and the meaning stay the same; only the encoding is no longer the shortest.
  std::string ber = good;
  // The outer length in long form: BER, not DER.
  ber.insert(1, 1, '\x81');
  const struct {
    std::string name;
    std::string der;
    // The failure bit separates bad encoding from unwanted content. Bytes that do not parse, or an
    // imprint whose size does not fit its algorithm, give BadDataFormat; a well-formed request of
    // another version gives BadRequest, and a digest outside the SHA-2 three gives BadAlg.
    FailureInfo info;
    std::string text;
  } cases[] = {
      {"empty", "", FailureInfo::BadDataFormat, "the request is not a DER TimeStampReq"},
      {"garbage", "not a request at all", FailureInfo::BadDataFormat, "the request is not a DER TimeStampReq"},
      {"truncated", good.substr(0, good.size() - 1), FailureInfo::BadDataFormat,
       "the request is not a DER TimeStampReq"},
      {"trailing byte", good + '\0', FailureInfo::BadDataFormat, "the request has bytes after its end"},
      {"BER length", ber, FailureInfo::BadDataFormat,
       "the request is not in DER (BER or a value written longer than needed)"},
      {"version 2", request({.version = 2}), FailureInfo::BadRequest, "the request's version is not 1"},
      {"SHA-1", request({.digest_nid = NID_sha1, .imprint = std::string(20, 'a')}), FailureInfo::BadAlg,
       "the message imprint's algorithm SHA1 is not accepted: SHA-256, SHA-384 or SHA-512"},
      {"MD5", request({.digest_nid = NID_md5, .imprint = std::string(16, 'a')}), FailureInfo::BadAlg,
       "the message imprint's algorithm MD5 is not accepted: SHA-256, SHA-384 or SHA-512"},
      {"SHA-256 of 20 bytes", request({.imprint = std::string(20, 'a')}), FailureInfo::BadDataFormat,
       "the message imprint is 20 bytes, not the 32 of SHA-256"},
      {"SHA-512 of 48 bytes", request({.digest_nid = NID_sha512, .imprint = std::string(48, 'a')}),
       FailureInfo::BadDataFormat, "the message imprint is 48 bytes, not the 64 of SHA-512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto query = read_time_stamp_query(c.der);
    // Fatal, because the lines below call error(), which must not be called on an expected that
    // holds a value.
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().info, c.info);
    EXPECT_EQ(query.error().text, c.text);
  }
}

// certReq written out as FALSE (the default DER leaves out) is read as
// absent; any other BER around it is still refused.
TEST(ReadTimeStampQuery, TakesCertReqFalseWrittenOut) {
  // Appends raw bytes to the end of a request's SEQUENCE and writes a new header. It starts from
  // cert_req = false because DER leaves that default out, so certReq's place is free. Dropping two
  // header bytes and writing the size as one byte both need contents under 128 bytes: a 3-byte
  // version, a 51-byte imprint and a 10-byte nonce make 64, and three more make 67.
  const auto spliced = [](const std::string& body_end) {
    const std::string plain = request({.cert_req = false});
    std::string body = plain.substr(2) + body_end;  // the SEQUENCE's contents, short form
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  };
  // 01 01 00 is a BOOLEAN of one content byte, FALSE.
  const auto query = read_time_stamp_query(spliced(std::string("\x01\x01\x00", 3)));
  ASSERT_TRUE(query) << query.error().text;
  EXPECT_FALSE(query->cert_req);
  // The bytes added at the end must not disturb the fields read before them.
  EXPECT_EQ(query->nonce, read_time_stamp_query(request({.cert_req = false}))->nonce);
  const struct {
    std::string name;
    std::string end;
    // Two texts tell the stages apart. A second BOOLEAN has no field to go into, so the request
    // does not parse at all; the others parse but are not the DER of what they say.
    std::string text;
  } refused[] = {
      {"FALSE twice", std::string("\x01\x01\x00\x01\x01\x00", 6), "the request is not a DER TimeStampReq"},
      {"FALSE with a long-form length", std::string("\x01\x81\x01\x00", 4),
       "the request is not in DER (BER or a value written longer than needed)"},
      // Both read back the same through libcrypto, yet DER has neither.
      {"TRUE written as 0x01", std::string("\x01\x01\x01", 3),
       "the request is not in DER (BER or a value written longer than needed)"},
      {"extensions present but empty", std::string("\xa0\x00", 2),
       "the request is not in DER (BER or a value written longer than needed)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const auto read = read_time_stamp_query(spliced(r.end));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, r.text);
  }
  // Here 30 43 becomes 30 81 43. Accepting a written-out FALSE must not excuse a second departure
  // from DER in the same request.
  std::string ber_and_false = spliced(std::string("\x01\x01\x00", 3));
  ber_and_false.insert(1, 1, '\x81');  // the outer length in long form besides
  EXPECT_FALSE(read_time_stamp_query(ber_and_false));
}

// Tests both sides of the limit. The 65-octet request is sound DER, so its refusal is BadRequest
// and not BadDataFormat.
TEST(ReadTimeStampQuery, BoundsTheNonceAt64Bytes) {
  // A nonce INTEGER of n content octets, spliced into a request without one.
  const auto with_nonce = [](std::size_t n) {
    // Without a nonce or certReq the request ends at the imprint, so an INTEGER added at the end
    // lands where the nonce belongs.
    const std::string plain = request({.nonce = std::nullopt, .cert_req = false});
    std::string nonce = "\x02";
    nonce += static_cast<char>(n);
    // The octet 0x11 is neither zero nor has its top bit set, so n of them are a positive INTEGER
    // in its shortest form. Leading zeros would be refused for their encoding before the length
    // mattered.
    nonce += std::string(n, '\x11');
    // With 54 bytes of version and imprint, the 65-octet nonce and its two header bytes make 121,
    // still within the 127 a one-byte length can hold.
    std::string body = plain.substr(2) + nonce;  // the SEQUENCE's contents, short form
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  };
  ASSERT_TRUE(read_time_stamp_query(with_nonce(64)));
  EXPECT_EQ(read_time_stamp_query(with_nonce(64))->nonce, std::string(64, '\x11'));
  const auto refused = read_time_stamp_query(with_nonce(65));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().info, FailureInfo::BadRequest);
  EXPECT_EQ(refused.error().text, "the nonce is longer than 64 bytes");
}

TEST(MakeTimeStampQuery, WritesWhatOpensslTsQueryWrites) {
  // Every digest is paired with both certReq values, and the result is decoded by libcrypto, so a
  // mistake shared by the library's own writer and reader would still show.
  for (const auto algorithm : {DigestAlgorithm::Sha256, DigestAlgorithm::Sha384, DigestAlgorithm::Sha512}) {
    for (const bool cert_req : {true, false}) {
      SCOPED_TRACE(std::string(name_of(algorithm)) + (cert_req ? " with certReq" : ""));
      const std::string digest(digest_size(algorithm), '\x42');
      const auto der = make_time_stamp_query(algorithm, digest, cert_req);
      ASSERT_TRUE(der);
      // d2i_TS_REQ moves the pointer it is given past what it read, so it gets a copy and not the
      // string's own pointer.
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(der->size()));
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(TS_REQ_get_version(req), 1);
      const ASN1_OBJECT* object = nullptr;
      int parameter_type = 0;
      // The object and parameter type are borrowed from req, so they may be used only until
      // TS_REQ_free below.
      X509_ALGOR_get0(&object, &parameter_type, nullptr, TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(req)));
      const int nid = algorithm == DigestAlgorithm::Sha256   ? NID_sha256
                      : algorithm == DigestAlgorithm::Sha384 ? NID_sha384
                                                             : NID_sha512;
      EXPECT_EQ(OBJ_obj2nid(object), nid);
      // V_ASN1_NULL means the parameters are written as an explicit NULL; left-out parameters
      // would give V_ASN1_UNDEF.
      EXPECT_EQ(parameter_type, V_ASN1_NULL);
      const ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(message)),
                            static_cast<std::size_t>(ASN1_STRING_length(message))),
                digest);
      EXPECT_EQ(TS_REQ_get_policy_id(req), nullptr);
      EXPECT_EQ(TS_REQ_get_cert_req(req), cert_req ? 1 : 0);
      // This BIGNUM is a new copy, freed apart from req.
      BIGNUM* nonce = ASN1_INTEGER_to_BN(TS_REQ_get_nonce(req), nullptr);
      ASSERT_NE(nonce, nullptr);
      EXPECT_FALSE(BN_is_negative(nonce));
      // Only an upper bound, since a random value can start with zero bits.
      EXPECT_LE(BN_num_bits(nonce), 64);
      BN_free(nonce);
      TS_REQ_free(req);
      EXPECT_TRUE(read_time_stamp_query(*der));
    }
  }
}

// The query made is what reading its DER gives: a token made from either is the same.
TEST(MakeTimeStampQuery, IsWhatItsDerReads) {
  for (const auto algorithm : {DigestAlgorithm::Sha256, DigestAlgorithm::Sha384, DigestAlgorithm::Sha512}) {
    for (const bool cert_req : {true, false}) {
      // make_query returns the filled-in query together with its DER, so each field set directly
      // can be held against the one parsed from that DER.
      const auto made = make_query(algorithm, std::string(digest_size(algorithm), '\x80'), cert_req);
      ASSERT_TRUE(made);
      const auto read = read_time_stamp_query(made->der);
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(made->algorithm, read->algorithm);
      EXPECT_EQ(made->imprint, read->imprint);
      EXPECT_EQ(made->imprint_der, read->imprint_der);
      EXPECT_EQ(made->policy, read->policy);
      EXPECT_EQ(made->nonce, read->nonce);
      EXPECT_EQ(made->cert_req, read->cert_req);
      EXPECT_EQ(made->has_extensions, read->has_extensions);
    }
  }
}

TEST(MakeTimeStampQuery, DrawsAFreshNonceEachTime) {
  // Equal nonces collapse into one entry, and so would missing ones, as equal nullopts. Eight
  // entries therefore mean eight different values; for 64-bit random nonces a chance repeat among
  // the 28 pairs is negligible.
  std::set<std::optional<std::string>> nonces;
  for (int i = 0; i < 8; ++i) {
    const auto der = make_time_stamp_query(DigestAlgorithm::Sha256, std::string(32, '\0'));
    ASSERT_TRUE(der);
    nonces.insert(read_time_stamp_query(*der)->nonce);
  }
  EXPECT_EQ(nonces.size(), 8u);
}

// The accepted range is 0 to 2^160 - 1, in plain digits only: no sign, no leading zero and no
// empty text. The value 18446744073709551615 is 2^64 - 1, so serials must not be held in 64 bits.
TEST(TsaSerial, TakesDecimalUpTo160Bits) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"0", true},
      {"1", true},
      {"18446744073709551615", true},
      {"1461501637330902918203684832716283019655932542975", true},   // 2^160 - 1
      {"1461501637330902918203684832716283019655932542976", false},  // 2^160
      {"9999999999999999999999999999999999999999999999999", false},
      {"10000000000000000000000000000000000000000000000000", false},
      {"", false},
      {"01", false},
      {"-1", false},
      {"12a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto serial = TsaSerial::from_decimal(c.text);
    EXPECT_EQ(serial.has_value(), c.accepted);
    if (serial) {
      // The text comes back unchanged because refusing leading zeros leaves each number just one
      // accepted spelling.
      EXPECT_EQ(serial->decimal(), c.text);
    }
  }
  EXPECT_EQ(TsaSerial::from_uint64(18446744073709551615u).decimal(), "18446744073709551615");
}

TEST(TsaSerial, RandomSerialsHave127Bits) {
  std::set<std::string> seen;
  // The upper bound alone would also pass for a generator that gives short serials, so the widest
  // draw is tracked too. A 127-bit value is below 2^120 with chance 2^-7, and sixteen in a row
  // with chance 2^-112.
  int widest = 0;
  for (int i = 0; i < 16; ++i) {
    const auto serial = TsaSerial::random();
    ASSERT_TRUE(serial);
    BIGNUM* value = nullptr;
    // BN_dec2bn allocates the number when given a null pointer and returns the count of digits
    // read, 0 on failure.
    ASSERT_GT(BN_dec2bn(&value, serial->decimal().c_str()), 0);
    widest = std::max(widest, BN_num_bits(value));
    EXPECT_LE(BN_num_bits(value), 127);
    BN_free(value);
    seen.insert(serial->decimal());
  }
  EXPECT_EQ(seen.size(), 16u);
  // Sixteen draws all below 2^120 happen once in 2^112 runs.
  EXPECT_GT(widest, 120);
}

TEST(IsDottedOid, TakesOnlyCanonicalDottedText) {
  EXPECT_TRUE(is_dotted_oid(kDefaultTsaPolicy));
  EXPECT_TRUE(is_dotted_oid("1.2.3"));
  // Each text breaks one rule: empty, an empty arc, a leading zero, a name in place of numbers, a
  // trailing dot, a leading space, and a single arc where an OID needs two.
  for (const char* bad : {"", "1..2", "1.02", "sha256", "1.2.", " 1.2", "1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_dotted_oid(bad));
  }
}

}  // namespace
}  // namespace attest
