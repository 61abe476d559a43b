// Certificate requests (X509_REQ) and self-signed test certificates (X509)
// for a time-stamping key, their extensions made by X509V3_EXT_nconf_nid
// from the same texts an openssl configuration file would hold.
#include "attest/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <vector>

#include "tsa_internal.h"

namespace attest {
namespace {

std::unexpected<CertificateError> refuse(CertificateError::Input input, std::string reason) {
  return std::unexpected(CertificateError{input, std::move(reason)});
}

// Files a libcrypto failure under Crypto, so a caller can tell it from a refusal of the key or the
// subject it passed in.
std::unexpected<CertificateError> crypto(std::string_view what) {
  return refuse(CertificateError::Input::Crypto, crypto_failure(what).message);
}

struct Attribute {
  std::string type;
  std::string value;
};

// "C=DE, O=Acme\, Inc., CN=\"Example, TSA\"" as its attributes, in order.
std::expected<std::vector<Attribute>, std::string> parse_subject(std::string_view text) {
  // Two passes: split at the commas outside quotes, then split each part at its first equals sign.
  // "C=DE, O=Acme\, Inc." first gives "C=DE" and " O=Acme, Inc.", the escaped comma already plain
  // text.
  std::vector<Attribute> attributes;
  std::string part;
  std::vector<std::string> parts;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape works inside quotes too. A backslash that ends the text has nothing to escape and
    // is kept as a character by the last branch.
    if (text[i] == '\\' && i + 1 < text.size()) {
      part.push_back(text[++i]);
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      parts.push_back(std::move(part));
      // A moved-from string holds an unspecified value, so it is emptied before the next part is
      // collected.
      part.clear();
    } else {
      part.push_back(text[i]);
    }
  }
  // The last part has no comma after it. An empty text or a trailing comma therefore leaves an
  // empty part here, which the loop below refuses.
  parts.push_back(std::move(part));
  for (std::string& p : parts) {
    const auto first = p.find_first_not_of(' ');
    p = first == std::string::npos ? std::string() : p.substr(first);
    // Only the first equals sign separates, so "CN=a=b" has the value "a=b". An empty type or an
    // empty value is refused.
    const auto equals = p.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == p.size()) {
      return std::unexpected("'" + p + "' is not TYPE=value");
    }
    attributes.push_back({p.substr(0, equals), p.substr(equals + 1)});
  }
  return attributes;
}

using OwnedName = Owned<X509_NAME, X509_NAME_free>;

// With test_only the name is bound to show the marker: it is appended to each CN given, and a
// subject without one gets a CN that carries it.
std::expected<OwnedName, CertificateError> name_of_subject(std::string_view text, bool test_only) {
  auto attributes = parse_subject(text);
  if (!attributes) return refuse(CertificateError::Input::Subject, "is not a subject: " + attributes.error());
  bool has_cn = false;
  for (auto& attribute : *attributes) {
    if (attribute.type == "CN") {
      has_cn = true;
      if (test_only) attribute.value += kTestOnlyMarker;
    }
  }
  if (test_only && !has_cn) attributes->push_back({"CN", "tessaline-notary time-stamping" + std::string(kTestOnlyMarker)});
  OwnedName name(X509_NAME_new());
  if (!name) throw std::bad_alloc();
  for (const auto& [type, value] : *attributes) {
    // The -1 and 0 append each attribute as an RDN of its own, which keeps the order of the text.
    // libcrypto also applies the type's length limits: "C=Germany" fails because a country is two
    // letters.
    if (X509_NAME_add_entry_by_txt(name.get(), type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                   -1, 0) != 1) {
      // The refusal has its own text; an error left in the thread's queue could be taken for the
      // cause of a later failure.
      ERR_clear_error();
      return refuse(CertificateError::Input::Subject,
                    "is not a subject: " + type + "=" + value + " has an unknown type or a value that does not fit it");
    }
  }
  return name;
}

std::expected<TsaKey, CertificateError> key_of(std::string_view pem) {
  prepare_libcrypto();
  auto key = read_tsa_key(pem);
  if (!key) return refuse(CertificateError::Input::Key, std::move(key.error()));
  return std::move(*key);
}

using OwnedExtension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
// Frees the stack together with its elements, so an extension that has been pushed belongs to the
// stack.
void free_extensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

