// Key files: PEM_read_bio for the armour, d2i_PKCS8_PRIV_KEY_INFO,
// d2i_ECPrivateKey and d2i_X509_PUBKEY for what it holds, and the checks that
// make every platform refuse the same files with the same faults.
#include "key_files.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <climits>
#include <optional>
#include <vector>

namespace attest {
namespace {

std::unexpected<KeyError> refused(KeyFault fault) { return std::unexpected(KeyError{fault, "", ""}); }

// Nothing when the label is the one wanted ("PRIVATE KEY" or "PUBLIC KEY").
std::optional<KeyError> label_fault(std::string_view label, std::string_view wanted) {
  if (label == wanted) return std::nullopt;
  if (label == kPublicLabel) return KeyError{KeyFault::PublicGiven, "", ""};
  if (label == kPrivateLabel) return KeyError{KeyFault::PrivateGiven, "", ""};
  return KeyError{KeyFault::OtherPem, std::string(label), std::string(wanted)};
}

void free_text(char* p) { OPENSSL_free(p); }

// The DER of a PEM block; a private key's, so cleansed when freed.
struct Der {
  struct Cleanser {
    std::size_t size;
    void operator()(unsigned char* p) const { OPENSSL_clear_free(p, size); }
  };
  std::unique_ptr<unsigned char, Cleanser> bytes;
  long size = 0;
  const unsigned char* begin() const { return bytes.get(); }
  const unsigned char* end() const { return bytes.get() + size; }
};

// The next PEM block of the BIO, when it has the label wanted, no
// encapsulated headers ("Proc-Type: ...", an old-style encrypted key) and a
// body. NotPem when no block is left.
std::expected<Der, KeyError> next_pem(BIO* bio, std::string_view wanted) {
  ERR_clear_error();
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    const bool no_block = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return refused(no_block ? KeyFault::NotPem : KeyFault::Damaged);
  }
  Der der{std::unique_ptr<unsigned char, Der::Cleanser>(data, Der::Cleanser{static_cast<std::size_t>(length)}),
          length};
  const Owned<char, free_text> owned_name(name), owned_header(header);
  if (auto fault = label_fault(name, wanted)) return std::unexpected(*fault);
  if ((header != nullptr && header[0] != '\0') || length == 0) return refused(KeyFault::Damaged);
  return der;
}

using OwnedBio = Owned<BIO, BIO_free_all>;

std::expected<OwnedBio, KeyError> bio_of(std::string_view text) {
  if (text.size() > INT_MAX) return refused(KeyFault::Damaged);
  OwnedBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return refused(KeyFault::Damaged);
  return bio;
}

// The first PEM block (see next_pem).
std::expected<Der, KeyError> read_pem(std::string_view text, std::string_view wanted) {
  const auto bio = bio_of(text);
  if (!bio) return std::unexpected(bio.error());
  return next_pem(bio->get(), wanted);
}

// True when the bytes are DER elements one after another, each length
// definite and in the fewest bytes, and the same inside every constructed
// element; universal types other than SEQUENCE and SET primitive, and bit
// strings whole bytes (as every key form has them). OpenSSL's own reader
// parses each header; this judges only how it is written.
bool strictly_der(const unsigned char* p, long length, int depth = 0) {
  constexpr int kDeepest = 16;
  if (depth > kDeepest) return false;
  while (length > 0) {
    const unsigned char* const start = p;
    long contents = 0;
    int tag = 0, tag_class = 0;
    const int form = ASN1_get_object(&p, &contents, &tag, &tag_class, length);
    // An error, an indefinite length, or a tag number past one byte.
    if ((form & 0x80) != 0 || (form & 0x01) != 0 || tag >= 31) return false;
    long length_bytes = 0;
    for (long rest = contents; rest > 0; rest >>= 8) ++length_bytes;
    if (p - start != (contents < 0x80 ? 2 : 2 + length_bytes)) return false;
    const bool constructed = (form & V_ASN1_CONSTRUCTED) != 0;
    if (tag_class == V_ASN1_UNIVERSAL && constructed != (tag == V_ASN1_SEQUENCE || tag == V_ASN1_SET)) return false;
    if (tag_class == V_ASN1_UNIVERSAL && tag == V_ASN1_BIT_STRING && (contents == 0 || p[0] != 0)) return false;
    if (constructed && !strictly_der(p, contents, depth + 1)) return false;
    p += contents;
    length -= (p - start);
  }
  return true;
}

// The version, the INTEGER that opens both PKCS#8 and ECPrivateKey.
std::optional<long> version_of(const unsigned char* p, long length) {
  long contents = 0;
  int tag = 0, tag_class = 0;
  if ((ASN1_get_object(&p, &contents, &tag, &tag_class, length) & 0x80) != 0) return std::nullopt;
  const Owned<ASN1_INTEGER, ASN1_INTEGER_free> version(d2i_ASN1_INTEGER(nullptr, &p, contents));
  if (!version) return std::nullopt;
  return ASN1_INTEGER_get(version.get());
}

// Nothing when the AlgorithmIdentifier is id-ecPublicKey on prime256v1.
std::optional<KeyFault> algorithm_fault(const X509_ALGOR* identifier) {
  const ASN1_OBJECT* algorithm = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&algorithm, &parameter_type, &parameter, identifier);
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return KeyFault::NotP256;
  if (parameter_type == V_ASN1_UNDEF) return KeyFault::Damaged;
  // ECParameters, a SEQUENCE, where the curve's name belongs.
  if (parameter_type == V_ASN1_SEQUENCE) return KeyFault::ExplicitCurve;
  if (parameter_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)) != NID_X9_62_prime256v1) {
    return KeyFault::NotP256;
  }
  return std::nullopt;
}

