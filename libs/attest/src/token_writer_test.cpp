// The token writer against libcrypto's own responder (TS_RESP_CTX, set up
// here as `openssl ts -reply` would be for the same settings): the same
// bytes but for the signing time and the signature, over keys, imprints,
// nonces, certificates asked for or not, accuracies, policies and serials;
// and the DER helpers it is built from.
#include <gtest/gtest.h>

#include <limits>

#include "attest/timestamps.h"
#include "der_writer.h"
#include "tsa_test_support.h"

namespace attest {
namespace {

using namespace attest::testing;

struct Oracle {
  std::string serial;
  std::int64_t ms;
};

ASN1_INTEGER* oracle_serial(TS_RESP_CTX*, void* data) {
  BIGNUM* value = nullptr;
  BN_dec2bn(&value, static_cast<Oracle*>(data)->serial.c_str());
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(value, nullptr);
  BN_free(value);
  return serial;
}

int oracle_time(TS_RESP_CTX*, void* data, long* seconds, long* micros) {
  const auto ms = static_cast<Oracle*>(data)->ms;
  *seconds = static_cast<long>(ms / 1000);
  *micros = static_cast<long>(ms % 1000) * 1000;
  return 1;
}

// libcrypto's responder answering the query with the identity's key and chain.
std::string responder_answer(const Authority& a, STACK_OF(X509) * intermediates, const EVP_MD* signer_digest,
                             const std::string& query, const TsaSettings& settings, Oracle& oracle) {
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  ASN1_OBJECT* policy = OBJ_txt2obj(settings.policy.c_str(), 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  ASN1_OBJECT_free(policy);
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()}) TS_RESP_CTX_add_md(ctx, md);
  TS_RESP_CTX_set_signer_cert(ctx, a.tsa.get());
  TS_RESP_CTX_set_signer_key(ctx, a.tsa_key.get());
  TS_RESP_CTX_set_signer_digest(ctx, signer_digest);
  TS_RESP_CTX_set_ess_cert_id_digest(ctx, EVP_sha256());
  if (intermediates != nullptr) TS_RESP_CTX_set_certs(ctx, intermediates);
  TS_RESP_CTX_set_clock_precision_digits(ctx, 3);
  if (settings.accuracy_seconds != 0 || settings.accuracy_millis != 0) {
    TS_RESP_CTX_set_accuracy(ctx, static_cast<int>(settings.accuracy_seconds),
                             static_cast<int>(settings.accuracy_millis), 0);
  }
  TS_RESP_CTX_add_flags(ctx, TS_TSA_NAME);
  TS_RESP_CTX_set_serial_cb(ctx, oracle_serial, &oracle);
  TS_RESP_CTX_set_time_cb(ctx, oracle_time, &oracle);
  BIO* in = BIO_new_mem_buf(query.data(), static_cast<int>(query.size()));
  TS_RESP* response = TS_RESP_create_response(ctx, in);
  BIO_free(in);
  TS_RESP_CTX_free(ctx);
  if (response == nullptr) return {};
  unsigned char* der = nullptr;
  const int length = i2d_TS_RESP(response, &der);
  TS_RESP_free(response);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

struct Normalised {
  std::string der;           // the response without the signing time and with an empty signature
  std::string signing_time;  // the attribute's value as text
};

// The signing time and the signature are all that may differ: drop the one,
// empty the other, encode again.
Normalised normalised(const std::string& response_der) {
  Normalised out;
  const auto* p = reinterpret_cast<const unsigned char*>(response_der.data());
  TS_RESP* response = d2i_TS_RESP(nullptr, &p, static_cast<long>(response_der.size()));
  if (response == nullptr || p != reinterpret_cast<const unsigned char*>(response_der.data()) + response_der.size()) {
    ADD_FAILURE() << "not a TimeStampResp";
    TS_RESP_free(response);
    return out;
  }
  PKCS7* token = TS_RESP_get_token(response);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(si);
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != NID_pkcs9_signingTime) continue;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    out.signing_time = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.asn1_string)),
                                   static_cast<std::size_t>(ASN1_STRING_length(value->value.asn1_string)));
    X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_delete(attributes, i));
    break;
  }
  ASN1_STRING_set(si->enc_digest, "", 0);
  unsigned char* der = nullptr;
  const int length = i2d_TS_RESP(response, &der);
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  TS_RESP_free(response);
  return out;
}

std::string asn1_text_of_gen_time(const std::string& token_der) {
  const std::string tst = tst_info_of(token_der);
  const auto* p = reinterpret_cast<const unsigned char*>(tst.data());
  TS_TST_INFO* info = d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(tst.size()));
  if (info == nullptr) return {};
  const ASN1_GENERALIZEDTIME* time = TS_TST_INFO_get_time(info);
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                   static_cast<std::size_t>(ASN1_STRING_length(time)));
  TS_TST_INFO_free(info);
  return text;
}

