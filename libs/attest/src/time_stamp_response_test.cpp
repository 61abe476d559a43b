// Answers to time-stamp requests: granted tokens read back field by field
// with libcrypto and checked by OpenSSL's own TS_RESP_verify_response,
// configured here independently of the library's verifier; rejections with
// their failure bits; and that a serial is taken only for a granted request.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "attest/timestamps.h"
#include "tsa_test_support.h"

namespace attest {
namespace {

using namespace attest::testing;

// The base time kNow is in whole seconds; the 123 ms added make a lost or rounded fraction
// visible. In a token this reads 20261216120000.123Z.
constexpr std::int64_t kGenMs = kNow * 1000 + 123;

// Owns a decoded response and frees it at the end of the scope, also when a fatal assertion leaves
// the test early. The pointers from info() and token() belong to the response and die with it.
// Pass it by reference: a copy would free the same response twice.
struct Granted {
  TS_RESP* response = nullptr;
  ~Granted() { TS_RESP_free(response); }
  TS_TST_INFO* info() const { return TS_RESP_get_tst_info(response); }
  PKCS7* token() const { return TS_RESP_get_token(response); }
};

// Returns through a parameter because gtest's fatal assertions work only in functions returning
// void. A failure here leaves only this helper, not the calling test.
void read_response(const std::string& der, Granted& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  out.response = d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(out.response, nullptr);
  // d2i_TS_RESP leaves p after the last byte it read, so this shows that nothing follows the
  // response.
  ASSERT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
}

// Makes an issuer that gives a fixed serial and time and counts its calls. The lambda holds its
// own copy of the serial, so it can outlive the argument, but calls points to the caller's
// counter, which must live as long as the lambda.
TakeIssue issue(std::string serial, std::int64_t ms, int* calls = nullptr) {
  return [=]() -> std::expected<Issue, QueryFailure> {
    if (calls != nullptr) ++*calls;
    // The result is dereferenced unchecked, so the serial must be a text that from_decimal
    // accepts.
    return Issue{*TsaSerial::from_decimal(serial), ms};
  };
}

// OpenSSL's own check of a response against the request, at genTime.
bool openssl_verifies(const std::string& response_der, const std::string& request_der, X509* root,
                      X509* untrusted, std::int64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(request_der.data());
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(request_der.size()));
  // The first decoding moved p to the end of the request, so it is pointed at the response anew.
  p = reinterpret_cast<const unsigned char*>(response_der.data());
  TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(response_der.size()));
  // The context takes the policy, imprint and nonce to expect from the request, which is why a
  // request with another nonce makes the check fail.
  TS_VERIFY_CTX* ctx = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to root; the caller keeps theirs.
  X509_STORE_add_cert(store, root);
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), static_cast<time_t>(at));
  // From here the context owns the store, and TS_VERIFY_CTX_free releases it.
  TS_VERIFY_CTX_set_store(ctx, store);
  if (untrusted != nullptr) {
    STACK_OF(X509)* certs = sk_X509_new_null();
    // The context will free the stack and the certificates in it, so the extra reference keeps the
    // caller's certificate alive.
    X509_up_ref(untrusted);
    sk_X509_push(certs, untrusted);
    TS_VERIFY_CTX_set_certs(ctx, certs);
  }
  const bool ok = TS_RESP_verify_response(ctx, resp) == 1;
  // A failed check leaves errors in the thread's queue, where later calls in the same test could
  // mistake them for their own.
  ERR_clear_error();
  TS_VERIFY_CTX_free(ctx);
  TS_RESP_free(resp);
  TS_REQ_free(req);
  return ok;
}

// Copies by length, since ASN.1 strings may hold zero bytes.
std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The certHash of the first ESSCertIDv2 when its hash algorithm is the
// default, SHA-256 (DER leaves it out); empty otherwise. Walked by hand.
std::string ess_v2_sha256_hash(PKCS7_SIGNER_INFO* si) {
  ASN1_TYPE* attribute = PKCS7_get_signed_attribute(si, NID_id_smime_aa_signingCertificateV2);
  if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE) return {};
  const unsigned char* p = ASN1_STRING_get0_data(attribute->value.sequence);
  long length = ASN1_STRING_length(attribute->value.sequence);
  int tag = 0, cls = 0;
  for (int depth = 0; depth < 3; ++depth) {  // SigningCertificateV2, certs, ESSCertIDv2
    // ASN1_get_object moves p to the element's contents and sets length to their size, so each
    // pass steps into the first child of the SEQUENCE before. Bit 0x80 of its result marks a
    // header that cannot be read.
    if (ASN1_get_object(&p, &length, &tag, &cls, length) & 0x80 || tag != V_ASN1_SEQUENCE) return {};
  }
  // A hash algorithm that is written out would stand here as a SEQUENCE before the hash, so
  // finding an OCTET STRING at once means the default applies.
  if (ASN1_get_object(&p, &length, &tag, &cls, length) & 0x80 || tag != V_ASN1_OCTET_STRING) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
}

