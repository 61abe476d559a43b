// Time-stamp responses and tokens checked step by step with libcrypto's
// pieces (d2i_TS_RESP, PKCS7_signatureVerify, OSSL_ESS_check_signing_certs,
// X509_verify_cert, X509_check_purpose) rather than TS_RESP_verify_response
// in one call: that checks the chain before the signature and reports every
// fault through the error queue, where each fault here has its own reason.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>

#include "tsa_internal.h"

namespace attest {
namespace {

// Judges a time-stamp token against a document, a digest or a query, and returns its verified
// fields or the first fault met with a reason text. verify_time_stamp drives the work: token_in
// decodes the bytes into a Token, and the PKCS7 structure and signer info used later are borrowed
// from that Token, so it has to outlive them. The checks go from form to imprint, signature,
// chain, purpose and nonce, and the result is filled in after them. Bad input comes back as a
// VerifyFailure, while a certificate stack or store that cannot be allocated throws
// std::bad_alloc.
std::unexpected<VerifyFailure> fail(VerifyFault fault, std::string reason) {
  return std::unexpected(VerifyFailure{fault, std::move(reason)});
}

// Writes two lower-case digits for each byte, so 0xA7 becomes "a7". The loop variable is unsigned
// because a negative char shifted right would index before kHex.
std::string hex_of(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// The table is indexed by the status number itself, so 2 gives "rejection" and the order of the
// names matters. A number outside 0 to 5, including the -1 that ASN1_INTEGER_get returns on
// failure, gives "unknown".
std::string_view status_name(long status) {
  constexpr std::string_view kNames[] = {"granted",   "grantedWithMods",   "rejection",
                                         "waiting",   "revocationWarning", "revocationNotification"};
  return status >= 0 && status < 6 ? kNames[status] : "unknown";
}

// Every certificate in the PEM text; an error names what is wrong.
std::expected<OwnedCertificates, std::string> read_certificates(std::string_view pem, std::string_view what) {
  OwnedCertificates certificates(sk_X509_new_null());
  if (!certificates) throw std::bad_alloc();
  // Empty text is an empty stack, not an error: the caller decides whether that is acceptable, and
  // it refuses an empty set of roots but not an empty set of untrusted certificates.
  if (pem.empty()) return certificates;
  // BIO_new_mem_buf takes its length as an int, and a negative one would make it look for a
  // terminating zero that a string_view need not have.
  if (pem.size() > INT_MAX) return std::unexpected(std::string(what) + " are too large");
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
      // PEM_read_bio_X509 returns null both at the end of the text and on damage; only the last
      // queued error tells them apart. Text with no BEGIN line at all therefore also ends the loop
      // quietly, with an empty stack. The reason has to be read before the queue is cleared.
      const bool end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!end) return std::unexpected(std::string(what) + " hold a damaged certificate");
      break;
    }
    // The stack owns the certificate only once the push succeeds, so until then it is freed by
    // hand.
    if (sk_X509_push(certificates.get(), certificate) <= 0) {
      X509_free(certificate);
      throw std::bad_alloc();
    }
  }
  return certificates;
}

// Takes a reference of its own for each certificate, so both stacks can later free their entries
// independently. A null source adds nothing, because sk_X509_num returns -1 for it.
void append(STACK_OF(X509) * to, const STACK_OF(X509) * from) {
  for (int i = 0; i < sk_X509_num(from); ++i) {
    X509* certificate = sk_X509_value(from, i);
    if (X509_up_ref(certificate) != 1 || sk_X509_push(to, certificate) <= 0) throw std::bad_alloc();
  }
}

// The string returned is still owned by signer_info. Null stands both for an absent attribute and
// for one that is not a SEQUENCE.
ASN1_STRING* sequence_attribute(PKCS7_SIGNER_INFO* signer_info, int nid) {
  ASN1_TYPE* attribute = PKCS7_get_signed_attribute(signer_info, nid);
  return attribute != nullptr && attribute->type == V_ASN1_SEQUENCE ? attribute->value.sequence : nullptr;
}

