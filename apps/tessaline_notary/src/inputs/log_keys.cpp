// Reading and making the log's key files.
#include "inputs/log_keys.h"

#include "inputs/signing_keys.h"
#include "platform/platform.h"

namespace tessaline {

// The parser's error is a phrase that completes the sentence begun by the file's kind and path.
orsellan::Result<attest::NoteSigner> load_log_key(const std::string& path) {
  constexpr std::string_view kWhat = "log key";
  const auto text = read_key_file(path, kWhat, true);
  if (!text) return std::unexpected(text.error());
  auto signer = attest::NoteSigner::from_text(*text);
  if (!signer) return orsellan::fail(std::string(kWhat) + " '" + path + "' " + signer.error());
  return std::move(*signer);
}

orsellan::Result<attest::NoteVerifier> load_log_verifier(const std::string& path) {
  constexpr std::string_view kWhat = "log verifier key";
  const auto text = read_key_file(path, kWhat, false);
  if (!text) return std::unexpected(text.error());
  std::string_view line = *text;
  // Only the first line is parsed, without its line feed or a carriage return before it, so a file
  // saved with Windows line endings reads the same. Later lines are ignored.
  if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto verifier = attest::NoteVerifier::from_text(line);
  if (!verifier) return orsellan::fail(std::string(kWhat) + " '" + path + "' " + verifier.error());
  return std::move(*verifier);
}

// Both files are created new, the signer key first. The verifier key text is returned only once
// both are written.
orsellan::Result<std::string> write_new_log_key(const std::string& path, std::string_view name) {
  auto key = attest::generate_log_key(name);
  if (!key) return orsellan::fail(key.error());
  const std::string public_path = public_key_path(path);
  bool exists = false;
  // The flag exists tells a file that was already there from other write failures, so the two get
  // different messages.
  if (auto error = create_new_file(path, key->signer_key_text + "\n", true, exists)) {
    if (exists) return orsellan::fail("'" + path + "' already exists: keygen never replaces a key");
    return orsellan::fail("cannot write '" + path + "': " + *error);
  }
  if (auto error = create_new_file(public_path, key->verifier_key + "\n", false, exists)) {
    // Without this a failed second write would leave a signer key with no verifier file, and a
    // retry would be refused because the path exists. The file removed is the one created just
    // above, as an existing one would have returned earlier.
    remove_file(path);  // whole or not there at all
    if (exists) return orsellan::fail("'" + public_path + "' already exists: keygen never replaces a key");
    return orsellan::fail("cannot write '" + public_path + "': " + *error);
  }
  return key->verifier_key;
}

}  // namespace tessaline
