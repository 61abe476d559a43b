// libcrypto's EC_KEY and ECDSA interface, linked statically. The provider
// (EVP) path costs 2 to 3 ms on every start (its algorithm name tables, the
// configuration file, the random generator's set-up); this path signs in a
// fraction of a millisecond from a cold start. To that end neither the
// configuration file nor the error texts are loaded (an error shows its codes),
// and libcrypto draws its random bytes straight from the system (getrandom),
// never through its provider-based generator.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "attest/keys.h"
#include "key_files.h"

namespace attest {

// Turns a C free function into a deleter type without state, so an Owned pointer is no larger than
// a raw one. unique_ptr does not call it for null.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;
using OwnedKey = Owned<EC_KEY, EC_KEY_free>;

// Defined here so that the header needs no libcrypto types.
struct SigningKey::State {
  OwnedKey key;
};
struct VerifyingKey::State {
  OwnedKey key;
};

namespace {

// getrandom may return fewer bytes than asked, so the loop moves on by what came: 300 wanted and
// 256 received leaves 44 for the next call. Returns 1 or 0, as RAND_METHOD expects; a count of 0
// is a success.
int system_random(unsigned char* buffer, int count) {
  while (count > 0) {
    const ssize_t n = ::getrandom(buffer, static_cast<std::size_t>(count), 0);
    // A signal can interrupt the call before it delivers bytes; that is no failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer += n;
    count -= static_cast<int>(n);
  }
  return 1;
}
// There is no seed or state of our own to wait for.
int system_random_ready() { return 1; }
// The slots are seed, bytes, cleanup, add, pseudorand and status. The null ones would manage a
// generator's state, and there is none. libcrypto keeps the pointer, so the table must have static
// lifetime.
const RAND_METHOD kSystemRandom = {nullptr, system_random, nullptr, nullptr, system_random, system_random_ready};

// Runs first in each function that makes a key. sign and verify need no call of their own, because
// their key object came from one of those.
void prepare_libcrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before other libcrypto work: the library initialises itself on first use, and
    // would then load the configuration file.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    // From here on, new keys and signing nonces draw on system_random.
    RAND_set_rand_method(&kSystemRandom);
  });
}

std::unexpected<KeyError> refused(KeyFault fault) { return std::unexpected(KeyError{fault, "", ""}); }

// Reports the oldest queued error, the one nearest the cause, and drops the rest so that they
// cannot show up in a later message.
CryptoError crypto_error(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return CryptoError{std::string(what) + " failed: " + text};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The low-level SHA256 calls need no algorithm fetched from a provider, which is the start-up cost
// this path avoids.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest;
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &context);
  return digest;
}

// Both are copies with their own length, so zero bytes in der survive and the block outlives
// libcrypto's buffers.
struct PemBlock {
  std::string label, der;
};

// Reads the first block only and skips text before it. The checks run from framing to label to
// content, and the first that fails names the fault.
std::expected<PemBlock, KeyError> read_pem(std::string_view text, std::string_view wanted) {
  // BIO_new_mem_buf takes an int and treats a negative length as a request to call strlen.
  if (text.size() > INT_MAX) return refused(KeyFault::Damaged);
  // The error queue is per thread and may hold older entries; the test on the last error below
  // must see only those of this read.
  ERR_clear_error();
  // The BIO reads straight from text without copying it.
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    // No BEGIN line means the text is not PEM at all; any other failure means a block that is
    // broken.
    const bool no_block = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return refused(no_block ? KeyFault::NotPem : KeyFault::Damaged);
  }
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
  // Headers such as Proc-Type mark an encrypted body in the traditional format. This is worked out
  // before header is freed.
  const bool has_headers = header != nullptr && header[0] != '\0';
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Comes before the header check, so a block of the wrong kind is reported by its label even if
  // it is also encrypted.
  if (auto fault = label_fault(block.label, wanted)) return std::unexpected(*fault);
  if (has_headers || block.der.empty()) return refused(KeyFault::Damaged);
  return block;
}

