#include "inputs/signing_keys.h"

#include "platform/platform.h"

namespace tessaline {
namespace {

orsellan::Result<std::string> read_key_file(const std::string& path, std::string_view what, bool must_be_private) {
  // A key file is a few hundred bytes; a wrong file given as one costs
  // neither memory nor time.
  constexpr std::size_t kLargestKeyFile = std::size_t{64} << 10;
  PrivateFile file;
  if (auto error = read_private_file(path, kLargestKeyFile, file)) {
    return orsellan::fail("cannot read " + std::string(what) + " '" + path + "': " + *error);
  }
  if (file.too_large) {
    return orsellan::fail(std::string(what) + " '" + path +
                          "' is larger than 64 KiB; key files are a few hundred bytes");
  }
  if (must_be_private && file.open_to_others) {
    return orsellan::fail(std::string(what) + " '" + path + "' is readable by others");
  }
  return std::move(file.bytes);
}

std::unexpected<orsellan::Error> refused(std::string_view what, const std::string& path,
                                         const attest::KeyError& error) {
  return orsellan::fail(std::string(what) + " '" + path + "' " + attest::describe(error));
}

orsellan::Result<void> create(const std::string& path, std::string_view bytes, bool owner_only) {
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
  const auto text = read_key_file(path, kWhat, true);
  if (!text) return std::unexpected(text.error());
  auto key = attest::SigningKey::from_pem(*text);
  if (!key) return refused(kWhat, path, key.error());
  return std::move(*key);
}

orsellan::Result<attest::VerifyingKey> load_public_key(const std::string& path) {
  constexpr std::string_view kWhat = "public key";
  const auto text = read_key_file(path, kWhat, false);
  if (!text) return std::unexpected(text.error());
  auto key = attest::VerifyingKey::from_pem(*text);
  if (!key) return refused(kWhat, path, key.error());
  return std::move(*key);
}

std::string public_key_path(const std::string& private_key_path) { return private_key_path + ".pub"; }

orsellan::Result<std::string> write_new_key_pair(const std::string& path) {
  const auto pair = attest::generate_key_pair();
  if (!pair) return orsellan::fail("cannot make a key pair: " + pair.error().message);
  if (auto written = create(path, pair->private_pem, true); !written) return std::unexpected(written.error());
  if (auto written = create(public_key_path(path), pair->public_pem, false); !written) {
    remove_file(path);  // the pair is whole or not there at all
    return std::unexpected(written.error());
  }
  return pair->key_id;
}

}  // namespace tessaline
