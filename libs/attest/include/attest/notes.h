// Signed notes with Ed25519: the text form in which the transparency log
// signs its checkpoints, the one Go's golang.org/x/mod/sumdb/note reads and
// writes, so that any note client checks them.
//
// A signed note is its text (valid UTF-8, no control characters but newline,
// ending in a newline), a blank line, then one line per signature:
// "— <name> <base64(key id || signature)>\n" (an em dash U+2014, a space).
// The key id is the first 4 bytes of SHA-256(name || 0x0A || 0x01 || the
// 32-byte public key), written as 8 lowercase hexadecimal digits in keys.
//
// Key texts, one line each (a trailing newline, or CR LF, is allowed):
//   signing key   "PRIVATE+KEY+<name>+<key id>+<base64(0x01 || 32-byte seed)>"
//                 exactly what Go's note.NewSigner reads and note.GenerateKey
//                 writes; the file the log's operator keeps.
//   verifier key  "<name>+<key id>+<base64(0x01 || 32-byte public key)>"
//                 what note.NewVerifier reads; published for the log's clients.
// A key name is non-empty UTF-8 without spaces (Unicode's), plus signs or
// control characters. A key's id must be its own: a text whose id does not
// match its name and key is refused.
//
// Secrets: nothing here puts any part of a signing key's text in a message,
// and its seed is cleansed from memory once read. Ed25519 signatures are
// deterministic: one key and one text always give the same note, byte for
// byte the one Go's note.Sign gives.
//
// Signers and verifiers are immutable once made; each may be used by one
// thread at a time. Nothing here throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "attest/keys.h"

namespace attest {

// The largest note open_note reads, and its most signature lines.
inline constexpr std::size_t kMaxNoteSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxNoteSignatures = 100;

// True when the name may name a note key (and so a log): see above.
bool is_valid_note_key_name(std::string_view name);

class NoteSigner {
 public:
  // Reads a signing key text. The error is the end of a sentence about the
  // text, never quoting any of it: "is not a log signing key
  // (PRIVATE+KEY+<name>+<key id>+<key>)", "is a log verifier key, not a
  // signing key", "is a log signing key whose key id is not its key's", ...
  static std::expected<NoteSigner, std::string> from_text(std::string_view text);

  NoteSigner(NoteSigner&&) noexcept;
  NoteSigner& operator=(NoteSigner&&) noexcept;
  ~NoteSigner();

  const std::string& name() const { return name_; }
  std::uint32_t key_id() const { return key_id_; }
  // The verifier key text, "<name>+<key id>+<base64>", without a newline.
  std::string verifier_key() const;

  // The whole signed note: the text, a blank line and this key's signature
  // line. A text that is not UTF-8, holds a control character other than
  // newline or does not end in a newline is refused with a finished message
  // ("the note text ..."), as is a failure of libcrypto.
  std::expected<std::string, CryptoError> sign(std::string_view text) const;

  struct State;  // the backend's

 private:
  NoteSigner(std::unique_ptr<State> state, std::string name, std::uint32_t key_id);
  std::unique_ptr<State> state_;
  std::string name_;
  std::uint32_t key_id_;
};

class NoteVerifier {
 public:
  // Reads a verifier key text. The error is the end of a sentence about the
  // text: "is not a log verifier key (<name>+<key id>+<key>)", "is a log
  // signing key, not a verifier key" (without quoting it), ...
  static std::expected<NoteVerifier, std::string> from_text(std::string_view text);

  NoteVerifier(NoteVerifier&&) noexcept;
  NoteVerifier& operator=(NoteVerifier&&) noexcept;
  ~NoteVerifier();

  const std::string& name() const { return name_; }
  std::uint32_t key_id() const { return key_id_; }
  // True when the signature (without the key id) is this key's over the text.
  bool verify(std::string_view text, std::string_view signature) const;

  struct State;

 private:
  NoteVerifier(std::unique_ptr<State> state, std::string name, std::uint32_t key_id);
  std::unique_ptr<State> state_;
  std::string name_;
  std::uint32_t key_id_;
};

// The text of a signed note that the verifier's key signed. The text ends at
// the note's last blank line; signatures of other keys (another name, or
// the same name with another key id) are passed over. Refused, with a
// finished message:
//   "not a signed note: <why>"  larger than kMaxNoteSize, not UTF-8, a
//       control character, no blank line, a signature line not of the form
//       "— <name> <base64>", more than kMaxNoteSignatures signatures;
//   "the note's signature by <name> does not verify"  any signature of the
//       verifier's name and id that does not verify;
//   "the note is not signed by <name>"  no signature of the verifier's key.
// Base64 is read strictly (canonical, padded), as base64_decode reads it.
std::expected<std::string, std::string> open_note(std::string_view signed_note, const NoteVerifier& verifier);

// A new signing key from the system's random source, and its verifier key,
// each without a trailing newline. Refused with a finished message when the
// name is not a valid key name, or when libcrypto fails.
struct NewLogKey {
  std::string signer_key_text;
  std::string verifier_key;
};
std::expected<NewLogKey, std::string> generate_log_key(std::string_view name);

}  // namespace attest