// Null when libcrypto cannot make the extension from the text; callers must check before use.
OwnedExtension extension(X509V3_CTX* context, int nid, const char* value) {
  return OwnedExtension(X509V3_EXT_nconf_nid(nullptr, context, nid, value));
}


}  // namespace

std::expected<std::string, CertificateError> make_certificate_request(std::string_view key_pem,
                                                                      std::string_view subject) {
  auto key = key_of(key_pem);
  if (!key) return std::unexpected(key.error());
  auto name = name_of_subject(subject, false);
  if (!name) return std::unexpected(name.error());
  Owned<X509_REQ, X509_REQ_free> request(X509_REQ_new());
  Owned<STACK_OF(X509_EXTENSION), free_extensions> extensions(sk_X509_EXTENSION_new_null());
  if (!request || !extensions) throw std::bad_alloc();
  X509V3_CTX context;
  X509V3_set_ctx(&context, nullptr, nullptr, request.get(), nullptr, 0);
  OwnedExtension usage = extension(&context, NID_ext_key_usage, "critical,timeStamping");
  if (!usage || sk_X509_EXTENSION_push(extensions.get(), usage.get()) <= 0) return crypto("making the extension request");
  // The push stored the bare pointer, so ownership is given up only once it has succeeded.
  // Released earlier, a failed push would leak it; not released, it would be freed twice.
  usage.release();
  // Version 0 is how v1 is encoded. Signing comes last because the signature covers the fields set
  // before it, and it returns the signature's length, hence the test for <= 0.
  if (X509_REQ_set_version(request.get(), 0) != 1 || X509_REQ_set_subject_name(request.get(), name->get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key->key.get()) != 1 ||
      X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_sign(request.get(), key->key.get(), key->digest) <= 0) {
    return crypto("making the certificate request");
  }
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) throw std::bad_alloc();
  return bio_text(bio.get());
}

std::expected<std::string, CertificateError> make_self_signed_tsa_certificate(std::string_view key_pem,
                                                                              std::string_view subject,
                                                                              std::int64_t now_unix_seconds, int days) {
  auto key = key_of(key_pem);
  if (!key) return std::unexpected(key.error());
  auto name = name_of_subject(subject, true);
  if (!name) return std::unexpected(name.error());
  Owned<X509, X509_free> certificate(X509_new());
  if (!certificate) throw std::bad_alloc();
  unsigned char random[16];
  if (!random_bytes(random, sizeof random)) return crypto("drawing a serial number");
  // Clearing the top bit keeps the DER INTEGER positive without a padding byte: a first byte of
  // 0xC3 becomes 0x43, leaving 127 random bits.
  random[0] &= 0x7F;
  Owned<BIGNUM, BN_free> serial(BN_bin2bn(random, sizeof random, nullptr));
  time_t now = static_cast<time_t>(now_unix_seconds);
  // Version 2 means v3, the first that allows extensions. Subject and issuer are the same name,
  // and both validity dates count from the time passed in, not from the system clock.
  if (!serial || X509_set_version(certificate.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
      X509_set_subject_name(certificate.get(), name->get()) != 1 ||
      X509_set_issuer_name(certificate.get(), name->get()) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, &now) == nullptr ||
      X509_set_pubkey(certificate.get(), key->key.get()) != 1) {
    return crypto("making the certificate");
  }
  X509V3_CTX context;
  // The certificate is its own issuer. Its public key must already be set, since the "hash" key
  // identifier below is computed from it.
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  // TsaIdentity::load demands a critical extendedKeyUsage with timeStamping as its only purpose;
  // changing that entry would make the certificate unusable there.
  constexpr std::pair<int, const char*> kExtensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "critical,timeStamping"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : kExtensions) {
    OwnedExtension made = extension(&context, nid, value);
    // X509_add_ext adds a copy, so the original is still freed on each round, unlike the pushed
    // extension in the request.
    if (!made || X509_add_ext(certificate.get(), made.get(), -1) != 1) return crypto("making the certificate's extensions");
  }
  // Signed with the key whose public half it carries, and only after the last extension is in, as
  // a later change would not be covered by the signature.
  if (X509_sign(certificate.get(), key->key.get(), key->digest) <= 0) return crypto("signing the certificate");
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) throw std::bad_alloc();
  return bio_text(bio.get());
}

}  // namespace attest