// Nothing when the AlgorithmIdentifier is id-ecPublicKey on prime256v1.
std::optional<KeyFault> algorithm_fault(const X509_ALGOR* identifier) {
  // All three results are borrowed from identifier and must not be freed.
  const ASN1_OBJECT* algorithm = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&algorithm, &parameter_type, &parameter, identifier);
  // Tested before the parameter, whose meaning depends on the algorithm: an RSA key with its NULL
  // parameter is thus NotP256, not Damaged.
  if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return KeyFault::NotP256;
  if (parameter_type == V_ASN1_UNDEF) return KeyFault::Damaged;
  // Catches other named curves, such as P-384, and curves spelled out as explicit parameters.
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
  // The scalar must lie in 1 to n - 1, n being the group's order. Comparing points would not catch
  // this alone, since d and d + n give the same point.
  if (d == nullptr || public_point == nullptr || BN_is_zero(d) || BN_is_negative(d) ||
      BN_cmp(d, EC_GROUP_get0_order(group)) >= 0) {
    return false;
  }
  Owned<EC_POINT, EC_POINT_free> expected(EC_POINT_new(group));
  Owned<BN_CTX, BN_CTX_free> context(BN_CTX_new());
  // With no second point given, EC_POINT_mul computes d times the generator. EC_POINT_cmp returns
  // 0 for equal, 1 for different and -1 for an error, so an error counts as inconsistent.
  return expected && context && EC_POINT_mul(group, expected.get(), d, nullptr, nullptr, context.get()) == 1 &&
         EC_POINT_cmp(group, expected.get(), public_point, context.get()) == 0;
}

// Unwraps two layers: PKCS#8 names the algorithm and holds an ECPrivateKey, which holds the
// scalar. Both must parse to their last byte.
std::expected<OwnedKey, KeyError> private_key_from_der(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it read, so p short of the end means trailing bytes.
  if (!info || p != bytes_of(der) + der.size()) return refused(KeyFault::Damaged);
  const ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* inner = nullptr;
  int inner_length = 0;
  const X509_ALGOR* identifier = nullptr;
  // inner points into info, which therefore has to stay alive until the inner key is parsed.
  if (PKCS8_pkey_get0(&algorithm, &inner, &inner_length, &identifier, info.get()) != 1) {
    return refused(KeyFault::Damaged);
  }
  if (auto fault = algorithm_fault(identifier)) return refused(*fault);
  // The curve is set beforehand because the inner structure may leave it out, the outer one having
  // named it.
  OwnedKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  // d2i fills this existing object instead of making a new one, so key remains the owner, also on
  // failure.
  EC_KEY* target = key.get();
  const unsigned char* q = inner;
  if (!key || d2i_ECPrivateKey(&target, &q, inner_length) == nullptr || q != inner + inner_length) {
    ERR_clear_error();
    return refused(KeyFault::Damaged);
  }
  // Curve parameters inside the inner structure replace the group set above, so the outer check
  // does not settle the curve.
  if (EC_GROUP_get_curve_name(EC_KEY_get0_group(key.get())) != NID_X9_62_prime256v1) {
    return refused(KeyFault::NotP256);
  }
  // Matters when the file carries a public point of its own; libcrypto derives a missing one from
  // the scalar.
  if (!consistent(key.get())) return refused(KeyFault::Damaged);
  return key;
}

std::expected<OwnedKey, KeyError> public_key_from_der(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  Owned<X509_PUBKEY, X509_PUBKEY_free> info(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // As with private keys, bytes after the structure are refused.
  if (!info || p != bytes_of(der) + der.size()) {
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
  // o2i needs a key that already has its group. The accepted point is 65 bytes: 0x04, then X and Y
  // at 32 each; a compressed one has 33. The length is tested before point[0] is read.
  EC_KEY* target = key.get();
  // Only the uncompressed form, the one key ids are taken over.
  if (!key || point_length != 65 || point[0] != 0x04 || o2i_ECPublicKey(&target, &point, point_length) == nullptr) {
    ERR_clear_error();
    return refused(KeyFault::Damaged);
  }
  return key;
}

// The SubjectPublicKeyInfo DER, the curve named and the point uncompressed.
std::string public_der(EC_KEY* key) {
  // Sets the form on the key itself. A private key read with a compressed point would otherwise
  // keep that form and get another id than its public key.
  EC_KEY_set_conv_form(key, POINT_CONVERSION_UNCOMPRESSED);
  EC_KEY_set_asn1_flag(key, OPENSSL_EC_NAMED_CURVE);
  // A null pointer makes i2d allocate the buffer, which has to go back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_EC_PUBKEY(key, &der);
  // Throws because key_id_of returns a plain string and has no way to report an error.
  if (length <= 0) throw std::bad_alloc();
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string key_id_of(EC_KEY* key) { return key_id_from_digest(sha256(public_der(key))); }

// The bytes a PEM writer left in a memory BIO.
std::string bio_text(BIO* bio) {
  // data points into the BIO's own buffer, so the bytes are copied out while the BIO is alive.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

SigningKey::SigningKey(std::unique_ptr<State> state, std::string key_id)
    : state_(std::move(state)), key_id_(std::move(key_id)) {}
// Defaulted where State is complete, as unique_ptr needs for destroying it.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, KeyError> SigningKey::from_pem(std::string_view pem) {
  prepare_libcrypto();
  const auto block = read_pem(pem, kPrivateLabel);
  if (!block) return std::unexpected(block.error());
  auto key = private_key_from_der(block->der);
  if (!key) return std::unexpected(key.error());
  // Taken before the key moves into the State, which leaves key empty.
  std::string id = key_id_of(key->get());
  return SigningKey(std::make_unique<State>(State{std::move(*key)}), std::move(id));
}

std::expected<std::string, CryptoError> SigningKey::sign(std::string_view message) const {
  const auto digest = sha256(message);
  // A nonce that yields s = 0 (odds of 2^-256) needs another one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Each attempt gets a fresh nonce inverse and r. Two different digests signed with one nonce
    // would reveal the private key.
    BIGNUM *k_inverse = nullptr, *r = nullptr;
    if (ECDSA_sign_setup(state_->key.get(), nullptr, &k_inverse, &r) != 1)
      return std::unexpected(crypto_error("ECDSA_sign_setup"));
    // Owned at once so that each way out of the loop body frees them, and cleared because the
    // nonce is as secret as the key.
    const Owned<BIGNUM, BN_clear_free> owned_k_inverse(k_inverse), owned_r(r);
    const Owned<ECDSA_SIG, ECDSA_SIG_free> signature(
        ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), k_inverse, r, state_->key.get()));
    // Given a ready-made nonce, libcrypto cannot choose another itself and returns null. Any other
    // failure also lands here, and after four attempts the queued error is returned.
    if (!signature) continue;
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    if (length <= 0) return std::unexpected(crypto_error("i2d_ECDSA_SIG"));
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
  }
  return std::unexpected(crypto_error("ECDSA_do_sign_ex"));
}

