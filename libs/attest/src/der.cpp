#include "attest/der.h"

#include <algorithm>

#include "attest/base64.h"

namespace attest::der {
namespace {

constexpr std::uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30;
constexpr std::uint8_t kContext0 = 0xA0, kContext1 = 0xA1, kImplicit1 = 0x81;

// Object identifiers as their DER contents: id-ecPublicKey and prime256v1.
constexpr std::string_view kEcPublicKey("\x2A\x86\x48\xCE\x3D\x02\x01", 7);
constexpr std::string_view kPrime256v1("\x2A\x86\x48\xCE\x3D\x03\x01\x07", 8);

// The order of the P-256 group, big-endian.
constexpr Scalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                           0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Walks the elements of one DER constructed value (or of a whole input).
class Elements {
 public:
  explicit Elements(std::string_view bytes) : rest_(bytes) {}

  bool at_end() const { return rest_.empty(); }
  std::optional<std::uint8_t> next_tag() const {
    return rest_.empty() ? std::nullopt : std::optional(static_cast<std::uint8_t>(rest_[0]));
  }

  // The contents of the next element when it has this tag; nothing (and no
  // progress) otherwise, or when its length is not minimal DER or overruns.
  std::optional<std::string_view> take(std::uint8_t tag) {
    if (rest_.size() < 2 || static_cast<std::uint8_t>(rest_[0]) != tag) return std::nullopt;
    const std::uint8_t first = static_cast<std::uint8_t>(rest_[1]);
    std::size_t header = 2, length = first;
    if (first >= 0x80) {
      const std::size_t count = first & 0x7F;
      // Indefinite lengths (0x80) and lengths beyond 16 MiB are not DER keys.
      if (count == 0 || count > 3 || rest_.size() < 2 + count) return std::nullopt;
      if (rest_[2] == 0) return std::nullopt;  // a leading zero byte is not minimal
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<std::uint8_t>(rest_[2 + i]);
      if (length < 0x80) return std::nullopt;  // the short form was due
      header += count;
    }
    if (rest_.size() - header < length) return std::nullopt;
    const std::string_view contents = rest_.substr(header, length);
    rest_.remove_prefix(header + length);
    return contents;
  }

