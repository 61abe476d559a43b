// The time-stamping authority's identity: its key (PEM_read_bio, DER held
// strict, EVP_PKCS82PKEY) and certificate chain (d2i_X509), and the checks a
// certificate must pass before it signs a token.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "tsa_internal.h"

namespace attest {

void free_certificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::string name_line(const X509_NAME* name) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  constexpr unsigned long kFlags = (XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0) throw std::bad_alloc();
  return bio_text(bio.get());
}

CryptoError crypto_failure(std::string_view what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return CryptoError{std::string(what) + " failed: " + text};
}

namespace {

void free_bytes(unsigned char* p) { OPENSSL_free(p); }

struct PemBlock {
  std::string label;
  std::string headers;
  Owned<unsigned char, free_bytes> der;
  long size = 0;
};

enum class PemRead { Block, End, Damaged };

// The next PEM block of the BIO.
PemRead next_block(BIO* bio, PemBlock& block) {
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    const bool end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return end ? PemRead::End : PemRead::Damaged;
  }
  block.label = name;
  block.headers = header;
  OPENSSL_free(name);
  OPENSSL_free(header);
  block.der.reset(data);
  block.size = length;
  return PemRead::Block;
}

// The EC and RSA keys accepted, read by their own decoders: libcrypto's
// generic PKCS#8 decoder sets up its whole decoder chain for one key, which
// cost a run of `timestamp` more than its token. Null when the key is of
// another kind or does not decode so; the generic decoder then has its say.
OwnedPkey legacy_key(const PKCS8_PRIV_KEY_INFO* info) {
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* inner = nullptr;
  int inner_length = 0;
  const X509_ALGOR* identifier = nullptr;
  if (PKCS8_pkey_get0(&algorithm, &inner, &inner_length, &identifier, info) != 1) return nullptr;
  OwnedPkey key(EVP_PKEY_new());
  if (!key) throw std::bad_alloc();
  const unsigned char* p = inner;
  switch (OBJ_obj2nid(algorithm)) {
    case NID_X9_62_id_ecPublicKey: {
      int parameter_type = 0;
      const void* parameter = nullptr;
      X509_ALGOR_get0(nullptr, &parameter_type, &parameter, identifier);
      if (parameter_type != V_ASN1_OBJECT) return nullptr;  // explicit parameters: the generic path names them
      Owned<EC_KEY, EC_KEY_free> ec(EC_KEY_new_by_curve_name(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter))));
      EC_KEY* target = ec.get();
      if (!ec || d2i_ECPrivateKey(&target, &p, inner_length) == nullptr || p != inner + inner_length ||
          EC_KEY_decoded_from_explicit_params(ec.get()) != 0 || EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1) {
        ERR_clear_error();
        return nullptr;
      }
      ec.release();
      return key;
    }
    case NID_rsaEncryption: {
      Owned<RSA, RSA_free> rsa(d2i_RSAPrivateKey(nullptr, &p, inner_length));
      if (!rsa || p != inner + inner_length || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) {
        ERR_clear_error();
        return nullptr;
      }
      rsa.release();
      return key;
    }
    default:
      return nullptr;
  }
}

constexpr std::string_view kAccepted = " (ECDSA P-256, ECDSA P-384 or RSA of 2048 to 4096 bits are accepted)";

