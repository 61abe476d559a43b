// The timestamp authority's tests: tokens against an independent computation, serials, every tamper found.
#include "orsellan/timestamp_authority.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "orsellan/testing.h"

namespace orsellan {
namespace {

constexpr std::string_view kLabel = "TESSALINE_TSA_DEV_ROOT_KEY_V01";

// Literal values pin the key derivation, the byte order and the order of the signed fields, which
// a round trip through issue and verify would not notice.
TEST(TimestampAuthority, TokenMatchesIndependentComputation) {
  FixedClock clock(k2026);
  auto tsa = TimestampAuthority::new_default(kLabel, clock);
  const TimestampToken t = tsa.issue("abc");
  // Without a first serial given, numbering starts at 100001.
  EXPECT_EQ(t.serial, 100001u);
  EXPECT_EQ(t.epoch, k2026);
  EXPECT_EQ(t.authority, "Kestrilon Tessaline Legal TSA Node");
  EXPECT_EQ(t.payload_hash, kAbcSha256);
  EXPECT_EQ(t.signature, "8f4a189591b8dc40c3ef17541df89999eaa8f3925f4bec6e67e0d1997b6f3f84");
  EXPECT_EQ(tsa.key_id(), "4ad1f945533e7e07");
  EXPECT_NE(TimestampAuthority::new_default("ANOTHER_LABEL", clock).key_id(), tsa.key_id());
}

// The clock stands still and the payload repeats, so the serial is the only signed value that
// differs between the two tokens.
TEST(TimestampAuthority, SerialsAreConsecutiveAndVerifyLeavesThemAlone) {
  FixedClock clock(k2026);
  auto tsa = TimestampAuthority::new_default(kLabel, clock);
  const TimestampToken a = tsa.issue("");
  EXPECT_TRUE(tsa.verify_token(a, ""));
  // Issued after a verification on purpose: had verifying used up a serial, the difference below
  // would be 2.
  const TimestampToken b = tsa.issue("");
  EXPECT_EQ(a.payload_hash, kEmptySha256);
  EXPECT_EQ(b.serial, a.serial + 1);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_NE(a.signature, b.signature);
}

TEST(TimestampAuthority, VerifyTokenDetectsEveryTamper) {
  FixedClock clock(k2026);
  auto tsa = TimestampAuthority::new_default(kLabel, clock);
  const TimestampToken issued = tsa.issue("payload");
  ASSERT_TRUE(tsa.verify_token(issued, "payload"));

  // Unlike a tamper test where each change must fail, a case here states its own answer, since one
  // field may change freely.
  struct Case {
    const char* name;
    std::string payload;
    std::function<void(TimestampToken&)> change;
    bool expected;
  };
  // Changed payloads and digests fail at the digest comparison; a changed serial or epoch gives
  // another recomputed signature. Index 63 is the last of the signature's 64 hex digits, so the
  // comparison has to reach the end.
  const Case cases[] = {
      {"payload byte", "paylOad", [](TimestampToken&) {}, false},
      {"serial", "payload", [](TimestampToken& t) { t.serial += 1; }, false},
      {"epoch", "payload", [](TimestampToken& t) { t.epoch -= 1; }, false},
      {"signature empty", "payload", [](TimestampToken& t) { t.signature.clear(); }, false},
      {"signature altered", "payload", [](TimestampToken& t) { t.signature[63] ^= 1; }, false},
      {"payload hash upper", "payload", [](TimestampToken& t) { t.payload_hash = upper_cased(t.payload_hash); },
       false},
      // The authority name is not covered by the signature.
      {"authority only", "payload", [](TimestampToken& t) { t.authority = "Other"; }, true},
  };
  for (const Case& c : cases) {
    // Each change is made to a fresh copy, so cases do not add up.
    TimestampToken token = issued;
    c.change(token);
    EXPECT_EQ(tsa.verify_token(token, c.payload), c.expected) << c.name;
  }
  // The token is untouched and its digest matches; only the key derived from the other label makes
  // it fail.
  auto other = TimestampAuthority::new_default("OTHER_LABEL", clock);
  EXPECT_FALSE(other.verify_token(issued, "payload"));
}

// Starting at the largest serial reaches the end of the range in one call. That serial is still
// valid, and the call after it throws instead of wrapping to 0.
TEST(TimestampAuthority, LastSerialIsIssuedOnceThenIssuingIsFatal) {
  FixedClock clock(k2026);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  auto tsa = TimestampAuthority::new_default(kLabel, clock, max);
  EXPECT_EQ(tsa.issue("x").serial, max);
  EXPECT_THROW(tsa.issue("x"), std::overflow_error);
}

TEST(TimestampAuthority, ResumingContinuesAtTheGivenSerial) {
  FixedClock clock(k2026);
  auto tsa = TimestampAuthority::new_default("label", clock, std::numeric_limits<std::uint64_t>::max());
  // Uses the last serial, so the authority is spent and would throw on the next issue without
  // resume_at.
  tsa.issue("spent");
  tsa.resume_at(200000);  // a store's next serial, even after the range ran out here
  const TimestampToken token = tsa.issue("p");
  EXPECT_EQ(token.serial, 200000u);
  EXPECT_TRUE(tsa.verify_token(token, "p"));
  // Counting goes on from the resumed serial: 200000 was issued, so 200001 is next.
  EXPECT_EQ(tsa.next_serial(), 200001u);
}
}  // namespace
}  // namespace orsellan
