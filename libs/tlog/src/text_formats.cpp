// Checkpoint, inclusion proof and consistency proof texts, written and read
// line by line; every refusal names the line at fault.
#include "tlog/text_formats.h"

#include <algorithm>
#include <cstring>

#include "base64.h"

namespace tlog {
namespace {

// The writers and the parsers share these constants, and the parsers compare the whole first line.
// Changing one therefore also makes texts already written unreadable.
constexpr std::string_view kProofHeader = "c2sp.org/tlog-proof@v1";
constexpr std::string_view kConsistencyHeader = "tessaline-notary/consistency-proof@v1";

// Encodes the raw bytes of the hash; parse_hash is the reverse.
std::string hash_text(const Hash& hash) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

// Lines of a text each of which ends in a newline.
class Lines {
 public:
  // Keeps only a view, as do the lines it hands out, so the text must outlive them all.
  explicit Lines(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }
  // The next line without its newline; nothing when the text ends without one.
  std::optional<std::string_view> next() {
    // Without a newline nothing is consumed, so done() stays false and the caller can tell an
    // unfinished last line from the end of the text. An empty line is returned as an empty view,
    // not as nothing.
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return line;
  }
  // The unread part exactly as it stands, for a caller that wants the remainder whole and not
  // split into lines.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::string_view what) {
  const auto refuse = [&] {
    return std::unexpected(std::string(what) + " is not a decimal number without leading zeros");
  };
  // "0" passes, but "" and "007" do not, so each number has exactly one accepted spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return refuse();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return refuse();
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap around. After 1844674407370955161, a
    // last digit of 5 gives UINT64_MAX and is accepted, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::unexpected(std::string(what) + " is larger than a tree can be");
    value = value * 10 + digit;
  }
  return value;
}

std::expected<Hash, std::string> parse_hash(std::string_view text, std::string_view what) {
  const auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(std::string(what) + " is not base64");
  Hash hash;
  // The length has to be checked before the copy, which reads as many bytes as a hash has.
  if (bytes->size() != hash.size())
    return std::unexpected(std::string(what) + " is " + std::to_string(bytes->size()) + " bytes, not a 32-byte hash");
  std::memcpy(hash.data(), bytes->data(), hash.size());
  return hash;
}

std::expected<std::string_view, std::string> line_after(std::string_view line, std::string_view keyword) {
  // The size test comes before the character after the keyword is looked at. "index 7" gives "7",
  // while "index" alone and "indexes 7" are refused.
  if (!line.starts_with(keyword) || line.size() <= keyword.size() || line[keyword.size()] != ' ')
    return std::unexpected("the line \"" + std::string(keyword) + " ...\" is missing");
  // Only one space is removed. A second one, or an empty remainder, stays in the value for
  // parse_decimal to refuse.
  return line.substr(keyword.size() + 1);
}

// Hash lines up to the end of the text, or up to an empty line when until_blank.
std::expected<std::vector<Hash>, std::string> parse_hash_lines(Lines& lines, std::size_t limit, bool until_blank) {
  std::vector<Hash> hashes;
  for (;;) {
    // Without a blank line to stop at, the end of the text is the normal end, so it must be tested
    // before next(). With until_blank it is an error, which next() reports.
    if (!until_blank && lines.done()) return hashes;
    const auto line = lines.next();
    if (!line) return std::unexpected(std::string(until_blank ? "the blank line before the checkpoint is missing"
                                                              : "the last line does not end in a newline"));
    if (line->empty()) {
      // The blank line has been consumed by now, so lines.rest() begins right after it.
      if (until_blank) return hashes;
      return std::unexpected("proof hash " + std::to_string(hashes.size() + 1) + " is an empty line");
    }
    // Tested only once another hash line is found, so exactly `limit` hashes are accepted, and
    // before decoding, so no more than that are ever stored.
    if (hashes.size() == limit)
      return std::unexpected("the proof has more than " + std::to_string(limit) + " hashes");
    auto hash = parse_hash(*line, "proof hash " + std::to_string(hashes.size() + 1));
    if (!hash) return std::unexpected(std::move(hash.error()));
    hashes.push_back(*hash);
  }
}

// UTF-8 as RFC 3629 has it: no overlong forms, surrogates or code points
// past U+10FFFF.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      // ASCII stands for itself and needs no further bytes.
      ++i;
      // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. That is
      // why two-byte sequences need no check of the code point below.
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07;
    } else {
      // A continuation byte with no lead before it, or a lead byte that UTF-8 does not use.
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below reads its
    // bytes.
    if (text.size() - i < length) return false;
    for (std::size_t j = 1; j < length; ++j) {
      if ((byte(i + j) & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = code << 6 | (byte(i + j) & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, ED A0 80 to the
    // surrogate 0xD800, and F4 90 80 80 to 0x110000.
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_origin(std::string_view origin) {
  if (origin.empty()) return std::unexpected(std::string("the log's origin is empty"));
  // The origin is a line of its own in the checkpoint, and a newline inside it would push the size
  // and root lines down. The cast matters where char is signed: bytes from 0x80 up would be
  // negative and count as control characters.
  if (std::any_of(origin.begin(), origin.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return std::unexpected(std::string("the log's origin holds a control character"));
  if (!valid_utf8(origin)) return std::unexpected(std::string("the log's origin is not UTF-8"));
  return {};
}

// Writes the origin as given, without checking it; check_origin holds the rules it has to meet for
// parse_checkpoint to read the text back.
std::string checkpoint_text(std::string_view origin, std::uint64_t size, const Hash& root) {
  std::string text(origin);
  text += '\n';
  text += std::to_string(size);
  text += '\n';
  text += hash_text(root);
  text += '\n';
  return text;
}

std::expected<Checkpoint, std::string> parse_checkpoint(std::string_view text) {
  // Newlines are exempt here because they separate the lines.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }))
    return std::unexpected(std::string("the checkpoint holds a control character"));
  if (!valid_utf8(text)) return std::unexpected(std::string("the checkpoint is not UTF-8"));
  if (!text.ends_with('\n')) return std::unexpected(std::string("the checkpoint does not end in a newline"));
  Lines lines(text);
  std::vector<std::string_view> read;
  while (!lines.done()) {
    const auto line = lines.next();
    // The text is known to end in a newline, so next() has a line whenever done() is false and can
    // be dereferenced without a test.
    if (line->empty())
      return std::unexpected("line " + std::to_string(read.size() + 1) + " of the checkpoint is empty");
    read.push_back(*line);
  }
  if (read.size() < 3)
    return std::unexpected(std::string("the checkpoint has fewer than three lines (origin, size, root)"));
  Checkpoint checkpoint;
  checkpoint.origin = read[0];
  auto size = parse_decimal(read[1], "the checkpoint's tree size");
  if (!size) return std::unexpected(std::move(size.error()));
  checkpoint.size = *size;
  auto root = parse_hash(read[2], "the checkpoint's root");
  if (!root) return std::unexpected(std::move(root.error()));
  checkpoint.root = *root;
  // Whatever follows the root line is kept in order and not interpreted.
  checkpoint.extensions.assign(read.begin() + 3, read.end());
  return checkpoint;
}

std::string proof_text(std::uint64_t index, std::span<const Hash> proof, std::string_view signed_checkpoint,
                       std::optional<std::string_view> extra) {
  std::string text(kProofHeader);
  text += '\n';
  // Presence decides, not content: an extra of zero bytes still gets its line.
  if (extra) {
    text += "extra ";
    text += base64_encode(*extra);
    text += '\n';
  }
  text += "index ";
  text += std::to_string(index);
  text += '\n';
  for (const Hash& hash : proof) {
    text += hash_text(hash);
    text += '\n';
  }
  text += '\n';
  // Appended unchanged, with no newline added, so that parse_proof hands back the same bytes.
  text += signed_checkpoint;
  return text;
}

std::expected<InclusionProofText, std::string> parse_proof(std::string_view text) {
  Lines lines(text);
  // A text without any newline gives no line at all, which also compares unequal and is refused
  // here.
  if (lines.next() != kProofHeader)
    return std::unexpected("the first line is not " + std::string(kProofHeader));
  InclusionProofText parsed;
  auto line = lines.next();
  // The extra line is optional. If this line is something else it is kept and read as the index
  // line below.
  if (line && line->starts_with("extra ")) {
    auto extra = base64_decode(line->substr(6));
    if (!extra) return std::unexpected(std::string("the extra data is not base64"));
    parsed.extra = std::move(*extra);
    line = lines.next();
  }
  if (!line) return std::unexpected(std::string("the line \"index ...\" is missing"));
  auto index_text = line_after(*line, "index");
  if (!index_text) return std::unexpected(std::move(index_text.error()));
  auto index = parse_decimal(*index_text, "the leaf index");
  if (!index) return std::unexpected(std::move(index.error()));
  parsed.index = *index;
  auto proof = parse_hash_lines(lines, kMaxInclusionProofHashes, true);
  if (!proof) return std::unexpected(std::move(proof.error()));
  parsed.proof = std::move(*proof);
  // Only its presence is checked here; the signed checkpoint is passed on unparsed.
  if (lines.rest().empty()) return std::unexpected(std::string("the signed checkpoint is missing"));
  parsed.signed_checkpoint = lines.rest();
  return parsed;
}

// No blank line ends the list; the proof runs to the end of the text. With no hashes the text is
// just the header and the two sizes.
std::string consistency_proof_text(std::uint64_t old_size, std::uint64_t new_size, std::span<const Hash> proof) {
  std::string text(kConsistencyHeader);
  text += "\nold " + std::to_string(old_size) + "\nnew " + std::to_string(new_size) + '\n';
  for (const Hash& hash : proof) {
    text += hash_text(hash);
    text += '\n';
  }
  return text;
}

std::expected<ConsistencyProofText, std::string> parse_consistency_proof(std::string_view text) {
  Lines lines(text);
  if (lines.next() != kConsistencyHeader)
    return std::unexpected("the first line is not " + std::string(kConsistencyHeader));
  ConsistencyProofText parsed;
  // The tuples point into `parsed`, so the loop fills both fields and requires the lines in this
  // order. The sizes are not compared with each other here; verify_consistency refuses an older
  // size larger than the newer.
  for (auto [keyword, size, what] : {std::tuple{"old", &parsed.old_size, "the older tree size"},
                                     std::tuple{"new", &parsed.new_size, "the newer tree size"}}) {
    const auto line = lines.next();
    if (!line) return std::unexpected("the line \"" + std::string(keyword) + " ...\" is missing");
    auto value_text = line_after(*line, keyword);
    if (!value_text) return std::unexpected(std::move(value_text.error()));
    auto value = parse_decimal(*value_text, what);
    if (!value) return std::unexpected(std::move(value.error()));
    *size = *value;
  }
  auto proof = parse_hash_lines(lines, kMaxConsistencyProofHashes, false);
  if (!proof) return std::unexpected(std::move(proof.error()));
  parsed.proof = std::move(*proof);
  return parsed;
}

}  // namespace tlog
