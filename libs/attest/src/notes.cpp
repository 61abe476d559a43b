// Signed notes: the key texts parsed by hand, Ed25519 through libcrypto's
// EVP interface (raw keys, EVP_DigestSign without a digest), and the note
// read line by line as Go's note.Open reads it, with the same limits.
#include "attest/notes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <optional>

#include "attest/base64.h"
#include "key_files.h"

namespace attest {

using OwnedPkey = Owned<EVP_PKEY, EVP_PKEY_free>;

struct NoteSigner::State {
  OwnedPkey key;
};
struct NoteVerifier::State {
  OwnedPkey key;
};

namespace {

constexpr unsigned char kEd25519Type = 0x01;
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::string_view kSignerPrefix = "PRIVATE+KEY+";
constexpr std::string_view kSignaturePrefix = "\xE2\x80\x94 ";  // an em dash, a space

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string libcrypto_failure(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + " failed: " + text;
}

// A string whose bytes are cleansed before it is freed: a decoded seed.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The code point at the front of the text and its length in bytes; a length
// of 0 when the front is not UTF-8 (overlong forms, surrogates and code
// points past U+10FFFF are not, as Go's unicode/utf8 has it).
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune decode_rune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size;
  char32_t value, least;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < size) return {0, 0};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, size};
}

// Unicode's White_Space, as Go's unicode.IsSpace has it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Why a note (or its text) is not one: nothing when it is UTF-8 with no
// control character but newline.
std::optional<std::string> text_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = decode_rune(text.substr(i));
    if (rune.size == 0) return "it is not UTF-8 text";
    if (rune.value < 0x20 && rune.value != '\n') return "it holds a control character other than newline";
    i += rune.size;
  }
  return std::nullopt;
}

std::string_view without_line_end(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  return text;
}

// The text up to the first separator, and what follows it; nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text, char separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

std::optional<std::uint32_t> parse_key_id(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  std::uint32_t id = 0;
  for (const char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    id = (id << 4) | static_cast<std::uint32_t>(digit);
  }
  return id;
}

std::string key_id_hex(std::uint32_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, id >>= 4) hex[static_cast<std::size_t>(i)] = kDigits[id & 0xF];
  return hex;
}

std::string big_endian(std::uint32_t id) {
  return {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id)};
}

std::uint32_t key_id_of(std::string_view name, std::string_view public_key) {
  std::string input(name);
  input += '\n';
  input += static_cast<char>(kEd25519Type);
  input += public_key;
  const auto digest = sha256(input);
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
         std::uint32_t{digest[3]};
}

std::optional<std::string> raw_public_key(EVP_PKEY* key) {
  std::string bytes(kEd25519KeySize, '\0');
  std::size_t size = bytes.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(bytes.data()), &size) != 1 ||
      size != kEd25519KeySize) {
    ERR_clear_error();
    return std::nullopt;
  }
  return bytes;
}

std::string verifier_key_text(std::string_view name, std::uint32_t id, std::string_view public_key) {
  std::string typed(1, static_cast<char>(kEd25519Type));
  typed += public_key;
  return std::string(name) + "+" + key_id_hex(id) + "+" + base64_encode(typed);
}

// The parts of "<name>+<key id>+<base64(type || key)>", when it has them.
struct KeyParts {
  std::string_view name;
  std::uint32_t id;
  Secret typed_key;  // the type byte, then the key
};
std::optional<KeyParts> key_parts(std::string_view text) {
  const auto name_rest = split_once(text, '+');
  if (!name_rest) return std::nullopt;
  const auto id_key = split_once(name_rest->second, '+');
  if (!id_key) return std::nullopt;
  const auto id = parse_key_id(id_key->first);
  auto key = base64_decode(id_key->second);
  if (!id || !key || key->empty()) {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return std::nullopt;
  }
  KeyParts parts{name_rest->first, *id, Secret{std::move(*key)}};
  return parts;
}

constexpr std::string_view kNotSigner = "is not a log signing key (PRIVATE+KEY+<name>+<key id>+<key>)";
constexpr std::string_view kNotVerifier = "is not a log verifier key (<name>+<key id>+<key>)";
constexpr std::string_view kNameRule = "empty or holds a space, a plus sign or a control character";

std::unexpected<std::string> refused(std::string_view why) { return std::unexpected(std::string(why)); }

}  // namespace

