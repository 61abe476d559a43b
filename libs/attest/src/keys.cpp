// Keys, signatures and new key pairs through libcrypto's EC_KEY and ECDSA
// interface, on every platform, linked statically. The provider (EVP) path
// costs 2 to 3 ms on every start (its algorithm name tables, the
// configuration file, the random generator's set-up); this path signs in a
// fraction of a millisecond from a cold start. To that end neither the
// configuration file nor the error texts are loaded (an error shows its
// codes), and on Linux libcrypto draws its random bytes straight from the
// system (getrandom), never through its provider-based generator; on Windows
// it keeps its own generator, seeded by the system.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <climits>
#include <mutex>

#ifndef _WIN32
#include <sys/random.h>

#include <cerrno>
#endif

#include "attest/keys.h"
#include "key_files.h"

namespace attest {

struct SigningKey::State {
  OwnedKey key;
};
struct VerifyingKey::State {
  OwnedKey key;
};

namespace {

#ifndef _WIN32
int system_random(unsigned char* buffer, int count) {
  while (count > 0) {
    const ssize_t n = ::getrandom(buffer, static_cast<std::size_t>(count), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer += n;
    count -= static_cast<int>(n);
  }
  return 1;
}
int system_random_ready() { return 1; }
const RAND_METHOD kSystemRandom = {nullptr, system_random, nullptr, nullptr, system_random, system_random_ready};
#endif

}  // namespace

bool random_bytes(unsigned char* buffer, int count) {
#ifndef _WIN32
  return system_random(buffer, count) == 1;
#else
  return RAND_bytes(buffer, count) == 1;
#endif
}

void prepare_libcrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
#ifndef _WIN32
    RAND_set_rand_method(&kSystemRandom);
    // OpenSSL 3.0's clean-up at exit makes the default generator's state
    // when nothing made it during the run, after the data it hangs from was
    // freed, and so leaves it behind (ossl_rand_cleanup_int): made now, it is
    // freed with everything else. Setting its type makes that state without
    // instantiating a generator, which would cost more than a signature.
    RAND_set_DRBG_type(nullptr, nullptr, nullptr, nullptr, nullptr);
#endif
  });
}

namespace {

CryptoError crypto_error(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return CryptoError{std::string(what) + " failed: " + text};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The bytes a PEM writer left in a memory BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

SigningKey::SigningKey(std::unique_ptr<State> state, std::string key_id)
    : state_(std::move(state)), key_id_(std::move(key_id)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, KeyError> SigningKey::from_pem(std::string_view pem) {
  prepare_libcrypto();
  auto key = read_private_key(pem);
  if (!key) return std::unexpected(key.error());
  std::string id = key_id_of(key->get());
  return SigningKey(std::make_unique<State>(State{std::move(*key)}), std::move(id));
}

std::expected<std::string, CryptoError> SigningKey::sign(std::string_view message) const {
  const auto digest = sha256(message);
  // A nonce that yields s = 0 (odds of 2^-256) needs another one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    BIGNUM *k_inverse = nullptr, *r = nullptr;
    if (ECDSA_sign_setup(state_->key.get(), nullptr, &k_inverse, &r) != 1)
      return std::unexpected(crypto_error("ECDSA_sign_setup"));
    const Owned<BIGNUM, BN_clear_free> owned_k_inverse(k_inverse), owned_r(r);
    const Owned<ECDSA_SIG, ECDSA_SIG_free> signature(
        ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), k_inverse, r, state_->key.get()));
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
  auto key = read_public_key(pem);
  if (!key) return std::unexpected(key.error());
  std::string id = key_id_of(key->get());
  return VerifyingKey(std::make_unique<State>(State{std::move(*key)}), std::move(id));
}

std::expected<std::vector<VerifyingKey>, KeyringError> VerifyingKey::keyring_from_pem(std::string_view pem) {
  prepare_libcrypto();
  auto read = read_public_keys(pem);
  if (!read) return std::unexpected(read.error());
  std::vector<VerifyingKey> keys;
  keys.reserve(read->size());
  for (OwnedKey& key : *read) {
    std::string id = key_id_of(key.get());
    keys.push_back(VerifyingKey(std::make_unique<State>(State{std::move(key)}), std::move(id)));
  }
  return keys;
}

bool VerifyingKey::verify(std::string_view message, std::string_view der_signature) const {
  if (der_signature.size() > INT_MAX) return false;
  const auto digest = sha256(message);
  // ECDSA_verify refuses a signature that is not DER (it encodes what it read
  // again and compares).
  const bool verified = ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), bytes_of(der_signature),
                                     static_cast<int>(der_signature.size()), state_->key.get()) == 1;
  ERR_clear_error();
  return verified;
}

std::expected<KeyPair, CryptoError> generate_key_pair() {
  prepare_libcrypto();
  OwnedKey key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!key || EC_KEY_generate_key(key.get()) != 1) return std::unexpected(crypto_error("EC_KEY_generate_key"));
  Owned<EVP_PKEY, EVP_PKEY_free> pair(EVP_PKEY_new());
  if (!pair || EVP_PKEY_set1_EC_KEY(pair.get(), key.get()) != 1)
    return std::unexpected(crypto_error("EVP_PKEY_set1_EC_KEY"));
  Owned<BIO, BIO_free_all> private_text(BIO_new(BIO_s_mem())), public_text(BIO_new(BIO_s_mem()));
  const std::string id = key_id_of(key.get());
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
