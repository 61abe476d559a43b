/*
 * Turns files and standard input into what the commands work on. Documents are hashed block by
 * block and never held whole, while records are read whole under a size limit and then brought to
 * UTF-8 by their byte-order mark.
 */
#include "inputs/document_source.h"

#include "platform/platform.h"
#include "platform/progress.h"
#include "utf8/utf8.h"
#include "platform/small_file.h"

namespace tessaline {
namespace {

orsellan::Error cannot_read(const std::string& path, const std::string& reason) {
  return orsellan::Error{"cannot read '" + path + "': " + reason};
}

}  // namespace

orsellan::Result<orsellan::HexDigest> file_digest(const std::string& path, bool quiet) {
  constexpr std::uint64_t kLargeFile = std::uint64_t{256} << 20;
  orsellan::Sha256 hash;
  Progress progress("Sealing", Progress::Unit::Bytes, regular_file_size(path), kLargeFile, progress_wanted(quiet));
  // Each block feeds the hash and the progress count; returning true asks for the next one. The
  // digest is finished only after the read ended without an error.
  if (auto error = read_blocks(path, [&](std::string_view block) {
        hash.update(block);
        progress.advance(block.size());
        return true;
      })) {
    return std::unexpected(cannot_read(path, *error));
  }
  return orsellan::hex_lower(hash.finish());
}

orsellan::Result<orsellan::HexDigest> DocumentInput::digest(bool quiet) const {
  if (file) return file_digest(*file, quiet);
  return orsellan::sha256_hex(text);
}

orsellan::Result<std::string> read_record_file(const std::string& path) {
  auto file = read_small_file(path, std::size_t{1} << 20);
  if (!file) return std::unexpected(cannot_read(path, file.error()));
  if (file->too_large) {
    return orsellan::fail("record '" + path + "' is larger than 1 MiB; records are a few hundred bytes");
  }
  return record_text(std::move(file->bytes), path);
}

namespace {

// UTF-16 code units after a byte-order mark, as UTF-8; none when they are not
// UTF-16 (an odd length, an unpaired surrogate).
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](std::size_t i) {
    // The byte order decides which byte of the pair is the high one: B9 20 in little-endian order
    // is 0x20B9. The cast to unsigned char keeps bytes from 0x80 up from turning negative.
    const auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    // A low surrogate is valid only after a high one, and the branch below consumes those, so one
    // met here is unpaired.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits of the code point: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. The extra step of i then skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append(text, c);
  }
  return text;
}

}  // namespace

orsellan::Result<std::string> record_text(std::string bytes, std::string_view source) {
  const std::string_view view(bytes);
  // The mark is dropped, so the text starts at the record's first character. Bytes without a mark
  // are returned as they are, with no check that they are UTF-8.
  if (view.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool little = view.starts_with("\xFF\xFE"), big = view.starts_with("\xFE\xFF");
  if (!little && !big) return bytes;
  auto text = utf16_to_utf8(view.substr(2), big);
  if (!text) return orsellan::fail("record '" + std::string(source) + "' starts as UTF-16 but is not UTF-16");
  return std::move(*text);
}

}  // namespace tessaline