bool is_valid_note_key_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const Rune rune = decode_rune(name.substr(i));
    if (rune.size == 0 || rune.value < 0x20 || rune.value == '+' || is_space(rune.value))
      return false;
    i += rune.size;
  }
  return true;
}

NoteSigner::NoteSigner(std::unique_ptr<State> state, std::string name, std::uint32_t key_id)
    : state_(std::move(state)), name_(std::move(name)), key_id_(key_id) {}
NoteSigner::NoteSigner(NoteSigner&&) noexcept = default;
NoteSigner& NoteSigner::operator=(NoteSigner&&) noexcept = default;
NoteSigner::~NoteSigner() = default;

std::expected<NoteSigner, std::string> NoteSigner::from_text(std::string_view text) {
  prepare_libcrypto();
  text = without_line_end(text);
  if (!text.starts_with(kSignerPrefix)) {
    if (NoteVerifier::from_text(text)) return refused("is a log verifier key, not a signing key");
    return refused(kNotSigner);
  }
  const auto parts = key_parts(text.substr(kSignerPrefix.size()));
  if (!parts) return refused(kNotSigner);
  const std::string& typed = parts->typed_key.bytes;
  if (static_cast<unsigned char>(typed[0]) != kEd25519Type)
    return refused("is a log signing key of another algorithm than Ed25519");
  if (typed.size() != 1 + kEd25519KeySize) return refused(kNotSigner);
  if (!is_valid_note_key_name(parts->name)) return refused("is a log signing key whose name is " + std::string(kNameRule));
  OwnedPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(typed) + 1, kEd25519KeySize));
  if (!key) return refused(libcrypto_failure("EVP_PKEY_new_raw_private_key"));
  const auto public_key = raw_public_key(key.get());
  if (!public_key) return refused("EVP_PKEY_get_raw_public_key failed");
  if (key_id_of(parts->name, *public_key) != parts->id) return refused("is a log signing key whose key id is not its key's");
  return NoteSigner(std::make_unique<State>(State{std::move(key)}), std::string(parts->name), parts->id);
}

std::string NoteSigner::verifier_key() const {
  // A key made from its seed always has its public half.
  return verifier_key_text(name_, key_id_, raw_public_key(state_->key.get()).value_or(""));
}

std::expected<std::string, CryptoError> NoteSigner::sign(std::string_view text) const {
  if (!text.ends_with('\n')) return std::unexpected(CryptoError{"the note text does not end in a newline"});
  if (const auto fault = text_fault(text)) return std::unexpected(CryptoError{"the note text cannot be signed: " + *fault});
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, state_->key.get()) != 1)
    return std::unexpected(CryptoError{libcrypto_failure("EVP_DigestSignInit")});
  std::array<unsigned char, kEd25519SignatureSize> signature{};
  std::size_t size = signature.size();
  if (EVP_DigestSign(context.get(), signature.data(), &size, bytes_of(text), text.size()) != 1 ||
      size != signature.size())
    return std::unexpected(CryptoError{libcrypto_failure("EVP_DigestSign")});
  std::string id_and_signature = big_endian(key_id_);
  id_and_signature.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  std::string note(text);
  note += '\n';
  note += kSignaturePrefix;
  note += name_;
  note += ' ';
  note += base64_encode(id_and_signature);
  note += '\n';
  return note;
}

NoteVerifier::NoteVerifier(std::unique_ptr<State> state, std::string name, std::uint32_t key_id)
    : state_(std::move(state)), name_(std::move(name)), key_id_(key_id) {}
NoteVerifier::NoteVerifier(NoteVerifier&&) noexcept = default;
NoteVerifier& NoteVerifier::operator=(NoteVerifier&&) noexcept = default;
NoteVerifier::~NoteVerifier() = default;

std::expected<NoteVerifier, std::string> NoteVerifier::from_text(std::string_view text) {
  prepare_libcrypto();
  text = without_line_end(text);
  if (text.starts_with(kSignerPrefix)) return refused("is a log signing key, not a verifier key");
  const auto parts = key_parts(text);
  if (!parts) return refused(kNotVerifier);
  const std::string& typed = parts->typed_key.bytes;
  if (static_cast<unsigned char>(typed[0]) != kEd25519Type)
    return refused("is a log verifier key of another algorithm than Ed25519");
  if (typed.size() != 1 + kEd25519KeySize) return refused(kNotVerifier);
  if (!is_valid_note_key_name(parts->name)) return refused("is a log verifier key whose name is " + std::string(kNameRule));
  const std::string_view public_key = std::string_view(typed).substr(1);
  if (key_id_of(parts->name, public_key) != parts->id) return refused("is a log verifier key whose key id is not its key's");
  OwnedPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  if (!key) return refused(libcrypto_failure("EVP_PKEY_new_raw_public_key"));
  return NoteVerifier(std::make_unique<State>(State{std::move(key)}), std::string(parts->name), parts->id);
}