std::string sha256_of_certificate(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. The hash
  // covers the whole certificate, signature included, as certHash does.
  const int length = i2d_X509(cert, &der);
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

// Runs three keys, three imprint digests and both certReq values, 18 grants in all. Each response
// is decoded by libcrypto and compared field by field, then given to OpenSSL's check and to the
// library's verifier.
TEST(Answer, GrantsSignedTokensThatOpensslVerifies) {
  const struct {
    std::string key;
    // The digest the signature uses follows the key, not the request: a P-384 key signs with
    // SHA-384 even when the imprint is SHA-256.
    int signer_digest;
  } keys[] = {{"P-256", NID_sha256}, {"P-384", NID_sha384}, {"RSA-2048", NID_sha256}};
  const struct {
    int nid;
    std::size_t size;
  } imprints[] = {{NID_sha256, 32}, {NID_sha384, 48}, {NID_sha512, 64}};
  for (const auto& k : keys) {
    const Authority a = authority(k.key, {.cn = "TSA " + k.key});
    const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
    ASSERT_TRUE(identity) << identity.error().reason;
    for (const auto& imprint : imprints) {
      for (const bool cert_req : {true, false}) {
        SCOPED_TRACE(k.key + " " + OBJ_nid2sn(imprint.nid) + (cert_req ? " certReq" : ""));
        const std::string query =
            request({.digest_nid = imprint.nid, .imprint = std::string(imprint.size, 'd'), .cert_req = cert_req});
        int calls = 0;
        const auto answered = answer(*identity, query, TsaSettings{}, issue("4242", kGenMs, &calls));
        ASSERT_TRUE(answered) << answered.error().message;
        // A refusal is also a successful answer, with failure set, so having a value does not yet
        // mean that a token was granted.
        ASSERT_FALSE(answered->failure) << answered->failure->text;
        // One grant takes exactly one serial.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(answered->serial, "4242");
        EXPECT_EQ(answered->gen_time_unix_ms, kGenMs);

        Granted granted;
        read_response(answered->response, granted);
        // Needed although read_response asserts too: its failure returns only from the helper, and
        // a rejection decodes well but has no token info.
        ASSERT_NE(granted.info(), nullptr);
        TS_TST_INFO* info = granted.info();
        EXPECT_EQ(TS_TST_INFO_get_version(info), 1);
        EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_serial(info)), 4242);
        char policy[100];
        // The last argument, 1, asks for dotted numbers even when libcrypto knows a name for the
        // policy.
        OBJ_obj2txt(policy, sizeof policy, TS_TST_INFO_get_policy_id(info), 1);
        EXPECT_EQ(policy, kDefaultTsaPolicy);
        EXPECT_EQ(asn1_text(TS_TST_INFO_get_time(info)), "20261216120000.123Z");
        EXPECT_EQ(TS_TST_INFO_get_ordering(info), 0);
        const TS_ACCURACY* accuracy = TS_TST_INFO_get_accuracy(info);
        ASSERT_NE(accuracy, nullptr);
        // The default settings state an accuracy of one second. The millis are left out
        // altogether, which reads back as null and not as zero.
        EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_seconds(accuracy)), 1);
        EXPECT_EQ(TS_ACCURACY_get_millis(accuracy), nullptr);
        std::int64_t nonce = 0;
        ASSERT_EQ(ASN1_INTEGER_get_int64(&nonce, TS_TST_INFO_get_nonce(info)), 1);
        // The request's nonce must come back unchanged. This one has its top bit clear, so it fits
        // a signed 64-bit integer.
        EXPECT_EQ(nonce, 0x1234567890abcdefLL);
        const GENERAL_NAME* tsa = TS_TST_INFO_get_tsa(info);
        ASSERT_NE(tsa, nullptr);
        ASSERT_EQ(tsa->type, GEN_DIRNAME);
        // The token names its authority by the subject of the signing certificate.
        EXPECT_EQ(X509_NAME_cmp(tsa->d.directoryName, X509_get_subject_name(a.tsa.get())), 0);
        TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(info);
        EXPECT_EQ(asn1_text(TS_MSG_IMPRINT_get_msg(mi)), std::string(imprint.size, 'd'));

        PKCS7* token = granted.token();
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
        X509_ALGOR* digest = nullptr;
        PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &digest, nullptr);
        EXPECT_EQ(OBJ_obj2nid(digest->algorithm), k.signer_digest);
        // The older signingCertificate attribute is tied to SHA-1, so only the v2 attribute may
        // appear.
        EXPECT_EQ(PKCS7_get_signed_attribute(si, NID_id_smime_aa_signingCertificate), nullptr);
        EXPECT_EQ(ess_v2_sha256_hash(si), sha256_of_certificate(a.tsa.get()));
        // The certificate stack can be null when the token carries none. With certReq exactly one
        // is expected, the signer's own; the root is left for the verifier to supply.
        const int certs = token->d.sign->cert != nullptr ? sk_X509_num(token->d.sign->cert) : 0;
        EXPECT_EQ(certs, cert_req ? 1 : 0);
        unsigned char* token_der = nullptr;
        const int token_length = i2d_PKCS7(token, &token_der);
        // The separate token field must hold the same bytes as the token inside the response, so
        // that either can be stored or verified.
        EXPECT_EQ(answered->token, std::string(reinterpret_cast<const char*>(token_der), token_length));
        OPENSSL_free(token_der);

        // Without certReq the token carries no certificate, so the signer's is handed in
        // alongside; with it, null shows that the token is enough by itself.
        EXPECT_TRUE(openssl_verifies(answered->response, query, a.root.get(), cert_req ? nullptr : a.tsa.get(), kNow));
        // OpenSSL's check fails for another query's nonce: the check has teeth.
        EXPECT_FALSE(openssl_verifies(answered->response, request({.digest_nid = imprint.nid,
                                                                   .imprint = std::string(imprint.size, 'd'),
                                                                   .nonce = 7}),
                                      a.root.get(), a.tsa.get(), kNow));

        // The library's verifier gets the same help: the chain is supplied only when the token
        // lacks the certificate.
        const auto verified = verify_time_stamp(
            answered->response, {.roots_pem = a.root_pem(), .untrusted_pem = cert_req ? "" : a.chain_pem(),
                                 .query_der = query});
        ASSERT_TRUE(verified) << verified.error().reason;
        EXPECT_EQ(verified->serial, "4242");
        EXPECT_EQ(verified->gen_time, "2026-12-16T12:00:00.123Z");
        EXPECT_EQ(verified->tsa_name, identity->subject());
      }
    }
  }
}