std::expected<TsaKey, std::string> key_from_der(const unsigned char* der, long size) {
  const unsigned char* p = der;
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size));
  const std::string again = info ? der_of(info.get(), i2d_PKCS8_PRIV_KEY_INFO) : std::string();
  // Re-encoding gives the same bytes only for DER: one file form per key.
  const bool strict = info && p == der + size && again.size() == static_cast<std::size_t>(size) &&
                      CRYPTO_memcmp(again.data(), der, again.size()) == 0;
  OPENSSL_cleanse(const_cast<char*>(again.data()), again.size());
  if (!strict) {
    ERR_clear_error();
    return std::unexpected("is damaged: its contents are not a private key");
  }
  TsaKey key;
  key.key = legacy_key(info.get());
  if (!key.key) key.key.reset(EVP_PKCS82PKEY(info.get()));
  if (!key.key) {
    ERR_clear_error();
    // A key of an algorithm libcrypto does not know is as unusable as a damaged one.
    return std::unexpected("is damaged or of an unknown algorithm: libcrypto cannot read it as a private key");
  }
  const int type = EVP_PKEY_get_base_id(key.key.get());
  if (type == EVP_PKEY_EC) {
    char curve[64] = "";
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key.key.get(), curve, sizeof curve, &length) != 1) {
      ERR_clear_error();
      return std::unexpected("holds an unsupported key: ECDSA on an unnamed curve" + std::string(kAccepted));
    }
    const std::string_view name(curve, length);
    if (name == "prime256v1") {
      key.digest = EVP_sha256();
      key.algorithm = "ECDSA P-256 with SHA-256";
    } else if (name == "secp384r1") {
      key.digest = EVP_sha384();
      key.algorithm = "ECDSA P-384 with SHA-384";
    } else {
      return std::unexpected("holds an unsupported key: ECDSA on " + std::string(name) + std::string(kAccepted));
    }
  } else if (type == EVP_PKEY_RSA) {
    const int bits = EVP_PKEY_get_bits(key.key.get());
    if (bits < 2048 || bits > 4096) {
      return std::unexpected("holds an unsupported key: RSA of " + std::to_string(bits) + " bits" +
                             std::string(kAccepted));
    }
    key.digest = EVP_sha256();
    key.algorithm = "RSA " + std::to_string(bits) + " with SHA-256";
  } else {
    const char* name = EVP_PKEY_get0_type_name(key.key.get());
    if (name == nullptr) name = OBJ_nid2sn(type);
    return std::unexpected("holds an unsupported key: " + std::string(name != nullptr ? name : "unknown") +
                           std::string(kAccepted));
  }
  // The private part must be the public part's: a damaged key would sign
  // tokens no one can verify.
  // An EC key is checked by its own method, without the provider path's set-up.
  bool paired = false;
  if (const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key.key.get())) {
    paired = EC_KEY_check_key(ec) == 1;
  } else {
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    paired = check && EVP_PKEY_pairwise_check(check.get()) == 1;
  }
  if (!paired) {
    ERR_clear_error();
    return std::unexpected("is damaged: its private and public parts do not belong together");
  }
  return key;
}

std::string utc_text(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::unexpected<TsaRefusal> refuse_certificate(std::string reason) {
  return std::unexpected(TsaRefusal{TsaRefusal::Input::Certificate, std::move(reason)});
}

// Nothing when the certificate may sign time-stamp tokens (RFC 3161 2.3).
std::optional<std::string> purpose_fault(X509* certificate) {
  int critical = -1;
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> usage(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr)));
  ERR_clear_error();
  if (critical == -1) {
    return "lacks extendedKeyUsage: a time-stamping certificate names timeStamping as its only purpose, marked "
           "critical";
  }
  if (!usage) return "has a damaged or repeated extendedKeyUsage";
  if (sk_ASN1_OBJECT_num(usage.get()) != 1 || OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), 0)) != NID_time_stamp) {
    return "does not name timeStamping as the only purpose in its extendedKeyUsage";
  }
  if (critical != 1) return "does not mark its extendedKeyUsage critical, as a time-stamping certificate must";
  // What is left of libcrypto's own test: keyUsage, when present, only
  // digitalSignature and nonRepudiation.
  if (X509_check_purpose(certificate, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1) {
    ERR_clear_error();
    return "has a keyUsage other than digitalSignature or nonRepudiation";
  }
  return std::nullopt;
}

}  // namespace

std::expected<TsaKey, std::string> read_tsa_key(std::string_view pem) {
  prepare_libcrypto();
  if (pem.size() > INT_MAX) return std::unexpected("is damaged: its contents are not a private key");
  ERR_clear_error();
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  PemBlock block;
  const PemRead read = next_block(bio.get(), block);
  // The key's DER is cleansed before it is freed, whatever is found in it.
  struct Cleanse {
    PemBlock& block;
    ~Cleanse() {
      if (block.der) OPENSSL_cleanse(block.der.get(), static_cast<std::size_t>(block.size));
    }
  } cleanse{block};
  if (read == PemRead::End) return std::unexpected("is not a PEM file");
  if (read == PemRead::Damaged) return std::unexpected("is damaged: its PEM armour cannot be read");
  if (block.label == "PUBLIC KEY") return std::unexpected("is a public key, not a private key");
  if (block.label == "ENCRYPTED PRIVATE KEY") {
    return std::unexpected("is an encrypted private key: give it unencrypted (PKCS#8 'PRIVATE KEY')");
  }
  if (block.label != kPrivateLabel) {
    return std::unexpected("is a PEM '" + block.label + "', not a 'PRIVATE KEY' (unencrypted PKCS#8)");
  }
  if (!block.headers.empty() || block.size == 0) return std::unexpected("is damaged: its contents are not a private key");
  return key_from_der(block.der.get(), block.size);
}

TsaIdentity::TsaIdentity(std::unique_ptr<State> state) : state_(std::move(state)) {}
TsaIdentity::TsaIdentity(TsaIdentity&&) noexcept = default;
TsaIdentity& TsaIdentity::operator=(TsaIdentity&&) noexcept = default;
TsaIdentity::~TsaIdentity() = default;

