/*
 * Reads key files under a size cap, turns their PEM text into signing or verifying keys, and
 * writes new key pairs with the certificate files asked for. Loading goes through read_key_text,
 * which records whether others can open the file but leaves the refusal to its callers, since they
 * check it at different points. Failures come back as error values whose text names the kind of
 * file and its path. Writing builds all contents in memory, then creates the files in order and
 * removes the ones already created when a later one fails.
 */
#include "inputs/signing_keys.h"

#include <utility>
#include <vector>

#include "attest/certificates.h"
#include "platform/platform.h"

namespace tessaline {
namespace {

// A key file's bytes, and whether anyone but its owner may read or write it.
orsellan::Result<PrivateFile> read_key_text(const std::string& path, std::string_view what) {
  // A key file is a few hundred bytes; a wrong file given as one costs
  // neither memory nor time.
  constexpr std::size_t kLargestKeyFile = std::size_t{64} << 10;
  PrivateFile file;
  if (auto error = read_private_file(path, kLargestKeyFile, file)) {
    return orsellan::fail("cannot read " + std::string(what) + " '" + path + "': " + *error);
  }
  // An oversized file is reported through this flag and not as a read error, so it must be checked
  // before the bytes are used.
  if (file.too_large) {
    return orsellan::fail(std::string(what) + " '" + path +
                          "' is larger than 64 KiB; key files are a few hundred bytes");
  }
  return file;
}

std::unexpected<orsellan::Error> open_to_others(std::string_view what, const std::string& path) {
  return orsellan::fail(std::string(what) + " '" + path + "' is readable by others");
}

}  // namespace

orsellan::Result<std::string> read_key_file(const std::string& path, std::string_view what, bool must_be_private) {
  auto file = read_key_text(path, what);
  if (!file) return std::unexpected(file.error());
  if (must_be_private && file->open_to_others) return open_to_others(what, path);
  return std::move(file->bytes);
}

namespace {

std::unexpected<orsellan::Error> refused(std::string_view what, const std::string& path,
                                         const attest::KeyError& error) {
  return orsellan::fail(std::string(what) + " '" + path + "' " + attest::describe(error));
}

orsellan::Result<void> create(const std::string& path, std::string_view bytes, bool owner_only) {
  // Set by create_new_file to tell a path that is already taken from other write failures; it is
  // looked at only when an error came back.
  bool exists = false;
  if (auto error = create_new_file(path, bytes, owner_only, exists)) {
    if (exists) return orsellan::fail("'" + path + "' already exists: keygen never replaces a key");
    return orsellan::fail("cannot write '" + path + "': " + *error);
  }
  return {};
}

}  // namespace

orsellan::Result<attest::SigningKey> load_signing_key(const std::string& path) {
  constexpr std::string_view kWhat = "signing key";
  const auto file = read_key_text(path, kWhat);
  if (!file) return std::unexpected(file.error());
  // What is no private key at all is told so first: a public key given here
  // by mistake is open to others as public keys are.
  auto key = attest::SigningKey::from_pem(file->bytes);
  if (!key) return refused(kWhat, path, key.error());
  if (file->open_to_others) return open_to_others(kWhat, path);
  return std::move(*key);
}

orsellan::Result<std::vector<attest::VerifyingKey>> load_public_keys(const std::string& path) {
  constexpr std::string_view kWhat = "public key";
  // Public keys are meant to be shared, so the file's permissions are not checked here.
  const auto text = read_key_file(path, kWhat, false);
  if (!text) return std::unexpected(text.error());
  auto keys = attest::VerifyingKey::keyring_from_pem(*text);
  // A fault in the first block is told without a block number, so the message for a file with a
  // single key stays plain; a fault in block 2 or later needs the number to be found.
  if (!keys && keys.error().block == 1) return refused(kWhat, path, keys.error().error);
  if (!keys) {
    return orsellan::fail(std::string(kWhat) + " '" + path + "' (block " + std::to_string(keys.error().block) +
                          ") " + attest::describe(keys.error().error));
  }
  return std::move(*keys);
}

std::string public_key_path(const std::string& private_key_path) { return private_key_path + ".pub"; }

orsellan::Result<NewKey> write_new_key_pair(const std::string& path, const TsaCertificates& certificates) {
  const auto pair = attest::generate_key_pair();
  if (!pair) return orsellan::fail("cannot make a key pair: " + pair.error().message);
  NewKey made{pair->key_id, std::nullopt, std::nullopt};
  // Every file is made before any is written: a subject that is refused
  // leaves nothing behind.
  std::vector<std::pair<std::string, std::string>> files{{path, pair->private_pem},
                                                         {public_key_path(path), pair->public_pem}};
  // Tells a subject the caller wrote wrongly from a failure in making the certificate, so that the
  // message points at the input to correct.
  const auto refused_subject = [](const attest::CertificateError& error) {
    return orsellan::fail(error.input == attest::CertificateError::Input::Subject
                              ? "subject " + error.reason
                              : "cannot make the certificate: " + error.reason);
  };
  if (certificates.request_subject) {
    auto request = attest::make_certificate_request(pair->private_pem, *certificates.request_subject);
    if (!request) return refused_subject(request.error());
    made.request = path + ".csr";
    files.emplace_back(*made.request, std::move(*request));
  }
  if (certificates.self_signed_subject) {
    auto certificate = attest::make_self_signed_tsa_certificate(pair->private_pem, *certificates.self_signed_subject,
                                                                certificates.now_unix_seconds, kTestCertificateDays);
    if (!certificate) return refused_subject(certificate.error());
    made.certificate = path + ".crt";
    files.emplace_back(*made.certificate, std::move(*certificate));
  }
  // The private key is at index 0 and is the only file created owner-only, so it must stay first
  // in the list. With both certificates asked for, the order is PATH, PATH.pub, PATH.csr,
  // PATH.crt.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto written = create(files[i].first, files[i].second, i == 0); !written) {
      // If PATH.csr (i = 2) fails, PATH and PATH.pub are removed. The loop stops before i because
      // the path that failed may be a file that was there before this call, which must not be
      // deleted.
      for (std::size_t j = 0; j < i; ++j) remove_file(files[j].first);  // whole or not there at all
      return std::unexpected(written.error());
    }
  }
  return made;
}

}  // namespace tessaline
