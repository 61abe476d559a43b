// Any bytes: the reader never crashes or reads out of bounds, and whatever it
// accepts, written back and read again, is the same value. Borrowed strings
// give the same value as copied ones, and reading the bytes in pieces (of a
// size taken from the input) gives the same value or the same fault, with
// strings beyond a small threshold handed to the receiver whole. The
// scanner, whole or in pieces and with long strings handed on in parts,
// finds the same fault, or tells a value that writes back as the reader's.
// A lone number that is a double is what strtod makes of its whole token.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "jsonline/canonical.h"
#include "jsonline/pieces.h"
#include "jsonline/reader.h"
#include "jsonline/scanner.h"
#include "jsonline/writer.h"

namespace {

class Keep final : public jsonline::LongStrings {
 public:
  void begin() override { strings.emplace_back(); }
  void append(std::string_view bytes) override { strings.back().append(bytes); }
  std::uint64_t end() override { return strings.size() - 1; }
  std::vector<std::string> strings;
};

// Whether a value read in pieces is the one read whole, its strings beyond
// the threshold being the receiver's.
bool same(const jsonline::Value& streamed, const jsonline::Value& whole, const Keep& kept, std::size_t threshold) {
  using Kind = jsonline::Value::Kind;
  if (streamed.is_long_string()) {
    return whole.is_string() && whole.as_string().size() > threshold &&
           streamed.long_string_length() == whole.as_string().size() &&
           kept.strings.at(streamed.long_string_id()) == whole.as_string();
  }
  if (streamed.kind() != whole.kind()) return false;
  if (whole.kind() == Kind::Array) {
    const auto &a = streamed.as_array(), &b = whole.as_array();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i], kept, threshold)) return false;
    }
    return true;
  }
  if (whole.kind() == Kind::Object) {
    const auto &a = streamed.as_object(), &b = whole.as_object();
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !same(i->second, j->second, kept, threshold)) return false;
    }
    return true;
  }
  return streamed.same_as(whole) && (!whole.is_string() || whole.as_string().size() <= threshold);
}

void check_pieces(std::string_view text, std::size_t piece_size, std::size_t threshold,
                  const std::expected<jsonline::Value, jsonline::ReadError>& whole) {
  jsonline::Pieces pieces(text, piece_size);
  Keep kept;
  const auto streamed = jsonline::read(pieces, kept, threshold);
  if (streamed.has_value() != whole.has_value()) std::abort();
  if (whole) {
    if (!same(*streamed, *whole, kept, threshold)) std::abort();
  } else if (streamed.error().description != whole.error().description ||
             streamed.error().column != whole.error().column) {
    std::abort();
  }
}

void check_number(std::string_view text, const std::expected<jsonline::Value, jsonline::ReadError>& whole) {
  if (!whole || whole->kind() != jsonline::Value::Kind::Double) return;
  const std::size_t from = text.find_first_not_of(" \t\r\n");
  const std::string token(text.substr(from, text.find_last_not_of(" \t\r\n") + 1 - from));
  const double expected = std::strtod(token.c_str(), nullptr);
  if (std::bit_cast<std::uint64_t>(expected) != std::bit_cast<std::uint64_t>(whole->as_double())) std::abort();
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
  const std::size_t piece_size = size > 0 ? 1 + data[0] % 16 : 1;
  check_pieces(text, piece_size, text.size() + 1, whole);
  check_pieces(text, piece_size, piece_size % 5, whole);
  check_number(text, whole);
  check_scanner(text, piece_size, whole);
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