// Each time is followed into the token's text and back to milliseconds. With 120 ms the token says
// .12Z, while the verifier's text keeps three digits, .120Z. One millisecond before kNow must
// borrow from the seconds and give 11:59:59.999.
TEST(Answer, CarriesTheGivenMillisecondsExactly) {
  const Authority a = authority();
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  // RFC 3161 drops trailing zeros of the fraction, and the fraction when zero.
  const struct {
    std::int64_t ms;
    std::string gen_time;
    std::string iso;
  } cases[] = {
      {kNow * 1000, "20261216120000Z", "2026-12-16T12:00:00Z"},
      {kNow * 1000 + 1, "20261216120000.001Z", "2026-12-16T12:00:00.001Z"},
      {kNow * 1000 + 120, "20261216120000.12Z", "2026-12-16T12:00:00.120Z"},
      {kNow * 1000 + 999, "20261216120000.999Z", "2026-12-16T12:00:00.999Z"},
      {kNow * 1000 - 1, "20261216115959.999Z", "2026-12-16T11:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gen_time);
    const auto answered = answer(*identity, request({}), TsaSettings{}, issue("1", c.ms));
    ASSERT_TRUE(answered && !answered->failure);
    Granted granted;
    read_response(answered->response, granted);
    EXPECT_EQ(asn1_text(TS_TST_INFO_get_time(granted.info())), c.gen_time);
    // This passes the bare token where other tests pass the whole response; the verifier takes
    // both. Building the request again works because request() with the same fields gives the same
    // nonce.
    const auto verified = verify_time_stamp(answered->token, {.roots_pem = a.root_pem(), .query_der = request({})});
    ASSERT_TRUE(verified) << verified.error().reason;
    EXPECT_EQ(verified->gen_time, c.iso);
    EXPECT_EQ(verified->gen_time_unix_ms, c.ms);
  }
}

TEST(Answer, FollowsTheSettings) {
  const Authority a = authority();
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  // Zero seconds with 250 ms tests that a zero part is left out of the accuracy and not written as
  // 0.
  const TsaSettings settings{.policy = "1.3.6.1.4.1.99999.7", .accuracy_seconds = 0, .accuracy_millis = 250};
  const std::string query = request({.policy = "1.3.6.1.4.1.99999.7"});
  // The serial is 2^160 - 1, the largest accepted, so it has to pass through the token and the
  // verifier as a big number.
  const auto answered = answer(*identity, query, settings, issue("1461501637330902918203684832716283019655932542975", kGenMs));
  ASSERT_TRUE(answered && !answered->failure);
  Granted granted;
  read_response(answered->response, granted);
  const TS_ACCURACY* accuracy = TS_TST_INFO_get_accuracy(granted.info());
  ASSERT_NE(accuracy, nullptr);
  EXPECT_EQ(TS_ACCURACY_get_seconds(accuracy), nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_millis(accuracy)), 250);
  const auto verified = verify_time_stamp(answered->response, {.roots_pem = a.root_pem(), .query_der = query});
  ASSERT_TRUE(verified) << verified.error().reason;
  EXPECT_EQ(verified->policy, "1.3.6.1.4.1.99999.7");
  EXPECT_EQ(verified->serial, "1461501637330902918203684832716283019655932542975");

  // No accuracy at all.
  const auto without = answer(*identity, request({}), {.accuracy_seconds = 0}, issue("2", kGenMs));
  ASSERT_TRUE(without && !without->failure);
  Granted plain;
  read_response(without->response, plain);
  // With both parts zero the whole accuracy field is absent, not present and empty.
  EXPECT_EQ(TS_TST_INFO_get_accuracy(plain.info()), nullptr);

  // Settings that cannot be used are errors, not answers.
  EXPECT_FALSE(answer(*identity, request({}), {.policy = "not an oid"}, issue("3", kGenMs)));
  // RFC 3161 allows at most 999 in the millis, so 1000 is the first value over. The writer turns
  // such settings down before the issuer is called.
  EXPECT_FALSE(answer(*identity, request({}), {.accuracy_millis = 1000}, issue("3", kGenMs)));
}

