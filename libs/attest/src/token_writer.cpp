// The token writer (see token_writer.h): fixed parts from libcrypto's
// encoders, per-token parts with der_writer.
#include "token_writer.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

#include "der_writer.h"
#include "tsa_internal.h"

namespace attest {

// Builds a granted time-stamp response by joining DER pieces, many of them encoded ahead of time.
// make() encodes what depends on the identity into Parts, use() adds the policy and accuracy, and
// grant() wraps these around the values of one token. Inside grant() the data flows one way: the
// TSTInfo is digested into the messageDigest attribute, the sorted attributes are digested and
// signed, and the results are nested outwards into SignedData, ContentInfo and the response. use()
// must have accepted a policy before grant() is called, since both work on the same Parts.
struct TokenWriter::Parts {
  std::string signed_data_oid;      // OBJECT pkcs7-signedData
  std::string tst_info_oid;         // OBJECT id-smime-ct-TSTInfo
  std::string digest_algorithm;     // AlgorithmIdentifier of the signer's digest
  std::string signature_algorithm;  // ... of its signature, as libcrypto names it for the key
  std::string issuer_and_serial;    // the signer's IssuerAndSerialNumber
  std::string certificates;         // the certificates' DER, signer's first
  std::string content_type;         // Attribute contentType = id-smime-ct-TSTInfo
  std::string signing_certificate;  // Attribute signingCertificateV2 (SHA-256)
  std::string signing_time_oid;     // OBJECT signingTime
  std::string message_digest_oid;   // OBJECT messageDigest
  std::string tsa;                  // [0] { [4] Name }: the certificate's subject
  DigestAlgorithm digest = DigestAlgorithm::Sha256;
  // RSA signing needs this, because the PKCS#1 v1.5 block names the digest algorithm; the ECDSA
  // call takes no such name.
  int digest_nid = NID_sha256;
  // The signing key, one of them set; owned by the identity.
  const EC_KEY* ec = nullptr;
  const RSA* rsa = nullptr;
  // The policy of the settings last used, as text and encoded.
  std::string policy_text;
  // Empty means that no policy is in force, which grant() tests for.
  std::string policy;
  std::string accuracy;  // Accuracy, or nothing when it states none

  // ECDSA's DER signature, or RSA's PKCS#1 v1.5 one, of the digest.
  std::expected<std::string, CryptoError> sign(const std::string& digest) const {
    const auto* bytes = bytes_of(digest);
    const int size = static_cast<int>(digest.size());
    unsigned int length = 0;
    if (ec != nullptr) {
      // ECDSA_size is an upper bound: the two integers in the DER signature vary in length with
      // their values, so the buffer starts at the maximum.
      std::string signature(static_cast<std::size_t>(ECDSA_size(ec)), '\0');
      if (ECDSA_sign(0, bytes, size, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     const_cast<EC_KEY*>(ec)) != 1) {
        return std::unexpected(crypto_failure("signing the time-stamp token"));
      }
      // Cuts off the unused tail, which would otherwise end up inside the signature's OCTET
      // STRING.
      signature.resize(length);
      return signature;
    }
    std::string signature(static_cast<std::size_t>(RSA_size(rsa)), '\0');
    if (RSA_sign(digest_nid, bytes, static_cast<unsigned int>(size), reinterpret_cast<unsigned char*>(signature.data()),
                 &length, const_cast<RSA*>(rsa)) != 1) {
      return std::unexpected(crypto_failure("signing the time-stamp token"));
    }
    signature.resize(length);
    return signature;
  }
};

namespace {

std::string object_der(int nid) { return der_of(OBJ_nid2obj(nid), i2d_ASN1_OBJECT); }

std::string digest_of(DigestAlgorithm algorithm, std::string_view bytes) {
  DocumentHasher hasher(algorithm);
  hasher.update(bytes);
  return hasher.finish();
}

// Month and day count from 1, and millis is 0 to 999. The unsigned fields rely on a time that is
// not negative.
struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, millis;
};

// The UTC calendar of a time since 1970 (H. Hinnant's days-to-civil).
Civil civil_of(std::int64_t unix_ms) {
  // Division and remainder truncate toward zero, so a time before 1970 would give wrong parts;
  // grant() refuses such times first.
  const std::int64_t seconds = unix_ms / 1000;
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  // Moves the day count's origin to 1 March of year 0. Years that start in March have the leap day
  // as their last day, which keeps the month arithmetic below regular.
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, after which the Gregorian calendar repeats.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 2050-01-01, days is 29220 and z is 748688,
  // so era is 5, doe is 18203 and yoe is (18203 - 12) / 365 = 49.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0; five months from March span 153 days. Continuing the example,
  // doy is 306 and mp is 1532 / 153 = 10, which gives day 1 and month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, hence the added one: 49 + 2000 + 1
  // = 2050.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(of_day / 3600),
          static_cast<unsigned>(of_day % 3600 / 60),
          static_cast<unsigned>(of_day % 60),
          static_cast<unsigned>(unix_ms % 1000)};
}