 private:
  std::string_view rest_;
};

// The magnitude of a non-negative DER INTEGER, without its sign byte.
std::optional<std::string_view> unsigned_integer(std::string_view contents) {
  if (contents.empty()) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(contents[0]);
  if (first & 0x80) return std::nullopt;  // negative
  if (contents.size() > 1 && first == 0) {
    if (!(static_cast<std::uint8_t>(contents[1]) & 0x80)) return std::nullopt;  // not minimal
    contents.remove_prefix(1);
  }
  return contents;
}

// Right-aligned in 32 bytes, when it fits.
std::optional<Scalar> fixed32(std::string_view magnitude) {
  if (magnitude.size() > 32) return std::nullopt;
  Scalar out{};
  std::copy(magnitude.begin(), magnitude.end(), out.begin() + (32 - magnitude.size()));
  return out;
}

bool small_integer_is(std::optional<std::string_view> contents, std::uint8_t value) {
  return contents && contents->size() == 1 && static_cast<std::uint8_t>((*contents)[0]) == value;
}

// A BIT STRING's contents holding an uncompressed point.
std::optional<Point> point_from_bits(std::string_view bits) {
  if (bits.size() != 66 || bits[0] != 0 || bits[1] != 0x04) return std::nullopt;
  Point p;
  std::copy(bits.begin() + 2, bits.end(), p.begin());
  return p;
}

// AlgorithmIdentifier { id-ecPublicKey, prime256v1 }: Damaged when it is not
// an AlgorithmIdentifier, NotP256 when it names something else.
std::optional<KeyFault> algorithm_fault(std::string_view contents) {
  Elements e(contents);
  const auto algorithm = e.take(kOid);
  if (!algorithm) return KeyFault::Damaged;
  if (*algorithm != kEcPublicKey) return KeyFault::NotP256;
  const auto curve = e.take(kOid);
  if (!curve) return e.at_end() ? KeyFault::Damaged : KeyFault::NotP256;  // missing, or explicit parameters
  if (*curve != kPrime256v1) return KeyFault::NotP256;
  if (!e.at_end()) return KeyFault::Damaged;
  return std::nullopt;
}

std::unexpected<KeyFault> fault(KeyFault f) { return std::unexpected(f); }

// ECPrivateKey { 1, privateKey, [0] parameters OPTIONAL, [1] publicKey OPTIONAL }.
std::expected<PrivateKey, KeyFault> read_ec_private_key(std::string_view der) {
  Elements outer(der);
  const auto body = outer.take(kSequence);
  if (!body || !outer.at_end()) return fault(KeyFault::Damaged);
  Elements e(*body);
  if (!small_integer_is(e.take(kInteger), 1)) return fault(KeyFault::Damaged);
  const auto scalar = e.take(kOctetString);
  if (!scalar || scalar->empty()) return fault(KeyFault::Damaged);
  const auto d = fixed32(*scalar);
  if (!d || *d == Scalar{} || !std::lexicographical_compare(d->begin(), d->end(), kOrder.begin(), kOrder.end())) {
    return fault(KeyFault::Damaged);
  }
  PrivateKey key{*d, std::nullopt};
  if (e.next_tag() == kContext0) {
    const auto wrapped = e.take(kContext0);
    if (!wrapped) return fault(KeyFault::Damaged);
    Elements parameters(*wrapped);
    const auto curve = parameters.take(kOid);
    if (!curve) return fault(parameters.at_end() ? KeyFault::Damaged : KeyFault::NotP256);  // or explicit ones
    if (!parameters.at_end()) return fault(KeyFault::Damaged);
    if (*curve != kPrime256v1) return fault(KeyFault::NotP256);
  }
  if (e.next_tag() == kContext1) {
    const auto wrapped = e.take(kContext1);
    if (!wrapped) return fault(KeyFault::Damaged);
    Elements point(*wrapped);
    const auto bits = point.take(kBitString);
    if (!bits || !point.at_end()) return fault(KeyFault::Damaged);
    key.public_point = point_from_bits(*bits);
    if (!key.public_point) return fault(KeyFault::Damaged);
  }
  if (!e.at_end()) return fault(KeyFault::Damaged);
  return key;
}

void append_length(std::string& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else if (length < 0x100) {
    out.push_back('\x81');
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back('\x82');
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  }
}

std::string element(std::uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  append_length(out, contents.size());
  out.append(contents);
  return out;
}

std::string bytes(const auto& array) { return std::string(array.begin(), array.end()); }

std::string p256_algorithm() { return element(kSequence, element(kOid, kEcPublicKey) + element(kOid, kPrime256v1)); }

std::string point_bits(const Point& p) { return element(kBitString, std::string("\x00\x04", 2) + bytes(p)); }

// A non-negative INTEGER from 32 big-endian bytes, minimal.
std::string integer(std::string_view magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.remove_prefix(1);
  std::string contents;
  if (static_cast<std::uint8_t>(magnitude[0]) & 0x80) contents.push_back('\0');
  contents.append(magnitude);
  return element(kInteger, contents);
}

}  // namespace

std::expected<PemBlock, PemFault> read_pem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  // The BEGIN line: at the start of the text or of a line.
  std::size_t at = 0;
  for (;;) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return std::unexpected(PemFault::NoBlock);
    if (at == 0 || text[at - 1] == '\n') break;
    at += kBegin.size();
  }
  std::size_t line_end = text.find('\n', at);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view begin_line = text.substr(at, line_end - at);
  if (begin_line.ends_with('\r')) begin_line.remove_suffix(1);
  if (!begin_line.ends_with(kDashes) || begin_line.size() < kBegin.size() + kDashes.size()) {
    return std::unexpected(PemFault::NoBlock);
  }
  PemBlock block;
  block.label = std::string(begin_line.substr(kBegin.size(), begin_line.size() - kBegin.size() - kDashes.size()));
  const std::string end_line = std::string(kEnd) + block.label + std::string(kDashes);

  std::string body;
  std::size_t position = line_end + 1;
  for (;;) {
    if (position >= text.size()) return std::unexpected(PemFault::Damaged);  // no END line
    std::size_t next = text.find('\n', position);
    if (next == std::string_view::npos) next = text.size();
    std::string_view line = text.substr(position, next - position);
    position = next + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with(kEnd)) {
      if (line != end_line) return std::unexpected(PemFault::Damaged);
      break;
    }
    if (line.find(':') != std::string_view::npos) return std::unexpected(PemFault::Damaged);
    body.append(line);
  }
  auto der = base64_decode(body);
  if (!der || der->empty()) return std::unexpected(PemFault::Damaged);
  block.der = std::move(*der);
  return block;
}

