/*
 * Loads the time-stamping key and then its certificate chain, and builds the identity from the two
 * together. Each failure is worded with the path of the file to blame.
 */
#include "inputs/authority.h"

#include "inputs/signing_keys.h"
#include "platform/platform.h"
#include "platform/small_file.h"

namespace tessaline {

orsellan::Result<Authority> load_authority(const AuthoritySettings& settings, std::int64_t now_unix_seconds) {
  // Both paths are dereferenced unchecked. authority_settings yields both or neither, so a caller
  // has to rule out neither first.
  const std::string& key_path = *settings.key;
  const std::string& cert_path = *settings.cert;
  const auto key = read_key_file(key_path, "time-stamping key", true);
  if (!key) return std::unexpected(key.error());
  // A chain is a few certificates: a larger file is not one.
  const auto chain = read_small_file(cert_path, std::size_t{1} << 20);
  if (!chain) return orsellan::fail("cannot read time-stamping certificate '" + cert_path + "': " + chain.error());
  if (chain->too_large) {
    return orsellan::fail("time-stamping certificate '" + cert_path + "' is larger than 1 MiB; a chain is a few KiB");
  }
  auto identity = attest::TsaIdentity::load(*key, chain->bytes, now_unix_seconds);
  if (!identity) {
    // The identity is built from two files, so the refusal says which input it concerns and the
    // message names that path.
    const bool about_key = identity.error().input == attest::TsaRefusal::Input::Key;
    return orsellan::fail(std::string("time-stamping ") + (about_key ? "key '" + key_path : "certificate '" + cert_path) +
                          "' " + identity.error().reason);
  }
  return Authority{std::move(*identity), settings.tokens};
}

}  // namespace tessaline
