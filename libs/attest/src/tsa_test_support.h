// Test support for the time-stamping tests: keys, certification authorities
// and certificates made at test time with libcrypto directly (not with the
// library's certificate makers), time-stamp requests built field by field
// with TS_REQ, and a token signer built from PKCS7_* for tokens the
// library's responder would never make.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace attest::testing {

// 2026-12-16T12:00:00Z, the tests' "now".
inline constexpr std::int64_t kNow = 1797422400;
inline constexpr std::int64_t kDay = 86400;

// An EVP_PKEY is opaque and owned by libcrypto, so the shared_ptr must release it with
// EVP_PKEY_free, not delete. Raw pointers taken with get() are only borrowed: the functions below
// do not free the keys passed to them.
struct KeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertDeleter {
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// Takes over the memory BIO and frees it, so the caller must not touch it again. BIO_get_mem_data
// hands out a pointer into the BIO's own buffer, which is why the copy is made before BIO_free.
inline std::string bio_string(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

// A new key: "P-256", "P-384", "secp256k1", "RSA-1024", "RSA-2048", "ED25519".
// Made once per kind and copy number and run; RSA keys take a moment.
inline Key key(const std::string& kind, int copy = 0) {
  // Lives as long as the process: asking twice for "P-256" gives the same key, while copy 1 gives
  // a second, different key of that kind. No lock guards the map, so callers on several threads
  // must take turns.
  static std::map<std::pair<std::string, int>, Key> made;
  if (auto found = made.find({kind, copy}); found != made.end()) return found->second;
  EVP_PKEY* key = nullptr;
  if (kind.rfind("RSA-", 0) == 0) {
    // "RSA-2048" leaves "2048" after substr(4). EVP_PKEY_Q_keygen is variadic and reads the RSA
    // size as a size_t, so the cast must stay. std::stoul throws by itself when no number follows
    // the dash.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(std::stoul(kind.substr(4))));
  } else if (kind == "ED25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    // Every other kind is passed on as a curve name; one that libcrypto does not know yields null
    // and ends in the throw below, before anything is cached.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  }
  if (key == nullptr) throw std::runtime_error("no key made for " + kind);
  return made[{kind, copy}] = Key(key, KeyDeleter());
}

// PKCS#8 "PRIVATE KEY", as `openssl genpkey` writes it.
inline std::string private_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_string(bio);
}
inline std::string public_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  return bio_string(bio);
}
inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_string(bio);
}

// The defaults describe a time-stamping certificate that is valid at kNow, so a test sets cn and
// changes just the field it is about. With ca set, eku and key_usage are ignored.
struct CertFields {
  std::string cn;
  std::int64_t not_before = kNow - 30 * kDay;
  std::int64_t not_after = kNow + 365 * kDay;
  bool ca = false;
  // The extendedKeyUsage as an openssl configuration writes it; empty: none.
  std::string eku = "critical,timeStamping";
  std::string key_usage = "critical,digitalSignature";
};

// A certificate for the key, signed by the issuer (self-signed without one).
inline Cert certificate(const CertFields& fields, EVP_PKEY* subject_key, X509* issuer = nullptr,
                        EVP_PKEY* issuer_key = nullptr) {
  // Counts on across all issuers, from 1001, so two certificates made in one run do not share a
  // serial.
  static long serial = 1000;
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tessaline tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(fields.cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate copies its own subject name here, so the name entries must be
  // complete by now. Pass issuer and issuer_key together: with a null issuer_key the subject's key
  // signs.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(fields.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(fields.not_after));
  X509_set_pubkey(cert, subject_key);
  X509V3_CTX ctx;
  // The "hash" value below is computed from the public key of the subject in this context, so
  // X509_set_pubkey has to come first.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, fields.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_subject_key_identifier, "hash"},
  };
  if (fields.ca) {
    extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
  } else {
    if (!fields.key_usage.empty()) extensions.push_back({NID_key_usage, fields.key_usage});
    if (!fields.eku.empty()) extensions.push_back({NID_ext_key_usage, fields.eku});
  }
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, so ext still belongs to this loop and is freed after it.
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error("extension " + value);
    X509_EXTENSION_free(ext);
  }
  // Ed25519 takes no separate digest, so X509_sign must get null for it. The choice follows the
  // key that signs: an Ed25519 subject under a P-256 issuer is still signed with SHA-256. Signing
  // comes last because it covers all the fields set above.
  const bool ed = EVP_PKEY_get_base_id(issuer_key != nullptr ? issuer_key : subject_key) == EVP_PKEY_ED25519;
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : subject_key, ed ? nullptr : EVP_sha256()) <= 0) {
    throw std::runtime_error("signing a certificate");
  }
  return Cert(cert, CertDeleter());
}

