// What the time-stamping sources share inside the library: the identity's
// state, the time-stamping key reader (the identity and the certificate
// makers take the same keys), names as one line, and libcrypto's error queue
// as text. Not part of the library's contract.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <optional>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include "attest/timestamps.h"
#include "key_files.h"
#include "token_writer.h"

namespace attest {

using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedX509 = Owned<X509, X509_free>;
void free_certificates(STACK_OF(X509) * certificates);
using OwnedCertificates = Owned<STACK_OF(X509), free_certificates>;

// A key TsaIdentity accepts, with the digest it signs with.
struct TsaKey {
  OwnedPkey key;
  const EVP_MD* digest = nullptr;
  std::string algorithm;  // "ECDSA P-256 with SHA-256", ...
};
// Refusals are the end of a sentence about the key file.
std::expected<TsaKey, std::string> read_tsa_key(std::string_view pem);

struct TsaIdentity::State {
  TsaKey key;
  OwnedX509 certificate;
  OwnedCertificates intermediates;  // may be empty, never null
  std::string subject;
  std::string chain_pem;
  // Writers not in use. A grant takes one (or makes one when none is
  // free) and puts it back, so that grants may run on several threads at
  // once, each with its own signing context.
  mutable std::mutex writers_mutex;
  mutable std::vector<std::unique_ptr<TokenWriter>> spare_writers;
};

// The name as one line in its own order (see timestamps.h).
std::string name_line(const X509_NAME* name);

// The imprint algorithm of a digest's NID, if it is one accepted.
std::optional<DigestAlgorithm> algorithm_of(int nid);

// An OID as dotted digits (numeric), or by its short name when it has one.
std::string object_text(const ASN1_OBJECT* object, bool numeric);

// The content octets of a DER INTEGER: its value exactly as encoded.
std::string integer_content(const ASN1_INTEGER* integer);

// "what failed: " and libcrypto's first queued error; the queue is emptied.
CryptoError crypto_failure(std::string_view what);

// The DER of an object libcrypto encodes with an i2d function.
template <class T>
std::string der_of(const T* object, int (*encode)(const T*, unsigned char**)) {
  unsigned char* bytes = nullptr;
  const int length = encode(object, &bytes);
  if (length < 0) return {};
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return out;
}

inline const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The bytes a writer left in a memory BIO.
std::string bio_text(BIO* bio);

}  // namespace attest
