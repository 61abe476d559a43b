// Any bytes: the reader never crashes or reads out of bounds, and whatever it
// accepts, written back and read again, is the same value. Borrowed strings
// give the same value as copied ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsonline/reader.h"
#include "jsonline/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