// Returns the failure when exactly one bit is set and it is a known one. No bits, an unknown bit
// or several give nullopt: with bits 0 and 2 both set, set is 2 and the result is empty.
std::optional<FailureInfo> only_failure_bit(const TS_RESP* response) {
  const ASN1_BIT_STRING* bits = TS_STATUS_INFO_get0_failure_info(TS_RESP_get_status_info(const_cast<TS_RESP*>(response)));
  std::optional<FailureInfo> found;
  // The bit numbers are written out here and not taken from libcrypto's constants, so the mapping
  // in the responder is checked against a second source.
  const std::pair<FailureInfo, int> known[] = {
      {FailureInfo::BadAlg, 0},           {FailureInfo::BadRequest, 2},
      {FailureInfo::BadDataFormat, 5},    {FailureInfo::TimeNotAvailable, 14},
      {FailureInfo::UnacceptedPolicy, 15}, {FailureInfo::UnacceptedExtension, 16},
      {FailureInfo::AddInfoNotAvailable, 17}, {FailureInfo::SystemFailure, 25}};
  int set = 0;
  for (int bit = 0; bit < 32; ++bit) {
    // A bit past the end of the string reads as 0, so short bit strings need no length check.
    if (bits == nullptr || ASN1_BIT_STRING_get_bit(bits, bit) == 0) continue;
    ++set;
    for (const auto& [info, number] : known) {
      if (number == bit) found = info;
    }
  }
  return set == 1 ? found : std::nullopt;
}

