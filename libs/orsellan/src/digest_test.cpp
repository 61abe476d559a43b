// SHA-256 against the FIPS 180-4 vectors, whole and in pieces; lower-case hex.
#include <gtest/gtest.h>

#include <string>

#include "orsellan/digest.h"
#include "orsellan/testing.h"

namespace orsellan {
namespace {

struct Vector {
  std::string message;
  std::string_view digest;
};

// FIPS 180-4 example messages, and the one-million-'a' message.
const Vector kVectors[] = {
    {"", kEmptySha256},
    {"abc", kAbcSha256},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectorsOneShot) {
  for (const Vector& v : kVectors) EXPECT_EQ(sha256_hex(v.message), v.digest) << v.message.size();
}

TEST(Sha256, PiecewiseEqualsOneShotForEverySplit) {
  // Splits around the 64-byte block boundary are where incremental code breaks.
  const std::string message = kVectors[3].message + std::string(77, '\x00') + "\r\n\xff";
  const std::string whole = sha256_hex(message);
  for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u, 1000u}) {
    Sha256 hash;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      hash.update(std::string_view(message).substr(at, piece));
    }
    EXPECT_EQ(hex_lower(hash.finish()), whole) << "piece " << piece;
  }
}

TEST(Hex, LowercaseHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace orsellan