// True when the signer's signed attributes name its certificate (RFC 2634,
// RFC 5035), as OpenSSL's own time-stamp check demands.
bool names_signer(PKCS7_SIGNER_INFO* signer_info, X509* signer, const STACK_OF(X509) * others) {
  Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> v1;
  Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> v2;
  if (ASN1_STRING* s = sequence_attribute(signer_info, NID_id_smime_aa_signingCertificate)) {
    // d2i functions advance the pointer they are given, so they get a local copy rather than the
    // string's own.
    const unsigned char* p = ASN1_STRING_get0_data(s);
    v1.reset(d2i_ESS_SIGNING_CERT(nullptr, &p, ASN1_STRING_length(s)));
    // An attribute that is present but cannot be decoded is refused here; left null, it would look
    // the same as an absent one.
    if (!v1) return false;
  }
  if (ASN1_STRING* s = sequence_attribute(signer_info, NID_id_smime_aa_signingCertificateV2)) {
    const unsigned char* p = ASN1_STRING_get0_data(s);
    v2.reset(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, ASN1_STRING_length(s)));
    if (!v2) return false;
  }
  // The signer first, as the check wants it; the others for the ids of a chain.
  OwnedCertificates chain(sk_X509_new_null());
  if (!chain || X509_up_ref(signer) != 1 || sk_X509_push(chain.get(), signer) <= 0) throw std::bad_alloc();
  append(chain.get(), others);
  // The final 1 demands a signing-certificate attribute, so a token with neither form fails even
  // though v1 and v2 are both null. The comparison with 1 matters because failures can also be
  // negative.
  const bool named = OSSL_ESS_check_signing_certs(v1.get(), v2.get(), chain.get(), 1) == 1;
  ERR_clear_error();
  return named;
}

// With no detached content passed, PKCS7_dataInit reads the content held in the token and stacks a
// digest filter on it. PKCS7_signatureVerify then takes the digest from that filter, so the
// content must be read to its end first; the bytes themselves are discarded. It also returns
// negative values for errors, hence the comparison with 1. Nothing here says whether the signer is
// trusted.
bool signature_matches(PKCS7* token, PKCS7_SIGNER_INFO* signer_info, X509* signer) {
  Owned<BIO, BIO_free_all> content(PKCS7_dataInit(token, nullptr));
  if (!content) return false;
  // Reading the content through the BIO computes its digest.
  char buffer[4096];
  while (BIO_read(content.get(), buffer, sizeof buffer) > 0) {
  }
  return PKCS7_signatureVerify(content.get(), token, signer_info, signer) == 1;
}

// One instant in three forms: iso keeps every fraction digit, unix_ms is cut to milliseconds, and
// seconds is what the chain check takes as its time.
struct GenTime {
  std::string iso;
  std::int64_t unix_ms = 0;
  time_t seconds = 0;
};

// GeneralizedTime "YYYYMMDDHHMMSS[.fff...]Z" as ISO 8601.
std::optional<GenTime> gen_time_of(const ASN1_GENERALIZEDTIME* time) {
  if (time == nullptr || ASN1_GENERALIZEDTIME_check(time) != 1) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                              static_cast<std::size_t>(ASN1_STRING_length(time)));
  std::tm tm{};
  // GeneralizedTime may also carry an offset such as +0100, which is refused here. It also
  // guarantees that the last character is the Z that the fraction's length leaves out below.
  if (text.empty() || text.back() != 'Z' || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  std::string fraction;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    // For "20261216120000.5Z" the size is 17 and the dot is at 14, so 17 - 14 - 2 = 1 character is
    // taken and "5" is padded to "500". Longer fractions stay whole.
    fraction = std::string(text.substr(dot + 1, text.size() - dot - 2));
    if (fraction.size() < 3) fraction.resize(3, '0');
  }
  using namespace std::chrono;
  const sys_days day = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       std::chrono::day(static_cast<unsigned>(tm.tm_mday));
  // Day counting from 1970 keeps the result in UTC, where mktime would apply the local zone.
  // 2026-12-16T12:00:00Z is day 20803, so 20803 * 86400 + 43200 = 1797422400.
  const std::int64_t seconds = day.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  GenTime out;
  out.seconds = static_cast<time_t>(seconds);
  // Digits after the third are cut, not rounded: "1239" adds 123. The padding above guarantees
  // three digits, and the format check that they are digits, so stoi has something to parse.
  out.unix_ms = seconds * 1000 + (fraction.empty() ? 0 : std::stoi(fraction.substr(0, 3)));
  char iso[80];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.iso = iso;
  if (!fraction.empty()) out.iso += "." + fraction;
  out.iso += "Z";
  return out;
}