// A root certification authority and a time-stamping certificate it issued.
struct Authority {
  Key root_key;
  Cert root;
  Key tsa_key;
  Cert tsa;
  std::string root_pem() const { return cert_pem(root.get()); }
  std::string key_pem() const { return private_pem(tsa_key.get()); }
  std::string chain_pem() const { return cert_pem(tsa.get()); }
};

// The root key is new on each call but the TSA key comes from the cache in key(). Two default
// authorities therefore share a TSA key and have different roots, even under the same root name.
// The root's window of 3650 days either side of kNow encloses the default window of the TSA
// certificate.
inline Authority authority(const std::string& kind = "P-256", CertFields fields = {.cn = "Test TSA"},
                           const std::string& root_name = "Test Root") {
  Authority a;
  a.root_key = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), KeyDeleter());
  a.root = certificate({.cn = root_name, .not_before = kNow - 3650 * kDay, .not_after = kNow + 3650 * kDay, .ca = true},
                       a.root_key.get());
  a.tsa_key = key(kind);
  a.tsa = certificate(fields, a.tsa_key.get(), a.root.get(), a.root_key.get());
  return a;
}

// A TimeStampReq built field by field.
struct RequestFields {
  int digest_nid = NID_sha256;
  // The length does not follow digest_nid: 32 bytes fit SHA-256, so a SHA-384 request needs 48
  // bytes set here too, unless the mismatch is the point of the test.
  std::string imprint = std::string(32, '\x5a');
  bool null_parameters = true;
  // Here and for the nonce, an empty optional leaves the field out of the request altogether.
  std::optional<std::string> policy;
  std::optional<std::int64_t> nonce = 0x1234567890abcdefLL;
  bool cert_req = true;
  bool extension = false;
  long version = 1;
};

inline std::string request(const RequestFields& fields) {
  TS_REQ* req = TS_REQ_new();
  TS_REQ_set_version(req, fields.version);
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  // V_ASN1_NULL writes an explicit NULL as the algorithm's parameters, while V_ASN1_UNDEF leaves
  // them out.
  X509_ALGOR_set0(alg, OBJ_nid2obj(fields.digest_nid), fields.null_parameters ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr);
  TS_MSG_IMPRINT_set_algo(imprint, alg);
  TS_MSG_IMPRINT_set_msg(imprint,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(fields.imprint.data())),
                         static_cast<int>(fields.imprint.size()));
  TS_REQ_set_msg_imprint(req, imprint);
  if (fields.policy) {
    ASN1_OBJECT* policy = OBJ_txt2obj(fields.policy->c_str(), 1);
    TS_REQ_set_policy_id(req, policy);
    ASN1_OBJECT_free(policy);
  }
  if (fields.nonce) {
    ASN1_INTEGER* nonce = ASN1_INTEGER_new();
    ASN1_INTEGER_set_int64(nonce, *fields.nonce);
    TS_REQ_set_nonce(req, nonce);
    ASN1_INTEGER_free(nonce);
  }
  TS_REQ_set_cert_req(req, fields.cert_req ? 1 : 0);
  if (fields.extension) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_id_pkix_OCSP_Nonce, 0, value);
    TS_REQ_add_ext(req, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
  }
  // With der null, i2d_TS_REQ allocates the buffer itself, so it is released with OPENSSL_free
  // once copied. The setters above stored copies, which is why imprint and alg are freed here as
  // well.
  unsigned char* der = nullptr;
  const int length = i2d_TS_REQ(req, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  TS_MSG_IMPRINT_free(imprint);
  X509_ALGOR_free(alg);
  TS_REQ_free(req);
  return out;
}