TEST(TokenWriter, WritesWhatLibcryptosResponderWrites) {
  const struct {
    std::string key;
    const EVP_MD* digest;
  } keys[] = {{"P-256", EVP_sha256()}, {"P-384", EVP_sha384()}, {"RSA-2048", EVP_sha256()}};
  const struct {
    std::string name;
    RequestFields request;
    TsaSettings settings;
    std::string serial;
    std::int64_t ms;
  } cases[] = {
      {"defaults", {}, {}, "1", kNow * 1000 + 123},
      {"no nonce, no certificates", {.nonce = std::nullopt, .cert_req = false}, {}, "127", kNow * 1000},
      {"SHA-512 imprint, absent parameters",
       {.digest_nid = NID_sha512, .imprint = std::string(64, '\xff'), .null_parameters = false},
       {},
       "128",
       kNow * 1000 + 10},
      {"negative-looking nonce, milliseconds only",
       {.nonce = -1},
       {.accuracy_seconds = 0, .accuracy_millis = 250},
       "9223372036854775808",
       kNow * 1000 + 999},
      {"seconds and milliseconds, the policy asked for",
       {.policy = "1.3.6.1.4.1.99999.7"},
       {.policy = "1.3.6.1.4.1.99999.7", .accuracy_seconds = 3, .accuracy_millis = 5},
       "1461501637330902918203684832716283019655932542975",
       kNow * 1000 + 500},
      {"no accuracy, after 2049", {}, {.accuracy_seconds = 0}, "42", 2524608000000 + 1},
  };
  for (const auto& k : keys) {
    // Valid past 2050, as the tokens are; a second CA certificate carried
    // beside the authority's, so that a chain is.
    constexpr std::int64_t kYears50 = 50 * 365 * kDay;
    const Authority a = authority(k.key, {.cn = "TSA " + k.key, .not_after = kNow + kYears50});
    const Cert carried = certificate({.cn = "Carried CA", .not_after = kNow + kYears50, .ca = true},
                                     key("P-256", 1).get(), a.root.get(), a.root_key.get());
    const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem() + cert_pem(carried.get()), kNow);
    ASSERT_TRUE(identity) << identity.error().reason;
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    X509_up_ref(carried.get());
    sk_X509_push(intermediates, carried.get());
    for (const auto& c : cases) {
      SCOPED_TRACE(k.key + ": " + c.name);
      const std::string query = request(c.request);
      const auto ours = identity->grant(*read_time_stamp_query(query), *TsaSerial::from_decimal(c.serial), c.ms,
                                        c.settings);
      ASSERT_TRUE(ours) << ours.error().message;
      ASSERT_FALSE(ours->failure);
      // libcrypto's responder keeps seconds in a long, 32 bits on Windows:
      // there it cannot stamp past 2038, and the writer is compared with it
      // only up to then.
      const Normalised mine = normalised(ours->response);
      if (c.ms / 1000 <= std::numeric_limits<long>::max()) {
        Oracle oracle{c.serial, c.ms};
        const std::string theirs = responder_answer(a, intermediates, k.digest, query, c.settings, oracle);
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(mine.der, normalised(theirs).der);
      }
      // The signing time is the token's time, to the second.
      const std::string gen_time = asn1_text_of_gen_time(ours->token);
      EXPECT_EQ(mine.signing_time, c.ms < 2524608000000 ? gen_time.substr(2, 12) + "Z" : gen_time.substr(0, 14) + "Z");
      // What it wrote is DER: libcrypto's reader encodes it back the same.
      const auto* p = reinterpret_cast<const unsigned char*>(ours->response.data());
      TS_RESP* read = d2i_TS_RESP(nullptr, &p, static_cast<long>(ours->response.size()));
      ASSERT_NE(read, nullptr);
      unsigned char* again = nullptr;
      const int length = i2d_TS_RESP(read, &again);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(again), static_cast<std::size_t>(length)), ours->response);
      OPENSSL_free(again);
      TS_RESP_free(read);
      // The response ends with the token.
      EXPECT_EQ(ours->response.substr(ours->response.size() - ours->token.size()), ours->token);
      // And the signature is good: the library's verifier checks it, with
      // the chain carried or given (at genTime: the certificate must be valid then).
      if (c.ms >= 2524608000000) continue;
      const auto verified = verify_time_stamp(
          ours->response, {.roots_pem = a.root_pem(), .untrusted_pem = c.request.cert_req ? "" : a.chain_pem(),
                           .query_der = query});
      EXPECT_TRUE(verified) << verified.error().reason;
    }
    sk_X509_pop_free(intermediates, X509_free);
  }
}

TEST(DerWriter, EncodesLengthsIntegersAndOrderedSets) {
  const struct {
    std::size_t length;
    std::string header;
  } lengths[] = {{0, std::string("\x04\x00", 2)},
                 {127, "\x04\x7f"},
                 {128, "\x04\x81\x80"},
                 {255, "\x04\x81\xff"},
                 {256, std::string("\x04\x82\x01\x00", 4)},
                 {65536, std::string("\x04\x83\x01\x00\x00", 5)}};
  for (const auto& l : lengths) {
    std::string out;
    der::append_header(out, der::kOctetString, l.length);
    EXPECT_EQ(out, std::string(l.header.data(), l.header.size())) << l.length;
  }
  const struct {
    std::string digits;
    std::string content;
  } integers[] = {{"0", std::string(1, '\0')},
                  {"127", "\x7f"},
                  {"128", std::string("\x00\x80", 2)},
                  {"256", std::string("\x01\x00", 2)},
                  {"9223372036854775808", std::string("\x00\x80\x00\x00\x00\x00\x00\x00\x00", 9)},
                  {"1461501637330902918203684832716283019655932542975", std::string(1, '\0') + std::string(20, '\xff')}};
  for (const auto& i : integers) {
    EXPECT_EQ(der::decimal_content(i.digits), i.content) << i.digits;
    // The same number from a machine word, where it fits.
    if (i.digits.size() < 20) {
      EXPECT_EQ(der::unsigned_content(std::stoull(i.digits)), i.content) << i.digits;
    }
  }
  // Octets compared unsigned; a shorter element first when it is a prefix.
  EXPECT_EQ(der::set_of_content({"\x81", "\x30\x05", "\x30", "\x02\x01\x01"}),
            std::string("\x02\x01\x01\x30\x30\x05\x81"));
}

}  // namespace
}  // namespace attest