// Goes through a BIGNUM because a time-stamp serial can be wider than 64 bits. The text from
// BN_bn2dec is libcrypto's allocation, so it is copied and then released with OPENSSL_free.
std::string decimal_of(const ASN1_INTEGER* integer) {
  Owned<BIGNUM, BN_free> value(ASN1_INTEGER_to_BN(integer, nullptr));
  char* text = value ? BN_bn2dec(value.get()) : nullptr;
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// A stack of certificates someone else owns.
void free_stack(STACK_OF(X509) * certificates) { sk_X509_free(certificates); }

// The token inside a response, or the token itself, as read.
struct Token {
  // One of the two pointers is set, never both. A token inside a response belongs to that
  // response, so get() hands out a borrowed pointer in either case.
  Owned<TS_RESP, TS_RESP_free> response;
  Owned<PKCS7, PKCS7_free> bare;
  PKCS7* get() const { return response ? TS_RESP_get_token(response.get()) : bare.get(); }
};

// Tries the bytes as a response first and as a bare token second, and accepts either only if
// decoding consumes all of the input, so trailing bytes are refused. A response that decodes but
// was not granted is reported as such and not tried as a token.
std::expected<Token, VerifyFailure> token_in(std::string_view der) {
  // The d2i functions take the length as a long, so a larger size could not be passed on intact.
  if (der.size() > LONG_MAX) return fail(VerifyFault::NotToken, "is not a time-stamp response or token");
  const unsigned char* p = bytes_of(der);
  const unsigned char* const end = p + der.size();
  Owned<TS_RESP, TS_RESP_free> response(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
  if (response && p == end) {
    const TS_STATUS_INFO* status = TS_RESP_get_status_info(response.get());
    const long code = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status));
    if (code != TS_STATUS_GRANTED && code != TS_STATUS_GRANTED_WITH_MODS) {
      std::string reason = "the response is not granted: its status is " + std::string(status_name(code));
      const auto* texts = TS_STATUS_INFO_get0_text(status);
      // The status text is an optional list; only its first entry is quoted in the reason.
      if (texts != nullptr && sk_ASN1_UTF8STRING_num(texts) > 0) {
        const ASN1_UTF8STRING* text = sk_ASN1_UTF8STRING_value(texts, 0);
        reason += " (\"" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                              static_cast<std::size_t>(ASN1_STRING_length(text))) +
                  "\")";
      }
      return fail(VerifyFault::NotGranted, std::move(reason));
    }
    // Callers use the token pointer without a null check, so a granted response that lacks one
    // must stop here.
    if (TS_RESP_get_token(response.get()) == nullptr) return fail(VerifyFault::NotToken, "the response holds no token");
    return Token{std::move(response), nullptr};
  }
  ERR_clear_error();
  // The first attempt may have advanced p, for example past a response followed by extra bytes, so
  // decoding restarts from the beginning.
  p = bytes_of(der);
  Owned<PKCS7, PKCS7_free> token(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!token || p != end) return fail(VerifyFault::NotToken, "is not a time-stamp response or token");
  return Token{nullptr, std::move(token)};
}

}  // namespace