// Checks the whole shape of a rejection: the status, one failure bit, one text and no token.
void expect_rejection(const std::string& der, FailureInfo info, const std::string& text) {
  Granted refused;
  read_response(der, refused);
  const TS_STATUS_INFO* status = TS_RESP_get_status_info(refused.response);
  EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status)), 2);  // rejection
  EXPECT_EQ(only_failure_bit(refused.response), info);
  const auto* texts = TS_STATUS_INFO_get0_text(status);
  ASSERT_NE(texts, nullptr);
  // Exactly one text, so nothing libcrypto might add by itself goes unnoticed.
  ASSERT_EQ(sk_ASN1_UTF8STRING_num(texts), 1);
  EXPECT_EQ(asn1_text(sk_ASN1_UTF8STRING_value(texts, 0)), text);
  EXPECT_EQ(refused.token(), nullptr);
}

// These requests fail either in read_time_stamp_query or in TsaIdentity::check, and both come
// before take_issue, so a bad request uses up no serial. The counter staying at 0 proves it for
// each case.
TEST(Answer, RefusesWithoutTakingASerial) {
  const Authority a = authority();
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  const std::string good = request({});
  const struct {
    std::string name;
    std::string der;
    FailureInfo info;
  } cases[] = {
      {"SHA-1 imprint", request({.digest_nid = NID_sha1, .imprint = std::string(20, 'a')}), FailureInfo::BadAlg},
      {"MD5 imprint", request({.digest_nid = NID_md5, .imprint = std::string(16, 'a')}), FailureInfo::BadAlg},
      {"another policy", request({.policy = "1.2.3.4"}), FailureInfo::UnacceptedPolicy},
      {"an extension", request({.extension = true}), FailureInfo::UnacceptedExtension},
      {"garbage", "\x30\x03garbage", FailureInfo::BadDataFormat},
      {"truncated", good.substr(0, good.size() - 3), FailureInfo::BadDataFormat},
      {"trailing bytes", good + "xx", FailureInfo::BadDataFormat},
      {"short imprint", request({.imprint = std::string(31, 'a')}), FailureInfo::BadDataFormat},
      {"version 3", request({.version = 3}), FailureInfo::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto answered = answer(*identity, c.der, TsaSettings{}, issue("9", kGenMs, &calls));
    // A refused request is still answered: the error side is kept for failures to make any
    // response.
    ASSERT_TRUE(answered) << answered.error().message;
    ASSERT_TRUE(answered->failure);
    EXPECT_EQ(answered->failure->info, c.info);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(answered->token.empty());
    // The text inside the encoded response and the one in failure must agree, since a caller may
    // log one and send the other.
    expect_rejection(answered->response, c.info, answered->failure->text);
    // The library's verifier names what the response is.
    const auto verified = verify_time_stamp(answered->response, {.roots_pem = a.root_pem(), .query_der = good});
    // The verifier is given the good request, which most of these responses do not answer. It must
    // still report NotGranted, because a rejection has no token to compare with a request.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().fault, VerifyFault::NotGranted);
    EXPECT_EQ(verified.error().reason,
              "the response is not granted: its status is rejection (\"" + answered->failure->text + "\")");
  }
}

TEST(Answer, PassesOnTheIssuersRefusal) {
  const Authority a = authority();
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  // An issuer can refuse as well, for instance when it has no usable time. Its failure bit and
  // text must reach the client unchanged, in the same form as the library's own refusals.
  const TakeIssue no_time = []() -> std::expected<Issue, QueryFailure> {
    return std::unexpected(QueryFailure{FailureInfo::TimeNotAvailable, "the clock is behind the last token"});
  };
  const auto answered = answer(*identity, request({}), TsaSettings{}, no_time);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->failure);
  EXPECT_EQ(answered->failure->info, FailureInfo::TimeNotAvailable);
  expect_rejection(answered->response, FailureInfo::TimeNotAvailable, "the clock is behind the last token");
}

TEST(Answer, RefusesATimeBefore1970) {
  const Authority a = authority();
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  // One millisecond before the epoch is the nearest refused time. The range is checked before the
  // certificates, so the answer is TimeNotAvailable and not a complaint about the chain.
  const auto answered = answer(*identity, request({}), TsaSettings{}, issue("5", -1));
  ASSERT_TRUE(answered);
  ASSERT_TRUE(answered->failure);
  expect_rejection(answered->response, FailureInfo::TimeNotAvailable,
                   "the time is before 1970 or past the last one this build can stamp");
}