// The private scalar is in range and the public point is its own.
bool consistent(const EC_KEY* key) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  const EC_POINT* public_point = EC_KEY_get0_public_key(key);
  if (d == nullptr || public_point == nullptr || BN_is_zero(d) || BN_is_negative(d) ||
      BN_cmp(d, EC_GROUP_get0_order(group)) >= 0) {
    return false;
  }
  Owned<EC_POINT, EC_POINT_free> expected(EC_POINT_new(group));
  Owned<BN_CTX, BN_CTX_free> context(BN_CTX_new());
  return expected && context && EC_POINT_mul(group, expected.get(), d, nullptr, nullptr, context.get()) == 1 &&
         EC_POINT_cmp(group, expected.get(), public_point, context.get()) == 0;
}

// Key ids and public key files carry the curve's name and the point
// uncompressed, whatever form the key was read from.
void set_file_form(EC_KEY* key) {
  EC_KEY_set_conv_form(key, POINT_CONVERSION_UNCOMPRESSED);
  EC_KEY_set_asn1_flag(key, OPENSSL_EC_NAMED_CURVE);
}

std::expected<OwnedKey, KeyError> private_key_from_der(const Der& der) {
  if (!strictly_der(der.begin(), der.size)) return refused(KeyFault::Damaged);
  const unsigned char* p = der.begin();
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.size));
  const std::optional<long> version = version_of(der.begin(), der.size);
  if (!info || p != der.end() || (version != 0 && version != 1)) {
    ERR_clear_error();
    return refused(KeyFault::Damaged);
  }
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* inner = nullptr;
  int inner_length = 0;
  const X509_ALGOR* identifier = nullptr;
  if (PKCS8_pkey_get0(&algorithm, &inner, &inner_length, &identifier, info.get()) != 1) {
    return refused(KeyFault::Damaged);
  }
  if (auto fault = algorithm_fault(identifier)) return refused(*fault);
  if (!strictly_der(inner, inner_length) || version_of(inner, inner_length) != 1) return refused(KeyFault::Damaged);
  OwnedKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY* target = key.get();
  const unsigned char* q = inner;
  if (!key || d2i_ECPrivateKey(&target, &q, inner_length) == nullptr || q != inner + inner_length) {
    ERR_clear_error();
    return refused(KeyFault::Damaged);
  }
  // Parameters inside the ECPrivateKey replace the curve: they must name P-256 too.
  if (EC_KEY_decoded_from_explicit_params(key.get()) != 0) return refused(KeyFault::ExplicitCurve);
  if (EC_GROUP_get_curve_name(EC_KEY_get0_group(key.get())) != NID_X9_62_prime256v1) {
    return refused(KeyFault::NotP256);
  }
  // The point read, when the file carries one, must be uncompressed as in
  // public key files.
  if (EC_KEY_get_conv_form(key.get()) != POINT_CONVERSION_UNCOMPRESSED || !consistent(key.get())) {
    return refused(KeyFault::Damaged);
  }
  set_file_form(key.get());
  return key;
}