bool NoteVerifier::verify(std::string_view text, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  const bool verified = context &&
                        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, state_->key.get()) == 1 &&
                        EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(text),
                                         text.size()) == 1;
  ERR_clear_error();
  return verified;
}

std::expected<std::string, std::string> open_note(std::string_view signed_note, const NoteVerifier& verifier) {
  const auto malformed = [](std::string_view why) { return std::unexpected("not a signed note: " + std::string(why)); };
  if (signed_note.size() > kMaxNoteSize) return malformed("it is larger than 1 MiB");
  if (const auto fault = text_fault(signed_note)) return malformed(*fault);
  const auto split = signed_note.rfind("\n\n");
  if (split == std::string_view::npos) return malformed("no blank line parts its text from its signatures");
  const std::string_view text = signed_note.substr(0, split + 1);
  std::string_view signatures = signed_note.substr(split + 2);
  if (signatures.empty()) return malformed("no signature follows its last blank line");
  if (!signatures.ends_with('\n')) return malformed("its last signature line does not end in a newline");

  std::size_t count = 0;
  bool verified = false;
  while (!signatures.empty()) {
    const auto end = signatures.find('\n');
    std::string_view line = signatures.substr(0, end);
    signatures.remove_prefix(end + 1);
    if (++count > kMaxNoteSignatures) return malformed("it has more than 100 signatures");
    const auto bad_line = malformed("signature line " + std::to_string(count) + " is not \"— <name> <base64>\"");
    if (!line.starts_with(kSignaturePrefix)) return bad_line;
    line.remove_prefix(kSignaturePrefix.size());
    const auto name_signature = split_once(line, ' ');
    if (!name_signature || !is_valid_note_key_name(name_signature->first)) return bad_line;
    const auto id_signature = base64_decode(name_signature->second);
    if (!id_signature || id_signature->size() < 5) return bad_line;
    const std::string_view bytes = *id_signature;
    const std::uint32_t id = (std::uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
                             (std::uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
                             (std::uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
                             std::uint32_t{static_cast<unsigned char>(bytes[3])};
    // Another key's signature, even one of the same name or id, is not ours to judge.
    if (name_signature->first != verifier.name() || id != verifier.key_id()) continue;
    if (!verifier.verify(text, bytes.substr(4)))
      return std::unexpected("the note's signature by " + verifier.name() + " does not verify");
    verified = true;
  }
  if (!verified) return std::unexpected("the note is not signed by " + verifier.name());
  return std::string(text);
}

std::expected<NewLogKey, std::string> generate_log_key(std::string_view name) {
  if (!is_valid_note_key_name(name))
    return std::unexpected(std::string("a log key's name must be non-empty, without spaces, plus signs or control characters"));
  prepare_libcrypto();
  Secret typed_seed{std::string(1 + kEd25519KeySize, '\0')};
  typed_seed.bytes[0] = static_cast<char>(kEd25519Type);
  unsigned char* seed = reinterpret_cast<unsigned char*>(typed_seed.bytes.data()) + 1;
  if (!random_bytes(seed, static_cast<int>(kEd25519KeySize)))
    return std::unexpected(std::string("the system's random source failed"));
  const OwnedPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kEd25519KeySize));
  if (!key) return std::unexpected(libcrypto_failure("EVP_PKEY_new_raw_private_key"));
  const auto public_key = raw_public_key(key.get());
  if (!public_key) return std::unexpected(std::string("EVP_PKEY_get_raw_public_key failed"));
  const std::uint32_t id = key_id_of(name, *public_key);
  return NewLogKey{std::string(kSignerPrefix) + std::string(name) + "+" + key_id_hex(id) + "+" +
                       base64_encode(typed_seed.bytes),
                   verifier_key_text(name, id, *public_key)};
}

}  // namespace attest
