// The evidence spine's test: a bundle seals and stamps one document.
#include "orsellan/evidence_spine.h"

#include <gtest/gtest.h>

#include "orsellan/testing.h"

namespace orsellan {
namespace {

TEST(EvidenceSpine, BundleSealsAndStampsTheSameDocument) {
  FixedClock clock(k2026);
  EvidenceSpine spine("N_LABEL", "T_LABEL", clock);
  // Takes serial 100001 directly from the authority, so the bundle's 100002 shows that both ways
  // of issuing share one counter.
  spine.tsa.issue("first");
  const EvidenceBundle b = spine.issue_bundle("");
  EXPECT_TRUE(b.bsa_63_compliant);
  EXPECT_EQ(b.timestamp_token.serial, 100002u);
  EXPECT_EQ(b.seal.document_hash, kEmptySha256);
  EXPECT_EQ(b.seal.document_hash, b.timestamp_token.payload_hash);
  EXPECT_TRUE(spine.notary.verify("", b.seal));
  EXPECT_TRUE(spine.tsa.verify_token(b.timestamp_token, ""));
  // "x" hashes to another digest, so both checks fail at the digest comparison, before a signature
  // is recomputed.
  EXPECT_FALSE(spine.notary.verify("x", b.seal));
  EXPECT_FALSE(spine.tsa.verify_token(b.timestamp_token, "x"));
}

}  // namespace
}  // namespace orsellan
