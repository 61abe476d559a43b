#include "inputs/authority.h"

#include "platform/platform.h"

namespace tessaline {

orsellan::Result<Authority> load_authority(const AuthoritySettings& settings, std::int64_t now_unix_seconds) {
  const std::string& key_path = *settings.key;
  const std::string& cert_path = *settings.cert;
  PrivateFile key;
  if (auto error = read_private_file(key_path, key)) {
    return orsellan::fail("cannot read time-stamping key '" + key_path + "': " + *error);
  }
  if (key.open_to_others) return orsellan::fail("time-stamping key '" + key_path + "' is readable by others");
  std::string chain;
  if (auto error = read_blocks(cert_path, [&](std::string_view block) {
        chain.append(block);
        // A chain is a few certificates: a larger file is not one.
        return chain.size() <= (std::size_t{1} << 20);
      })) {
    return orsellan::fail("cannot read time-stamping certificate '" + cert_path + "': " + *error);
  }
  if (chain.size() > (std::size_t{1} << 20)) {
    return orsellan::fail("time-stamping certificate '" + cert_path + "' is larger than 1 MiB; a chain is a few KiB");
  }
  auto identity = attest::TsaIdentity::load(key.bytes, chain, now_unix_seconds);
  if (!identity) {
    const bool about_key = identity.error().input == attest::TsaRefusal::Input::Key;
    return orsellan::fail(std::string("time-stamping ") + (about_key ? "key '" + key_path : "certificate '" + cert_path) +
                          "' " + identity.error().reason);
  }
  return Authority{std::move(*identity), settings.tokens};
}

}  // namespace tessaline
