// Any bytes: the reader never crashes or reads out of bounds, and whatever it
// accepts, written back and read again, is the same value. Borrowed strings
// give the same value as copied ones, and reading the bytes in pieces (of a
// size taken from the input) gives the same value or the same fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsonline/pieces.h"
#include "jsonline/reader.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_pieces(text, size > 0 ? 1 + data[0] % 16 : 1, jsonline::read(text));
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
