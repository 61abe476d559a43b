// What both backends share: how a PEM block's label is judged, and the key id
// of a public key's DER given its SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "attest/keys.h"

namespace attest {

inline constexpr std::string_view kPrivateLabel = "PRIVATE KEY";
inline constexpr std::string_view kPublicLabel = "PUBLIC KEY";

// Nothing when the label is the one wanted ("PRIVATE KEY" or "PUBLIC KEY").
std::optional<KeyError> label_fault(std::string_view label, std::string_view wanted);

// The first 16 lowercase hexadecimal digits of a SHA-256 digest.
std::string key_id_from_digest(const std::array<std::uint8_t, 32>& digest);

}  // namespace attest