std::expected<VerifiedTimeStamp, VerifyFailure> verify_time_stamp(std::string_view response_or_token_der,
                                                                  const VerifyInput& input) {
  prepare_libcrypto();
  ERR_clear_error();
  auto token = token_in(response_or_token_der);
  if (!token) return std::unexpected(token.error());
  PKCS7* p7 = token->get();
  // This decodes a fresh TSTInfo out of the signed content, owned separately from the token. It is
  // null when the content is of another type.
  Owned<TS_TST_INFO, TS_TST_INFO_free> info(PKCS7_to_TS_TST_INFO(p7));
  ERR_clear_error();
  if (!info) return fail(VerifyFault::NotToken, "is not a time-stamp token: it does not sign a TSTInfo");
  if (TS_TST_INFO_get_version(info.get()) != 1) {
    return fail(VerifyFault::NotToken, "is not a time-stamp token: its TSTInfo is not version 1");
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signer_infos = PKCS7_get_signer_info(p7);
  // Everything later takes entry 0 as the signer, which is only sound if there is exactly one.
  if (sk_PKCS7_SIGNER_INFO_num(signer_infos) != 1) {
    return fail(VerifyFault::NotToken, "is not a time-stamp token: it has " +
                                           std::to_string(sk_PKCS7_SIGNER_INFO_num(signer_infos)) +
                                           " signers, not one");
  }
  const auto gen_time = gen_time_of(TS_TST_INFO_get_time(info.get()));
  if (!gen_time) return fail(VerifyFault::NotToken, "is not a time-stamp token: its genTime is not a UTC time");

  // The message imprint.
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const ASN1_OBJECT* algorithm_object = nullptr;
  X509_ALGOR_get0(&algorithm_object, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
  const auto algorithm = algorithm_of(OBJ_obj2nid(algorithm_object));
  if (!algorithm) {
    return fail(VerifyFault::NotToken, "the token's message imprint uses " + object_text(algorithm_object, false) +
                                           ": only SHA-256, SHA-384 and SHA-512 are checked");
  }
  const ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
  const std::string token_imprint(reinterpret_cast<const char*>(ASN1_STRING_get0_data(hashed)),
                                  static_cast<std::size_t>(ASN1_STRING_length(hashed)));
  std::optional<TimeStampQuery> query;
  if (input.query_der) {
    auto read = read_time_stamp_query(*input.query_der);
    if (!read) return fail(VerifyFault::BadInput, "the query cannot be used: " + read.error().text);
    query = std::move(*read);
  }
  // Without this, imprint_matches would start true below and nothing could turn it false.
  if (std::holds_alternative<std::monostate>(input.document) && !query) {
    return fail(VerifyFault::BadInput, "there is nothing to check the token's imprint against: give the document, "
                                       "its digest or the query");
  }
  // Starts true when no query is given; after that each source can only turn it false, so a query
  // and a document given together must both agree with the token.
  bool imprint_matches = !query || (query->algorithm == *algorithm && query->imprint == token_imprint);
  if (const auto* given = std::get_if<Imprint>(&input.document)) {
    imprint_matches = imprint_matches && given->algorithm == *algorithm && given->digest == token_imprint;
  } else if (const auto* digest = std::get_if<DigestDocument>(&input.document)) {
    // The callback hashes with the algorithm the token names, so only the digests need comparing.
    // Its failure is a fault of the document, not a differing imprint.
    const auto computed = (*digest)(*algorithm);
    if (!computed) return fail(VerifyFault::Document, computed.error());
    imprint_matches = imprint_matches && *computed == token_imprint;
  }
  if (!imprint_matches) return fail(VerifyFault::ImprintDiffers, "message imprint differs");

  // The signature, by the certificate its signer info names.
  auto roots = read_certificates(input.roots_pem, "the trusted certificates");
  if (!roots) return fail(VerifyFault::BadInput, roots.error());
  if (sk_X509_num(roots->get()) == 0) return fail(VerifyFault::BadInput, "no trusted certificate is given");
  auto untrusted = read_certificates(input.untrusted_pem, "the untrusted certificates");
  if (!untrusted) return fail(VerifyFault::BadInput, untrusted.error());
  // The chain is built from the token's certificates and the ones given.
  OwnedCertificates candidates(sk_X509_new_null());
  if (!candidates) throw std::bad_alloc();
  // A token may leave out its certificates, and then this field is null.
  if (PKCS7_type_is_signed(p7) && p7->d.sign->cert != nullptr) append(candidates.get(), p7->d.sign->cert);
  append(candidates.get(), untrusted->get());
  // The signer may itself be one of the roots, so the lookup covers them too. They stay out of
  // candidates, which only supplies untrusted links for the chain.
  OwnedCertificates lookup(sk_X509_new_null());
  if (!lookup) throw std::bad_alloc();
  append(lookup.get(), candidates.get());
  append(lookup.get(), roots->get());
  // PKCS7_NOINTERN limits the search to the lookup stack, which already holds the token's
  // certificates. The returned stack borrows its entries, so free_stack releases the stack alone
  // and lookup must outlive signer.
  Owned<STACK_OF(X509), free_stack> signers(PKCS7_get0_signers(p7, lookup.get(), PKCS7_NOINTERN));
  ERR_clear_error();
  if (!signers || sk_X509_num(signers.get()) != 1) {
    return fail(VerifyFault::SignerUnknown, "the signer's certificate is neither in the token nor among the "
                                            "certificates given");
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  PKCS7_SIGNER_INFO* signer_info = sk_PKCS7_SIGNER_INFO_value(signer_infos, 0);
  // The first half ties the content to the signer's key, the second ties the signed attributes to
  // this very certificate. Either failing gives the same reason.
  const bool signed_by_signer = signature_matches(p7, signer_info, signer) && names_signer(signer_info, signer, lookup.get());
  ERR_clear_error();
  if (!signed_by_signer) return fail(VerifyFault::SignatureMismatch, "signature does not match");

  // The chain, at the time the token was made.
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
  if (!store || !context) throw std::bad_alloc();
  for (int i = 0; i < sk_X509_num(roots->get()); ++i) {
    if (X509_STORE_add_cert(store.get(), sk_X509_value(roots->get(), i)) != 1) ERR_clear_error();  // a repeated root
  }
  if (X509_STORE_CTX_init(context.get(), store.get(), signer, candidates.get()) != 1) throw std::bad_alloc();
  // X509_STORE_CTX_init sets up the parameters, so the time goes in after it and before
  // X509_verify_cert. A certificate that has expired since still passes if it was valid at
  // genTime.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), gen_time->seconds);
  const bool trusted = X509_verify_cert(context.get()) == 1;
  const int error = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (!trusted) {
    return fail(VerifyFault::NotTrusted, std::string("certificate not trusted: ") + X509_verify_cert_error_string(error));
  }
  // No purpose is set on the chain check, so a missing one surfaces here with its own reason. The
  // 0 asks about an end certificate, not a CA.
  if (X509_check_purpose(signer, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1) {
    ERR_clear_error();
    return fail(VerifyFault::LacksPurpose, "certificate lacks the time-stamping purpose");
  }

  const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(info.get());
  // A query with a nonce demands the same one in the token, and an absent nonce counts as
  // different. A query without a nonce accepts whatever the token holds.
  if (query && query->nonce && (nonce == nullptr || integer_content(nonce) != *query->nonce)) {
    return fail(VerifyFault::NonceDiffers, "nonce differs");
  }

  VerifiedTimeStamp verified;
  verified.serial = decimal_of(TS_TST_INFO_get_serial(info.get()));
  verified.gen_time = gen_time->iso;
  verified.gen_time_unix_ms = gen_time->unix_ms;
  const GENERAL_NAME* tsa = TS_TST_INFO_get_tsa(info.get());
  // The tsa field is optional and can hold other kinds of name, so the signer's subject stands in
  // unless it is a directory name.
  verified.tsa_name = name_line(tsa != nullptr && tsa->type == GEN_DIRNAME ? tsa->d.directoryName
                                                                            : X509_get_subject_name(signer));
  verified.policy = object_text(TS_TST_INFO_get_policy_id(info.get()), true);
  verified.algorithm = *algorithm;
  verified.imprint_hex = hex_of(token_imprint);
  unsigned char* token_der = nullptr;
  // Given a null pointer, i2d_PKCS7 allocates the buffer itself, which is why it is freed below.
  // The result is the bare token, even when the input was a whole response.
  const int token_size = i2d_PKCS7(p7, &token_der);
  if (token_size <= 0) return fail(VerifyFault::NotToken, "is not a time-stamp token: it cannot be written again");
  verified.token_der.assign(reinterpret_cast<const char*>(token_der), static_cast<std::size_t>(token_size));
  OPENSSL_free(token_der);
  return verified;
}

}  // namespace attest