// Signs TSTInfo DER as a time-stamp token, the way RFC 3161 lays it out, with
// a signingCertificate (v1, SHA-1) or signingCertificateV2 (SHA-256)
// attribute naming `named` (the signer, unless a test lies).
inline std::string sign_token(std::string_view tst_info_der, X509* signer, EVP_PKEY* key, bool ess_v2 = true,
                              X509* named = nullptr, bool include_cert = true) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  if (include_cert) PKCS7_add_certificate(p7, signer);
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, signer, key, EVP_sha256());
  PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
  X509* cert_named = named != nullptr ? named : signer;
  unsigned char* ess = nullptr;
  int ess_length = 0;
  if (ess_v2) {
    ESS_SIGNING_CERT_V2* sc = OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), cert_named, nullptr, 0);
    ess_length = i2d_ESS_SIGNING_CERT_V2(sc, &ess);
    ESS_SIGNING_CERT_V2_free(sc);
  } else {
    ESS_SIGNING_CERT* sc = OSSL_ESS_signing_cert_new_init(cert_named, nullptr, 0);
    ess_length = i2d_ESS_SIGNING_CERT(sc, &ess);
    ESS_SIGNING_CERT_free(sc);
  }
  // The attribute value is already DER, so it is wrapped in a string typed as a SEQUENCE and
  // written as it stands. ASN1_STRING_set copies, so ess can be freed; the attribute takes over
  // seq, which must not be freed here.
  ASN1_STRING* seq = ASN1_STRING_new();
  ASN1_STRING_set(seq, ess, ess_length);
  OPENSSL_free(ess);
  PKCS7_add_signed_attribute(si,
                             ess_v2 ? NID_id_smime_aa_signingCertificateV2 : NID_id_smime_aa_signingCertificate,
                             V_ASN1_SEQUENCE, seq);
  // The encapsulated content is of type TSTInfo, which PKCS7_content_new
  // does not know: set it up as libcrypto's responder does.
  PKCS7* content = PKCS7_new();
  content->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
  content->d.other = ASN1_TYPE_new();
  ASN1_TYPE_set(content->d.other, V_ASN1_OCTET_STRING, ASN1_OCTET_STRING_new());
  PKCS7_set_content(p7, content);
  // Bytes written to this BIO are digested on their way into the content. PKCS7_dataFinal then
  // adds that digest to the signed attributes and signs them, so the attributes above must be in
  // place before it runs.
  BIO* out = PKCS7_dataInit(p7, nullptr);
  BIO_write(out, tst_info_der.data(), static_cast<int>(tst_info_der.size()));
  if (PKCS7_dataFinal(p7, out) != 1) throw std::runtime_error("signing a token");
  BIO_free_all(out);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7, &der);
  std::string token(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  PKCS7_free(p7);
  return token;
}

// The TSTInfo DER inside a token.
inline std::string tst_info_of(std::string_view token_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(token_der.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token_der.size()));
  TS_TST_INFO* info = p7 != nullptr ? PKCS7_to_TS_TST_INFO(p7) : nullptr;
  if (info == nullptr) throw std::runtime_error("no TSTInfo");
  // The result is encoded anew from the parsed structure, not cut out of the token's bytes.
  unsigned char* der = nullptr;
  const int length = i2d_TS_TST_INFO(info, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  TS_TST_INFO_free(info);
  PKCS7_free(p7);
  return out;
}

}  // namespace attest::testing