std::string write_pem(std::string_view label, std::string_view der) {
  const std::string body = base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out.push_back('\n');
  }
  return out + "-----END " + std::string(label) + "-----\n";
}

std::expected<PrivateKey, KeyFault> read_private_key(std::string_view der) {
  Elements outer(der);
  const auto body = outer.take(kSequence);
  if (!body || !outer.at_end()) return fault(KeyFault::Damaged);
  Elements e(*body);
  const auto version = e.take(kInteger);
  const bool version2 = small_integer_is(version, 1);
  if (!small_integer_is(version, 0) && !version2) return fault(KeyFault::Damaged);
  const auto algorithm = e.take(kSequence);
  if (!algorithm) return fault(KeyFault::Damaged);
  const auto inner = e.take(kOctetString);
  if (!inner) return fault(KeyFault::Damaged);
  if (e.next_tag() == kContext0) e.take(kContext0);  // attributes, not used
  if (version2 && e.next_tag() == kImplicit1) e.take(kImplicit1);
  if (!e.at_end()) return fault(KeyFault::Damaged);
  if (auto f = algorithm_fault(*algorithm)) return fault(*f);
  return read_ec_private_key(*inner);
}

std::string write_private_key(const Scalar& d, const Point& public_point) {
  const std::string ec_private_key = element(kSequence, element(kInteger, "\x01") + element(kOctetString, bytes(d)) +
                                                            element(kContext1, point_bits(public_point)));
  return element(kSequence,
                 element(kInteger, std::string(1, '\0')) + p256_algorithm() + element(kOctetString, ec_private_key));
}

std::expected<Point, KeyFault> read_public_key(std::string_view der) {
  Elements outer(der);
  const auto body = outer.take(kSequence);
  if (!body || !outer.at_end()) return fault(KeyFault::Damaged);
  Elements e(*body);
  const auto algorithm = e.take(kSequence);
  const auto bits = e.take(kBitString);
  if (!algorithm || !bits || !e.at_end()) return fault(KeyFault::Damaged);
  if (auto f = algorithm_fault(*algorithm)) return fault(*f);
  const auto point = point_from_bits(*bits);
  if (!point) return fault(KeyFault::Damaged);
  return *point;
}

std::string write_public_key(const Point& public_point) {
  return element(kSequence, p256_algorithm() + point_bits(public_point));
}

std::optional<Point> read_signature(std::string_view der) {
  Elements outer(der);
  const auto body = outer.take(kSequence);
  if (!body || !outer.at_end()) return std::nullopt;
  Elements e(*body);
  const auto r = e.take(kInteger), s = e.take(kInteger);
  if (!r || !s || !e.at_end()) return std::nullopt;
  const auto r_bytes = unsigned_integer(*r), s_bytes = unsigned_integer(*s);
  if (!r_bytes || !s_bytes) return std::nullopt;
  const auto r32 = fixed32(*r_bytes), s32 = fixed32(*s_bytes);
  if (!r32 || !s32) return std::nullopt;
  Point out;
  std::copy(r32->begin(), r32->end(), out.begin());
  std::copy(s32->begin(), s32->end(), out.begin() + 32);
  return out;
}

std::string write_signature(const Point& r_then_s) {
  const std::string all = bytes(r_then_s);
  return element(kSequence, integer(std::string_view(all).substr(0, 32)) + integer(std::string_view(all).substr(32)));
}

}  // namespace attest::der
