// Any bytes, as a key file and as the DER inside one: the key-file readers
// never crash or read out of bounds; a private key they accept is held to DER
// as libcrypto's own encoder writes it, and signs what the public key read
// back from its public key file verifies; the bytes as a signature never
// verify without the key's.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attest/base64.h"
#include "attest/keys.h"
#include "key_files.h"

namespace {

std::string pem(std::string_view label, std::string_view der) {
  return "-----BEGIN " + std::string(label) + "-----\n" + attest::base64_encode(der) + "\n-----END " +
         std::string(label) + "-----\n";
}

// The DER of the input's first PEM block, as libcrypto reads it.
std::string der_in(std::string_view text) {
  attest::Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) std::abort();
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

void check_private(std::string_view text) {
  const auto key = attest::read_private_key(text);
  if (!key) return;
  // What the DER check let through is what libcrypto writes for what it read.
  const std::string der = der_in(text);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  attest::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  unsigned char* again = nullptr;
  const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &again) : -1;
  if (length < 0 || std::string_view(reinterpret_cast<const char*>(again), static_cast<std::size_t>(length)) != der)
    std::abort();
  OPENSSL_free(again);

  const auto signing = attest::SigningKey::from_pem(text);
  const auto verifying = attest::VerifyingKey::from_pem(pem("PUBLIC KEY", attest::public_key_der(key->get())));
  if (!signing || !verifying || signing->key_id() != verifying->key_id()) std::abort();
  const auto signature = signing->sign(text);
  if (!signature || !verifying->verify(text, *signature) || verifying->verify(text, text)) std::abort();
}

void check_public(std::string_view text) {
  const auto key = attest::read_public_key(text);
  if (!key) return;
  // An accepted public key file holds the one encoding of its key.
  if (der_in(text) != attest::public_key_der(key->get())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_private(input);
  check_public(input);
  // The DER inside a key file, without having to find its base64.
  check_private(pem("PRIVATE KEY", input));
  check_public(pem("PUBLIC KEY", input));
  return 0;
}