// genTime as the responder writes it to the millisecond: the fraction's
// trailing zeros dropped, and the fraction with them when it is zero.
std::string generalized_time(const Civil& t) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%04lld%02u%02u%02u%02u%02u", static_cast<long long>(t.year), t.month,
                             t.day, t.hour, t.minute, t.second);
  // DER allows no trailing zeros in the fraction: 120 ms becomes ".12", while 5 ms stays ".005".
  // The test for zero also keeps the loop from running past the point into the seconds, as a
  // nonzero fraction has a digit to stop at.
  if (t.millis != 0) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%03u", t.millis);
    while (text[length - 1] == '0') --length;
  }
  // Overwrites the terminating NUL or the first dropped zero; the explicit length below makes a
  // terminator unnecessary.
  text[length++] = 'Z';
  return der::tlv(der::kGeneralizedTime, std::string_view(text, static_cast<std::size_t>(length)));
}

// signingTime: UTCTime for the years 1950 to 2049, GeneralizedTime after
// (RFC 5652 11.3), to the second.
std::string signing_time(const Civil& t) {
  char text[32];
  // Two digits suffice here, 1970 as "70" and 2049 as "49"; the lower bound comes from the check
  // in grant().
  if (t.year < 2050) {
    const int length = std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ",
                                     static_cast<unsigned>(t.year % 100), t.month, t.day, t.hour, t.minute, t.second);
    return der::tlv(der::kUtcTime, std::string_view(text, static_cast<std::size_t>(length)));
  }
  const int length = std::snprintf(text, sizeof text, "%04lld%02u%02u%02u%02u%02uZ", static_cast<long long>(t.year),
                                   t.month, t.day, t.hour, t.minute, t.second);
  return der::tlv(der::kGeneralizedTime, std::string_view(text, static_cast<std::size_t>(length)));
}

// The SET OF holds a single value, so it needs no sorting.
std::string attribute(const std::string& oid, const std::string& value) {
  std::string content = oid;
  der::append(content, der::kSet, value);
  return der::tlv(der::kSequence, content);
}

std::string accuracy(const TsaSettings& settings) {
  // The field is optional, and appending an empty string to the TSTInfo leaves it out.
  if (settings.accuracy_seconds == 0 && settings.accuracy_millis == 0) return {};
  std::string content;
  if (settings.accuracy_seconds != 0) der::append(content, der::kInteger, der::unsigned_content(settings.accuracy_seconds));
  // Seconds and milliseconds are told apart by tag, so either can stand alone. For 3 s and 5 ms
  // the result is 30 06 02 01 03 80 01 05.
  if (settings.accuracy_millis != 0) {
    der::append(content, der::context_primitive(0), der::unsigned_content(settings.accuracy_millis));
  }
  return der::tlv(der::kSequence, content);
}

}  // namespace

