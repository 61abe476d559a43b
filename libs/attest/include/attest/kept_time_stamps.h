// Standard time-stamp tokens as a store keeps them, checked as far as they
// can be without the roots a store does not hold: that the bytes are one
// token in DER, signed by the certificate it carries, and what serial and time
// it states. For copies of stores, which must not carry over a token whose
// row was edited. Callable from any thread; nothing here throws but
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace attest {

struct KeptTimeStamp {
  std::string serial;  // decimal
  std::int64_t gen_time_unix_ms = 0;
};

// Why the bytes are not such a token, as the end of a sentence: "is not a
// time-stamp token", "is not signed by the certificate it carries", ...
std::expected<KeptTimeStamp, std::string> read_kept_time_stamp(std::string_view token_der);

// The token as a store keeps it (DER TimeStampToken) from a granted reply
// or from a bare token, unchecked: "is not a time-stamp reply or token".
std::expected<std::string, std::string> kept_token_of(std::string_view reply_or_token_der);

}  // namespace attest