VerifyingKey::VerifyingKey(std::unique_ptr<State> state, std::string key_id)
    : state_(std::move(state)), key_id_(std::move(key_id)) {}
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

std::expected<VerifyingKey, KeyError> VerifyingKey::from_pem(std::string_view pem) {
  prepare_libcrypto();
  const auto block = read_pem(pem, kPublicLabel);
  if (!block) return std::unexpected(block.error());
  auto key = public_key_from_der(block->der);
  if (!key) return std::unexpected(key.error());
  std::string id = key_id_of(key->get());
  return VerifyingKey(std::make_unique<State>(State{std::move(*key)}), std::move(id));
}

bool VerifyingKey::verify(std::string_view message, std::string_view der_signature) const {
  // ECDSA_verify takes the length as an int, and the cast below must not change it.
  if (der_signature.size() > INT_MAX) return false;
  const auto digest = sha256(message);
  // ECDSA_verify refuses a signature that is not DER (it encodes what it read
  // again and compares).
  const bool verified = ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), bytes_of(der_signature),
                                     static_cast<int>(der_signature.size()), state_->key.get()) == 1;
  // A refused signature can leave errors queued, and crypto_error would later report the oldest of
  // them as its own.
  ERR_clear_error();
  return verified;
}

std::expected<KeyPair, CryptoError> generate_key_pair() {
  prepare_libcrypto();
  OwnedKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!key || EC_KEY_generate_key(key.get()) != 1) return std::unexpected(crypto_error("EC_KEY_generate_key"));
  // The PKCS#8 writer takes an EVP_PKEY. set1 adds a reference to the same EC_KEY, so key and pair
  // are each freed on their own.
  Owned<EVP_PKEY, EVP_PKEY_free> pair(EVP_PKEY_new());
  if (!pair || EVP_PKEY_set1_EC_KEY(pair.get(), key.get()) != 1)
    return std::unexpected(crypto_error("EVP_PKEY_set1_EC_KEY"));
  Owned<BIO, BIO_free_all> private_text(BIO_new(BIO_s_mem())), public_text(BIO_new(BIO_s_mem()));
  // Also sets the uncompressed form and the named curve on the shared key, so the writers below
  // use the encoding the id was taken over.
  const std::string id = key_id_of(key.get());
  // The null cipher and passphrase arguments make this an unencrypted PKCS#8 block.
  if (!private_text ||
      PEM_write_bio_PKCS8PrivateKey(private_text.get(), pair.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(crypto_error("PEM_write_bio_PKCS8PrivateKey"));
  }
  if (!public_text || PEM_write_bio_EC_PUBKEY(public_text.get(), key.get()) != 1) {
    return std::unexpected(crypto_error("PEM_write_bio_EC_PUBKEY"));
  }
  return KeyPair{bio_text(private_text.get()), bio_text(public_text.get()), id};
}

}  // namespace attest