// A bridge or server outlives its certificate: past its end (or before its
// start, the clock set back) nothing is granted.
TEST(Answer, RefusesWhileTheChainIsNotValid) {
  // The certificate is valid for one day on each side of kNow, so loading the identity at kNow
  // succeeds and only the times issued later fall outside.
  const Authority a = authority("P-256", {.cn = "Short TSA", .not_before = kNow - kDay, .not_after = kNow + kDay});
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  // One second past each end. Validity is compared in whole seconds, so a few milliseconds over
  // the end would not be refused.
  for (const std::int64_t ms : {(kNow + kDay + 1) * 1000, (kNow - kDay - 1) * 1000}) {
    SCOPED_TRACE(ms);
    const auto answered = answer(*identity, request({}), TsaSettings{}, issue("6", ms));
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answered->failure);
    expect_rejection(answered->response, FailureInfo::SystemFailure,
                     "the authority's certificate chain is not valid at this time");
  }
  // The last second is still inside: notAfter is inclusive, and chain_valid_at accepts a time
  // equal to it.
  const auto inside = answer(*identity, request({}), TsaSettings{}, issue("7", (kNow + kDay) * 1000));
  ASSERT_TRUE(inside);
  EXPECT_FALSE(inside->failure);
}

// A caller can call check first and take a serial only if it returns nothing, then call grant with
// that serial. This must give the same results as answer, which does both with an issuer.
TEST(Answer, CheckAndGrantSplitTheSameWork) {
  const Authority a = authority();
  const auto identity = TsaIdentity::load(a.key_pem(), a.chain_pem(), kNow);
  ASSERT_TRUE(identity);
  const auto other_policy = read_time_stamp_query(request({.policy = "1.2.3.4"}));
  ASSERT_TRUE(other_policy);
  const auto refusal = identity->check(*other_policy, TsaSettings{});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->info, FailureInfo::UnacceptedPolicy);
  EXPECT_EQ(refusal->text, "the request asks for policy 1.2.3.4; this authority stamps under " +
                               std::string(kDefaultTsaPolicy));
  const auto extension = read_time_stamp_query(request({.extension = true}));
  ASSERT_TRUE(extension);
  EXPECT_EQ(identity->check(*extension, TsaSettings{})->info, FailureInfo::UnacceptedExtension);

  const auto query = read_time_stamp_query(request({}));
  ASSERT_TRUE(query);
  // An empty result means there is no objection and the query can be granted.
  EXPECT_FALSE(identity->check(*query, TsaSettings{}));
  // grant wraps the given serial and time in an issuer and runs the same steps as answer, check
  // included.
  const auto granted = identity->grant(*query, TsaSerial::from_uint64(77), kGenMs, TsaSettings{});
  ASSERT_TRUE(granted && !granted->failure);
  EXPECT_EQ(granted->serial, "77");
  EXPECT_TRUE(verify_time_stamp(granted->token, {.roots_pem = a.root_pem(), .query_der = query->der}));
  // Granting what check refuses still gets libcrypto's refusal.
  const auto refused = identity->grant(*other_policy, TsaSerial::from_uint64(78), kGenMs, TsaSettings{});
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->failure);
  // The second check inside grant catches a caller who skipped the first, and the result is a
  // proper rejection, not a token under the wrong policy.
  EXPECT_EQ(refused->failure->info, FailureInfo::UnacceptedPolicy);
}

TEST(Rejection, SetsOneFailureBitAndTheText) {
  // Covers each entry of the responder's table. A failure missing there would fall back to the
  // system failure bit, and only_failure_bit would then report the wrong one.
  for (const auto info : {FailureInfo::BadAlg, FailureInfo::BadRequest, FailureInfo::BadDataFormat,
                          FailureInfo::TimeNotAvailable, FailureInfo::UnacceptedPolicy,
                          FailureInfo::UnacceptedExtension, FailureInfo::AddInfoNotAvailable,
                          FailureInfo::SystemFailure}) {
    SCOPED_TRACE(std::string(name_of(info)));
    // The text differs for each failure, so one left over from an earlier rejection would be
    // noticed.
    const std::string text = "refused for " + std::string(name_of(info));
    const auto der = rejection(info, text);
    ASSERT_TRUE(der) << der.error().message;
    expect_rejection(*der, info, text);
  }
}

}  // namespace
}  // namespace attest