TokenWriter::TokenWriter(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Parts to
// delete it.
TokenWriter::TokenWriter(TokenWriter&&) noexcept = default;
TokenWriter& TokenWriter::operator=(TokenWriter&&) noexcept = default;
TokenWriter::~TokenWriter() = default;

// The writer borrows the identity's key, so the identity must outlive it.
std::expected<TokenWriter, CryptoError> TokenWriter::make(const TsaIdentity::State& identity) {
  prepare_libcrypto();
  auto parts = std::make_unique<Parts>();
  X509* certificate = identity.certificate.get();
  EVP_PKEY* key = identity.key.key.get();
  const EVP_MD* md = identity.key.digest;
  const auto digest = algorithm_of(EVP_MD_get_type(md));
  if (!digest) return std::unexpected(CryptoError{"the time-stamping key's digest is not SHA-2"});
  parts->digest = *digest;
  parts->digest_nid = EVP_MD_get_type(md);

  // The signer's identifiers and algorithms exactly as libcrypto's PKCS#7
  // signer sets them for this key.
  Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> signer_info(PKCS7_SIGNER_INFO_new());
  if (!signer_info) throw std::bad_alloc();
  if (PKCS7_SIGNER_INFO_set(signer_info.get(), certificate, key, md) != 1) {
    return std::unexpected(crypto_failure("setting up the token's signer"));
  }
  parts->issuer_and_serial = der_of(signer_info->issuer_and_serial, i2d_PKCS7_ISSUER_AND_SERIAL);
  parts->digest_algorithm = der_of(signer_info->digest_alg, i2d_X509_ALGOR);
  parts->signature_algorithm = der_of(signer_info->digest_enc_alg, i2d_X509_ALGOR);

  // Joined without an outer tag; grant() adds the [0] when the certificates are asked for.
  parts->certificates = der_of(certificate, i2d_X509);
  for (int i = 0; i < sk_X509_num(identity.intermediates.get()); ++i) {
    parts->certificates += der_of(sk_X509_value(identity.intermediates.get(), i), i2d_X509);
  }

  parts->signed_data_oid = object_der(NID_pkcs7_signed);
  parts->tst_info_oid = object_der(NID_id_smime_ct_TSTInfo);
  parts->signing_time_oid = object_der(NID_pkcs9_signingTime);
  parts->message_digest_oid = object_der(NID_pkcs9_messageDigest);
  // Needs tst_info_oid, so it comes after that is encoded.
  parts->content_type = attribute(object_der(NID_pkcs9_contentType), parts->tst_info_oid);

  // Puts a hash of the signer's certificate among the signed attributes, which ties the signature
  // to that certificate and not just to its key.
  Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> ess(
      OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), certificate, nullptr, 0));
  if (!ess) return std::unexpected(crypto_failure("making the signingCertificateV2 attribute"));
  parts->signing_certificate =
      attribute(object_der(NID_id_smime_aa_signingCertificateV2), der_of(ess.get(), i2d_ESS_SIGNING_CERT_V2));

  // Both tags are constructed wrappers around a complete element: Name and GeneralName are CHOICE
  // types, whose own tag cannot be replaced.
  std::string name = der::tlv(der::context_constructed(4), der_of(X509_get_subject_name(certificate), i2d_X509_NAME));
  parts->tsa = der::tlv(der::context_constructed(0), name);

  // An empty part would vanish without notice when the pieces are joined, leaving a token that
  // lacks a field.
  for (const auto* part : {&parts->issuer_and_serial, &parts->digest_algorithm, &parts->signature_algorithm,
                           &parts->certificates, &parts->signed_data_oid, &parts->tst_info_oid, &parts->tsa}) {
    if (part->empty()) return std::unexpected(crypto_failure("encoding the token's fixed parts"));
  }

  // The key's own method signs, as SigningKey does: libcrypto's provider
  // path would fetch and set up its signature and key managers in every run,
  // which costs a `timestamp` run more than the signature. Keys read by
  // read_tsa_key are such keys.
  parts->ec = EVP_PKEY_get0_EC_KEY(key);
  parts->rsa = EVP_PKEY_get0_RSA(key);
  // A key is of one type, so at least one of the two lookups fails and may queue an error. Left
  // there, it could be mistaken for the cause of a later failure.
  ERR_clear_error();
  if (parts->ec == nullptr && parts->rsa == nullptr) {
    return std::unexpected(CryptoError{"the time-stamping key is neither an EC nor an RSA key"});
  }
  return TokenWriter(std::move(parts));
}

std::optional<CryptoError> TokenWriter::use(const TsaSettings& settings) {
  Parts& p = *parts_;
  if (settings.accuracy_millis > 999) {
    return CryptoError{"the accuracy's milliseconds are " + std::to_string(settings.accuracy_millis) +
                       ", more than 999"};
  }
  // A repeated policy is not encoded again. The second condition covers the first call and a call
  // after a failed one, where the texts could match with nothing encoded.
  if (settings.policy != p.policy_text || p.policy.empty()) {
    // Cleared before the checks, so that after a failure grant() refuses rather than stamping
    // under the former policy.
    p.policy.clear();
    if (!is_dotted_oid(settings.policy)) {
      return CryptoError{"the time-stamp policy '" + settings.policy + "' is not a dotted object identifier"};
    }
    // The 1 makes libcrypto accept the numerical form only, not registered names.
    const Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj(settings.policy.c_str(), 1));
    p.policy = policy ? der_of(policy.get(), i2d_ASN1_OBJECT) : std::string();
    if (p.policy.empty()) return crypto_failure("encoding the time-stamp policy");
    p.policy_text = settings.policy;
  }
  p.accuracy = accuracy(settings);
  return std::nullopt;
}