const std::string& TsaIdentity::subject() const { return state_->subject; }
const std::string& TsaIdentity::chain_pem() const { return state_->chain_pem; }
const std::string& TsaIdentity::signature_algorithm() const { return state_->key.algorithm; }

// The authority's certificate and its intermediates: real chains hold two to
// four.
constexpr int kLongestChain = 8;

std::expected<TsaIdentity, TsaRefusal> TsaIdentity::load(std::string_view key_pem, std::string_view chain_pem,
                                                         std::int64_t now_unix_seconds) {
  auto key = read_tsa_key(key_pem);
  if (!key) return std::unexpected(TsaRefusal{TsaRefusal::Input::Key, std::move(key.error())});
  auto state = std::make_unique<State>();
  state->key = std::move(*key);
  state->intermediates.reset(sk_X509_new_null());
  if (!state->intermediates) throw std::bad_alloc();

  if (chain_pem.size() > INT_MAX) return refuse_certificate("is too large to be a certificate chain");
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!bio || !out) throw std::bad_alloc();
  for (int index = 1;; ++index) {
    PemBlock block;
    const PemRead read = next_block(bio.get(), block);
    if (read == PemRead::End) break;
    // Every certificate goes into every token that asks for them.
    if (index > kLongestChain) {
      return refuse_certificate("holds more than " + std::to_string(kLongestChain) +
                                " certificates; a chain is the authority's and its intermediates");
    }
    const std::string which = index == 1 ? "its first certificate" : "its certificate " + std::to_string(index);
    if (read == PemRead::Damaged) return refuse_certificate("is damaged: the PEM armour of " + which + " cannot be read");
    if (block.label != "CERTIFICATE") {
      return refuse_certificate("holds a PEM '" + block.label + "' where certificates belong");
    }
    const unsigned char* p = block.der.get();
    OwnedX509 certificate(d2i_X509(nullptr, &p, block.size));
    if (!certificate || p != block.der.get() + block.size || !block.headers.empty()) {
      ERR_clear_error();
      return refuse_certificate("is damaged: " + which + " is not an X.509 certificate");
    }
    for (int earlier = 0; earlier < sk_X509_num(state->intermediates.get()) + (index > 1 ? 1 : 0); ++earlier) {
      const X509* seen = earlier == 0 ? state->certificate.get() : sk_X509_value(state->intermediates.get(), earlier - 1);
      if (seen != nullptr && X509_cmp(seen, certificate.get()) == 0) {
        return refuse_certificate("holds " + which + " twice");
      }
    }
    if (PEM_write_bio_X509(out.get(), certificate.get()) != 1) throw std::bad_alloc();
    if (index == 1) {
      state->certificate = std::move(certificate);
    } else if (sk_X509_push(state->intermediates.get(), certificate.get()) > 0) {
      certificate.release();
    } else {
      throw std::bad_alloc();
    }
  }
  X509* certificate = state->certificate.get();
  if (certificate == nullptr) return refuse_certificate("holds no certificate");
  if (X509_check_private_key(certificate, state->key.key.get()) != 1) {
    ERR_clear_error();
    return refuse_certificate("is not the key's: its public key is another key's");
  }
  if (auto fault = purpose_fault(certificate)) return refuse_certificate(std::move(*fault));
  const time_t now = static_cast<time_t>(now_unix_seconds);
  if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), now) > 0) {
    return refuse_certificate("is not valid yet: it is valid from " + utc_text(X509_get0_notBefore(certificate)));
  }
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), now) < 0) {
    return refuse_certificate("has expired: it was valid until " + utc_text(X509_get0_notAfter(certificate)));
  }
  // Tokens made with an intermediate that is not valid fail every check.
  for (int i = 0; i < sk_X509_num(state->intermediates.get()); ++i) {
    const X509* intermediate = sk_X509_value(state->intermediates.get(), i);
    const std::string which = "its certificate " + std::to_string(i + 2) + " (" +
                              name_line(X509_get_subject_name(intermediate)) + ")";
    if (ASN1_TIME_cmp_time_t(X509_get0_notBefore(intermediate), now) > 0) {
      return refuse_certificate("is not valid yet: " + which + " is valid from " +
                                utc_text(X509_get0_notBefore(intermediate)));
    }
    if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(intermediate), now) < 0) {
      return refuse_certificate("has expired: " + which + " was valid until " +
                                utc_text(X509_get0_notAfter(intermediate)));
    }
  }
  ERR_clear_error();
  state->subject = name_line(X509_get_subject_name(certificate));
  state->chain_pem = bio_text(out.get());
  return TsaIdentity(std::move(state));
}

}  // namespace attest
