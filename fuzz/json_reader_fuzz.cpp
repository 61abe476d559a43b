// Any bytes: the reader never crashes or reads out of bounds, and whatever it
// accepts, written back and read again, is the same value. Borrowed strings
// give the same value as copied ones, and reading the bytes in pieces (of a
// size taken from the input) gives the same value or the same fault. The
// scanner, whole or in pieces and with long strings handed on in parts,
// finds the same fault, or tells a value that writes back as the reader's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsonline/canonical.h"
#include "jsonline/pieces.h"
#include "jsonline/reader.h"
#include "jsonline/scanner.h"
#include "jsonline/writer.h"

namespace {

class Discard final : public jsonline::LongStrings {
 public:
  void begin() override {}
  void append(std::string_view) override {}
  std::uint64_t end() override { return 0; }
};

void check_pieces(std::string_view text, std::size_t piece_size,
                  const std::expected<jsonline::Value, jsonline::ReadError>& whole) {
  jsonline::Pieces pieces(text, piece_size);
  Discard discard;
  const auto streamed = jsonline::read(pieces, discard, text.size() + 1);
  if (streamed.has_value() != whole.has_value()) std::abort();
  if (whole) {
    if (!streamed->same_as(*whole)) std::abort();
  } else if (streamed.error().description != whole.error().description ||
             streamed.error().column != whole.error().column) {
    std::abort();
  }
}

// The scanner's value written back, or its fault described.
std::string scanned(std::string_view text, std::size_t piece_size, std::size_t threshold) {
  jsonline::CanonicalWriter writer(std::size_t{1} << 30);
  jsonline::Pieces pieces(text, piece_size);
  const auto fault = piece_size == 0 ? jsonline::scan(text, writer, threshold) : jsonline::scan(pieces, writer, threshold);
  if (fault) return "fault: " + jsonline::describe(*fault);
  return std::string(writer.text());
}

void check_scanner(std::string_view text, std::size_t piece_size,
                   const std::expected<jsonline::Value, jsonline::ReadError>& whole) {
  const std::string expected = whole ? jsonline::to_string(*whole) : "fault: " + jsonline::describe(whole.error());
  if (scanned(text, 0, text.size() + 1) != expected) std::abort();
  if (scanned(text, piece_size, 1 + piece_size % 5) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = jsonline::read(text);
  check_pieces(text, size > 0 ? 1 + data[0] % 16 : 1, whole);
  check_scanner(text, size > 0 ? 1 + data[0] % 16 : 1, whole);
  const auto copied = jsonline::read(text, jsonline::Strings::Copy);
  const auto borrowed = jsonline::read(text, jsonline::Strings::Borrow);
  if (copied.has_value() != borrowed.has_value()) std::abort();
  if (!copied) {
    if (copied.error().description != borrowed.error().description ||
        copied.error().column != borrowed.error().column || copied.error().column > size) {
      std::abort();
    }
    return 0;
  }
  if (!copied->same_as(*borrowed)) std::abort();
  const std::string written = jsonline::to_string(*copied);
  const auto again = jsonline::read(written);
  if (!again || !again->same_as(*copied)) std::abort();
  if (jsonline::to_string(*again) != written) std::abort();
  return 0;
}