std::expected<OwnedKey, KeyError> public_key_from_der(const Der& der) {
  const unsigned char* p = der.begin();
  Owned<X509_PUBKEY, X509_PUBKEY_free> info(d2i_X509_PUBKEY(nullptr, &p, der.size));
  if (!info || p != der.end()) {
    ERR_clear_error();
    return refused(KeyFault::Damaged);
  }
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* point = nullptr;
  int point_length = 0;
  X509_ALGOR* identifier = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &point, &point_length, &identifier, info.get()) != 1) {
    return refused(KeyFault::Damaged);
  }
  if (auto fault = algorithm_fault(identifier)) return refused(*fault);
  OwnedKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY* target = key.get();
  if (!key || o2i_ECPublicKey(&target, &point, point_length) == nullptr) {
    ERR_clear_error();
    return refused(KeyFault::Damaged);
  }
  set_file_form(key.get());
  // The one encoding of the key: strict DER, the point uncompressed.
  if (public_key_der(key.get()) != std::string_view(reinterpret_cast<const char*>(der.begin()),
                                                    static_cast<std::size_t>(der.size))) {
    return refused(KeyFault::Damaged);
  }
  return key;
}

}  // namespace

std::string describe(const KeyError& error) {
  switch (error.fault) {
    case KeyFault::NotPem:
      return "is not a PEM file";
    case KeyFault::PublicGiven:
      return "is a public key, not a private key";
    case KeyFault::PrivateGiven:
      return "is a private key, not a public key";
    case KeyFault::OtherPem:
      return "is a PEM '" + error.label + "', not a '" + error.wanted + "'" +
             (error.wanted == kPrivateLabel ? " (unencrypted PKCS#8)" : "");
    case KeyFault::Damaged:
      return "is damaged: its contents are not a key";
    case KeyFault::NotP256:
      return "is not an ECDSA P-256 key";
    case KeyFault::ExplicitCurve:
      return "has explicit curve parameters, not the named curve P-256 (openssl pkey -ec_param_enc named_curve "
             "rewrites it)";
  }
  return "cannot be used";
}

std::expected<OwnedKey, KeyError> read_private_key(std::string_view pem) {
  const auto der = read_pem(pem, kPrivateLabel);
  if (!der) return std::unexpected(der.error());
  return private_key_from_der(*der);
}

std::expected<OwnedKey, KeyError> read_public_key(std::string_view pem) {
  const auto der = read_pem(pem, kPublicLabel);
  if (!der) return std::unexpected(der.error());
  return public_key_from_der(*der);
}

std::expected<std::vector<OwnedKey>, KeyringError> read_public_keys(std::string_view pem) {
  const auto bio = bio_of(pem);
  if (!bio) return std::unexpected(KeyringError{1, bio.error()});
  std::vector<OwnedKey> keys;
  for (std::size_t block = 1;; ++block) {
    const auto der = next_pem(bio->get(), kPublicLabel);
    // Text after the last block is ignored, as around a single key.
    if (!der && der.error().fault == KeyFault::NotPem && block > 1) return keys;
    if (!der) return std::unexpected(KeyringError{block, der.error()});
    auto key = public_key_from_der(*der);
    if (!key) return std::unexpected(KeyringError{block, key.error()});
    keys.push_back(std::move(*key));
  }
}

std::string public_key_der(const EC_KEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_EC_PUBKEY(key, &der);
  if (length <= 0) throw std::bad_alloc();
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string key_id_of(const EC_KEY* key) {
  const auto digest = sha256(public_key_der(key));
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0xF]);
  }
  return id;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest;
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &context);
  return digest;
}

}  // namespace attest
