// Support shared by the engines' unit tests: the frozen time of the worked
// examples, the two SHA-256 digests they meet most, and hex changed to upper
// case (a record no longer in the form the engines write). Not part of the
// library.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "orsellan/clock.h"

namespace orsellan {

inline constexpr EpochSeconds k2026 = 1767225600;  // 2026-01-01T00:00:00Z

// FIPS 180-4's examples: SHA-256 of "" and of "abc", in lower-case hex.
inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

inline std::string upper_cased(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace orsellan
