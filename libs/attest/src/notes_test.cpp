// Signed notes: the published example, notes and keys of Go's
// golang.org/x/mod/sumdb/note, the round trip through the keys made here,
// and the notes and key texts refused, in the words the program prints.
#include "attest/notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attest/base64.h"

namespace attest {
namespace {

// The published example of a verifier key and a note it verifies.
const std::string kExampleVkey = "example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k";
const std::string kExampleText = "This is an example message.\n";
const std::string kExampleNote =
    kExampleText +
    "\n— example.com/foo "
    "Uw2QOkn8srV1yJGh2VYRlL1Tnagv1YEq6TfXppzi2ONncAlTgK7Ztg1ERYNZXsYjOBH3mFXmRKuwHjG1Yu72IneyaQM=\n";

// A key made by Go's note.GenerateKey, and the note Go's note.Sign made with
// it of kGoText.
const std::string kGoSkey =
    "PRIVATE+KEY+example.org/tessaline-test+b04d28e3+AbALJ5ellcRWgBlm4l5P1xRYXoVyvKGDpHDyxhpuynPn";
const std::string kGoVkey = "example.org/tessaline-test+b04d28e3+AdN3czicDRhsItq4Yf72lL4NhP94ljBKkiFrA/ni43tj";
const std::string kGoText = "example.org/tessaline-test\n3\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
const std::string kGoNote =
    kGoText +
    "\n— example.org/tessaline-test "
    "sE0o46ZSp8VHGcEu7F2eB+wCxC89YZ1q9N49M6+VdhdaEFd4o4TawLVonxheO1wL9KZB7hYp90a18/WB8D/zOVIZaAU=\n";

NoteVerifier verifier(const std::string& vkey) {
  auto v = NoteVerifier::from_text(vkey);
  EXPECT_TRUE(v.has_value()) << v.error();
  return std::move(v.value());
}

NoteSigner signer(const std::string& skey) {
  auto s = NoteSigner::from_text(skey);
  EXPECT_TRUE(s.has_value()) << s.error();
  return std::move(s.value());
}

// The base64 of a signature line: key id, then signature.
std::string signature_bytes(const std::string& note) {
  const auto space = note.rfind(' ');
  return base64_decode(std::string_view(note).substr(space + 1, note.size() - space - 2)).value();
}

std::string signature_line(std::string_view name, const std::string& bytes) {
  return "— " + std::string(name) + " " + base64_encode(bytes) + "\n";
}

TEST(Notes, ThePublishedExampleOpensAndAChangedOneDoesNot) {
  const NoteVerifier example = verifier(kExampleVkey);
  EXPECT_EQ(example.name(), "example.com/foo");
  EXPECT_EQ(example.key_id(), 0x530d903au);
  EXPECT_EQ(open_note(kExampleNote, example), kExampleText);

  std::string changed = kExampleNote;
  changed[0] = 't';
  EXPECT_EQ(open_note(changed, example), std::unexpected("the note's signature by example.com/foo does not verify"));
}

TEST(Notes, GoKeysSignTheNotesGoSigns) {
  const NoteSigner go_key = signer(kGoSkey);
  EXPECT_EQ(go_key.name(), "example.org/tessaline-test");
  EXPECT_EQ(go_key.verifier_key(), kGoVkey);
  EXPECT_EQ(go_key.sign(kGoText), kGoNote);
  EXPECT_EQ(open_note(kGoNote, verifier(kGoVkey)), kGoText);
  // The key as a file: one line ending in a newline, on either platform.
  EXPECT_EQ(signer(kGoSkey + "\n").sign(kGoText), kGoNote);
  EXPECT_EQ(signer(kGoSkey + "\r\n").sign(kGoText), kGoNote);
  EXPECT_EQ(verifier(kGoVkey + "\n").key_id(), 0xb04d28e3u);
}

TEST(Notes, NewKeysSignNotesTheirVerifierKeysOpen) {
  const auto made = generate_log_key("example.org/log");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(made->signer_key_text.starts_with("PRIVATE+KEY+example.org/log+"));
  const NoteSigner key = signer(made->signer_key_text);
  EXPECT_EQ(key.verifier_key(), made->verifier_key);

  const NoteVerifier reader = verifier(made->verifier_key);
  for (const std::string text : {"example.org/log\n0\n47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n",
                                 "a first paragraph\n\nand a second, é\n", "\n", "ends in blank lines\n\n\n"}) {
    const auto note = key.sign(text);
    ASSERT_TRUE(note.has_value()) << note.error().message;
    EXPECT_EQ(key.sign(text), *note) << "Ed25519 signs deterministically";
    EXPECT_EQ(open_note(*note, reader), text);
    EXPECT_EQ(open_note(*note, verifier(kGoVkey)), std::unexpected("the note is not signed by example.org/tessaline-test"));
  }
  EXPECT_NE(generate_log_key("example.org/log")->signer_key_text, made->signer_key_text);
}

TEST(Notes, TextsThatAreNotNoteTextsAreNotSigned) {
  const NoteSigner key = signer(kGoSkey);
  for (const std::string& text : std::vector<std::string>{"", "no newline at the end", std::string("a\0b\n", 4), "a\tb\n", "a\rb\n",
                                 "\xff\n", "\xc0\xaf\n", "\xed\xa0\x80\n"}) {
    const auto note = key.sign(text);
    EXPECT_FALSE(note.has_value()) << text;
    if (!note) {
      EXPECT_TRUE(note.error().message.starts_with("the note text ")) << note.error().message;
    }
  }
}

TEST(Notes, NotesRefused) {
  const NoteSigner key = signer(kGoSkey);
  const NoteVerifier reader = verifier(kGoVkey);
  const std::string good_line = kGoNote.substr(kGoText.size() + 1);
  const std::string good_bytes = signature_bytes(kGoNote);
  std::string bad_bytes = good_bytes;
  bad_bytes[10] ^= 1;
  std::string other_id = good_bytes;
  other_id[3] ^= 1;
  const std::string other_key_note = generate_log_key("example.org/other")->signer_key_text;
  const std::string other_key_line = signer(other_key_note).sign(kGoText)->substr(kGoText.size() + 1);
  std::string too_many = kGoNote;
  for (int i = 0; i < 100; ++i) too_many += other_key_line;

  const std::string not_note = "not a signed note: ";
  const std::string not_signed = "the note is not signed by example.org/tessaline-test";
  const std::string bad_signature = "the note's signature by example.org/tessaline-test does not verify";
  struct Case {
    std::string what, note, error;
  };
  const std::vector<Case> cases = {
      {"no blank line", kGoText + good_line, not_note + "no blank line parts its text from its signatures"},
      {"no signature", kGoText + "\n", not_note + "no signature follows its last blank line"},
      {"a blank line after the signatures", kGoNote + "\n", not_note + "no signature follows its last blank line"},
      {"no newline at the end", kGoNote.substr(0, kGoNote.size() - 1),
       not_note + "its last signature line does not end in a newline"},
      {"a hyphen for the dash", kGoText + "\n- " + good_line.substr(4),
       not_note + "signature line 1 is not \"— <name> <base64>\""},
      {"no space after the name", kGoText + "\n— example.org/tessaline-test\n",
       not_note + "signature line 1 is not \"— <name> <base64>\""},
      {"bad base64", kGoText + "\n" + good_line.substr(0, good_line.size() - 3) + "!=\n",
       not_note + "signature line 1 is not \"— <name> <base64>\""},
      {"base64 of less than 5 bytes", kGoNote + signature_line("example.org/other", "abcd"),
       not_note + "signature line 2 is not \"— <name> <base64>\""},
      {"an empty name", kGoNote + signature_line("", good_bytes),
       not_note + "signature line 2 is not \"— <name> <base64>\""},
      {"a tab in the text", "a\tb\n" + kGoNote, not_note + "it holds a control character other than newline"},
      {"a carriage return", kGoText + "\n" + good_line.substr(0, good_line.size() - 1) + "\r\n",
       not_note + "it holds a control character other than newline"},
      {"not UTF-8", "\xff" + kGoNote, not_note + "it is not UTF-8 text"},
      {"a truncated code point", "\xe2\x80\n" + kGoNote, not_note + "it is not UTF-8 text"},
      {"larger than 1 MiB", std::string(kMaxNoteSize, 'a') + "\n" + kGoNote, not_note + "it is larger than 1 MiB"},
      {"101 signatures", too_many, not_note + "it has more than 100 signatures"},
      {"another key's signature only", kGoText + "\n" + other_key_line, not_signed},
      {"the name's signature under another key id", kGoText + "\n" + signature_line(reader.name(), other_id),
       not_signed},
      {"the key's id under another name", kGoText + "\n" + signature_line("example.org/other", good_bytes),
       not_signed},
      {"a signature that does not verify", kGoText + "\n" + signature_line(reader.name(), bad_bytes), bad_signature},
      {"a good and a bad signature", kGoNote + signature_line(reader.name(), bad_bytes), bad_signature},
      {"a signature one byte short", kGoText + "\n" + signature_line(reader.name(), good_bytes.substr(0, 67)),
       bad_signature},
      {"the signature of another text", "another text\n\n" + good_line, bad_signature},
  };
  for (const Case& c : cases) EXPECT_EQ(open_note(c.note, reader), std::unexpected(c.error)) << c.what;

  // Signatures of other keys, however alike, are passed over, in any order.
  const std::string text = kGoText;
  for (const std::string& note : {kGoNote + other_key_line, kGoText + "\n" + other_key_line + good_line,
                                  kGoNote + signature_line(reader.name(), other_id),
                                  kGoNote + signature_line("example.org/other", bad_bytes), kGoNote + good_line,
                                  too_many.substr(0, too_many.size() - other_key_line.size())}) {
    EXPECT_EQ(open_note(note, reader), text) << note;
  }
  EXPECT_EQ(key.sign(text), kGoNote);
}

TEST(Notes, KeyTextsRefused) {
  const std::string kBadNewName =
      "a log key's name must be non-empty, without spaces, plus signs or control characters";
  // A signing key's seed (the base64 after the last '+') must never be quoted.
  const std::string seed64 = "AbALJ5ellcRWgBlm4l5P1xRYXoVyvKGDpHDyxhpuynPn";
  const std::string seed = base64_decode(seed64).value();
  const std::string name = "example.org/tessaline-test";
  const auto skey = [&](std::string_view n, std::string_view id, std::string_view key) {
    return "PRIVATE+KEY+" + std::string(n) + "+" + std::string(id) + "+" + std::string(key);
  };
  const std::string not_signer = "is not a log signing key (PRIVATE+KEY+<name>+<key id>+<key>)";
  const std::string bad_name = "is a log signing key whose name is empty or holds a space, a plus sign or a control character";
  struct Case {
    std::string what, text, error;
  };
  const std::vector<Case> signer_cases = {
      {"empty", "", not_signer},
      {"a verifier key", kGoVkey, "is a log verifier key, not a signing key"},
      {"a PEM key", "-----BEGIN PRIVATE KEY-----\n", not_signer},
      {"another key id", skey(name, "b04d28e4", seed64), "is a log signing key whose key id is not its key's"},
      {"another name", skey("example.org/other", "b04d28e3", seed64),
       "is a log signing key whose key id is not its key's"},
      {"a key id of 7 digits", skey(name, "04d28e3", seed64), not_signer},
      {"a key id not hexadecimal", skey(name, "b04d28eg", seed64), not_signer},
      {"no key id", "PRIVATE+KEY+" + name + "+" + seed64, not_signer},
      {"a key not base64", skey(name, "b04d28e3", seed64.substr(1)), not_signer},
      {"a key one byte short", skey(name, "b04d28e3", base64_encode(seed.substr(0, 32))), not_signer},
      {"a key one byte long", skey(name, "b04d28e3", base64_encode(seed + "x")), not_signer},
      {"an ECDSA key", skey(name, "b04d28e3", base64_encode("\x02" + seed.substr(1))),
       "is a log signing key of another algorithm than Ed25519"},
      {"two lines", skey(name, "b04d28e3", seed64) + "\n" + kGoVkey, not_signer},
      {"a blank line after", skey(name, "b04d28e3", seed64) + "\n\n", not_signer},
      {"an empty name", skey("", "b04d28e3", seed64), bad_name},
      {"a space in the name", skey("example.org/a b", "b04d28e3", seed64), bad_name},
      {"a no-break space in the name", skey("example.org/a\u00a0b", "b04d28e3", seed64), bad_name},
      {"a tab in the name", skey("example.org/a\tb", "b04d28e3", seed64), bad_name},
      {"a name not UTF-8", skey("example.org/\xff", "b04d28e3", seed64), bad_name},
  };
  for (const Case& c : signer_cases) {
    const auto key = NoteSigner::from_text(c.text);
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_EQ(key.error(), c.error) << c.what;
  }

  const std::string vkey64 = "AdN3czicDRhsItq4Yf72lL4NhP94ljBKkiFrA/ni43tj";
  const std::string not_verifier = "is not a log verifier key (<name>+<key id>+<key>)";
  const std::vector<Case> verifier_cases = {
      {"empty", "", not_verifier},
      {"a signing key", kGoSkey, "is a log signing key, not a verifier key"},
      {"another key id", name + "+b04d28e4+" + vkey64, "is a log verifier key whose key id is not its key's"},
      {"a key id not hexadecimal", name + "+b04d28ex+" + vkey64, not_verifier},
      {"a key not base64", name + "+b04d28e3+" + vkey64 + "=", not_verifier},
      {"an ECDSA key", name + "+b04d28e3+" + base64_encode("\x02" + base64_decode(vkey64)->substr(1)),
       "is a log verifier key of another algorithm than Ed25519"},
      {"a plus sign in the name", "example.org+log+b04d28e3+" + vkey64, not_verifier},
      {"a space in the name", "example.org/a b+b04d28e3+" + vkey64,
       "is a log verifier key whose name is empty or holds a space, a plus sign or a control character"},
  };
  for (const Case& c : verifier_cases) {
    const auto key = NoteVerifier::from_text(c.text);
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_EQ(key.error(), c.error) << c.what;
  }

  for (const char* bad : {"", " ", "a b", "a+b", "a\tb", "a\nb", "a\u3000b", "\xff"}) {
    EXPECT_EQ(generate_log_key(bad),
              std::unexpected(kBadNewName))
        << bad;
    EXPECT_FALSE(is_valid_note_key_name(bad)) << bad;
  }
  for (const char* good : {"example.org/log", "é", "a\u00adb", "a/b-c_d.e:f"})
    EXPECT_TRUE(is_valid_note_key_name(good)) << good;
}

}  // namespace
}  // namespace attest