std::expected<TimeStampAnswer, CryptoError> TokenWriter::grant(const TimeStampQuery& query, const Issue& issue) {
  Parts& p = *parts_;
  if (p.policy.empty()) return std::unexpected(CryptoError{"the token writer was given no settings"});
  // 253402300800000 is 10000-01-01T00:00:00Z: GeneralizedTime has four digits of year.
  if (issue.gen_time_unix_ms < 0 || issue.gen_time_unix_ms >= 253402300800000) {
    return std::unexpected(CryptoError{"the time is before 1970 or after 9999"});
  }
  if (query.imprint_der.empty()) return std::unexpected(CryptoError{"the request's message imprint is missing"});
  const Civil time = civil_of(issue.gen_time_unix_ms);

  std::string tst;
  tst.reserve(256 + p.tsa.size());
  der::append(tst, der::kInteger, std::string_view("\x01", 1));
  tst += p.policy;
  tst += query.imprint_der;
  // Serials pass through decimal text because they can exceed 64 bits. The content octets get a
  // leading zero where the top bit is set: 128 becomes 00 80.
  der::append(tst, der::kInteger, der::decimal_content(issue.serial.decimal()));
  tst += generalized_time(time);
  tst += p.accuracy;
  // The nonce is already INTEGER content, so its sign and length return unchanged. The ordering
  // field that would precede it is left out, as DER requires for a default of FALSE.
  if (query.nonce) der::append(tst, der::kInteger, *query.nonce);
  tst += p.tsa;
  // From here the bytes must stay fixed: the digest below covers exactly what is embedded later.
  tst = der::tlv(der::kSequence, tst);

  // The signature reaches the TSTInfo through messageDigest. The elements are put in DER order
  // once, and the same string is both signed and embedded.
  const std::string attributes = der::set_of_content({
      p.content_type,
      attribute(p.signing_time_oid, signing_time(time)),
      attribute(p.message_digest_oid, der::tlv(der::kOctetString, digest_of(p.digest, tst))),
      p.signing_certificate,
  });
  // The signature is over the attributes as the SET OF they are; the signer
  // info carries them under [0] instead.
  const std::string to_sign = digest_of(p.digest, der::tlv(der::kSet, attributes));
  auto signature = p.sign(to_sign);
  if (!signature) return std::unexpected(signature.error());

  std::string signer_info;
  der::append(signer_info, der::kInteger, std::string_view("\x01", 1));
  signer_info += p.issuer_and_serial;
  signer_info += p.digest_algorithm;
  der::append(signer_info, der::context_constructed(0), attributes);
  signer_info += p.signature_algorithm;
  der::append(signer_info, der::kOctetString, *signature);

  std::string content_info = p.tst_info_oid;
  // The OCTET STRING sits whole inside the [0], but messageDigest covers just its content, without
  // tag and length.
  der::append(content_info, der::context_constructed(0), der::tlv(der::kOctetString, tst));

  std::string signed_data;
  signed_data.reserve(512 + p.certificates.size() + tst.size());
  // Version 3 goes with content that is not plain data; the signer info has version 1 because it
  // names the signer by issuer and serial.
  der::append(signed_data, der::kInteger, std::string_view("\x03", 1));
  der::append(signed_data, der::kSet, p.digest_algorithm);
  der::append(signed_data, der::kSequence, content_info);
  // Without a request for certificates the whole [0] element is absent, not present and empty.
  if (query.cert_req) der::append(signed_data, der::context_constructed(0), p.certificates);
  der::append(signed_data, der::kSet, der::tlv(der::kSequence, signer_info));

  std::string token = p.signed_data_oid;
  der::append(token, der::context_constructed(0), der::tlv(der::kSequence, signed_data));
  token = der::tlv(der::kSequence, token);

  TimeStampAnswer answer;
  // PKIStatusInfo { status granted }, then the token.
  answer.response.reserve(token.size() + 9);
  // The 5 counts the status bytes appended next. The 9 reserved above adds a four-byte header,
  // enough for content of up to 65535 bytes; a longer token merely reallocates.
  der::append_header(answer.response, der::kSequence, token.size() + 5);
  // The length is explicit because the last byte, status 0, would otherwise end the string early.
  answer.response.append("\x30\x03\x02\x01\x00", 5);
  answer.response += token;
  // Moved only after the response has taken its copy.
  answer.token = std::move(token);
  answer.serial = issue.serial.decimal();
  answer.gen_time_unix_ms = issue.gen_time_unix_ms;
  return answer;
}

}  // namespace attest
