// The digital notary's tests: seals against an independent computation, and every tamper found.
#include "orsellan/notary.h"

#include <gtest/gtest.h>

#include <functional>

#include "orsellan/testing.h"

namespace orsellan {
namespace {

constexpr std::string_view kLabel = "TESSALINE_NOTARY_DEV_ROOT_KEY";

// Fixes the sealing layout and both key derivations to literal values; a change in hashing order,
// byte order or prefixes shows up here even if sealing and verifying still agree with each other.
TEST(DigitalNotary, SealMatchesIndependentComputation) {
  // Expected values computed outside this code base from the documented layout.
  FixedClock clock(k2026);
  const auto notary = DigitalNotary::new_default(kLabel, clock);
  const Seal r = notary.seal("abc");
  EXPECT_EQ(r.document_hash, kAbcSha256);
  EXPECT_EQ(r.signature_hex, "b66f88cbfd00545c7ae0277d9e6202136ac6f223a75b967d22f00cd8ea157606");
  // The id is the first eight digits of the digest and of the signature above, in upper case.
  EXPECT_EQ(r.seal_id, "NOTARY-BA7816BF-B66F88CB");
  EXPECT_EQ(r.signed_at, k2026);
  EXPECT_EQ(r.signer_identity, "Kestrilon Chief Digital Notary Officer");
  EXPECT_EQ(notary.key_fingerprint_hex(),
            "f7ba9e1b57641646a5163541ba7347e39cda2cf7c90e6b9a5dbe426a50633b9c");
  EXPECT_EQ(notary.key_id(), "63f3091cc3d547a1");
}

// An empty document is sealed like any other, through the SHA-256 of no bytes, and a clock at 0 is
// a valid signing time.
TEST(DigitalNotary, EmptyDocumentAndSealIdShape) {
  FixedClock clock(0);
  const auto notary = DigitalNotary::new_default(kLabel, clock);
  const Seal r = notary.seal("");
  EXPECT_EQ(r.document_hash, kEmptySha256);
  // "NOTARY-" is 7 characters, then 8 digits, a hyphen and 8 digits: 24.
  ASSERT_EQ(r.seal_id.size(), 24u);
  EXPECT_EQ(r.seal_id.substr(0, 16), "NOTARY-E3B0C442-");
  for (char c : r.seal_id) EXPECT_FALSE(c >= 'a' && c <= 'z') << r.seal_id;
}

// A seal holds no random part, so the clock alone makes two seals of one document differ.
TEST(DigitalNotary, SameSecondSameRecordOtherSecondOtherSeal) {
  FixedClock clock(k2026);
  const auto notary = DigitalNotary::new_default(kLabel, clock);
  const Seal a = notary.seal("doc");
  const Seal b = notary.seal("doc");
  EXPECT_EQ(a.signature_hex, b.signature_hex);
  clock.set(k2026 + 1);
  const Seal c = notary.seal("doc");
  EXPECT_EQ(a.document_hash, c.document_hash);
  EXPECT_NE(a.signature_hex, c.signature_hex);
  // The first 16 characters are the prefix, the digest's digits and the hyphen, none of which
  // depend on the time.
  EXPECT_EQ(a.seal_id.substr(0, 16), c.seal_id.substr(0, 16));
}

// The label feeds the secret key, and the public key, fingerprint and key id follow from that. The
// document digest uses no key and stays equal.
TEST(DigitalNotary, OtherRootLabelGivesOtherSealAndIdentifier) {
  FixedClock clock(k2026);
  const auto a = DigitalNotary::new_default(kLabel, clock);
  const auto b = DigitalNotary::new_default("ANOTHER_LABEL", clock);
  EXPECT_EQ(a.seal("doc").document_hash, b.seal("doc").document_hash);
  EXPECT_NE(a.seal("doc").signature_hex, b.seal("doc").signature_hex);
  EXPECT_NE(a.key_fingerprint_hex(), b.key_fingerprint_hex());
  EXPECT_NE(a.key_id(), b.key_id());
  // A second notary built from the same label gets the same key id, as it must to recognise its
  // earlier seals.
  EXPECT_EQ(a.key_id(), DigitalNotary::new_default(kLabel, clock).key_id());
  // The digests match here, so the refusal comes from the signature recomputed with the other key.
  EXPECT_FALSE(b.verify("doc", a.seal("doc")));
}

TEST(DigitalNotary, VerifyDetectsEveryTamper) {
  FixedClock clock(k2026);
  const auto notary = DigitalNotary::new_default(kLabel, clock);
  const std::string document = "CONTRACT \xff\x00 bytes";
  const Seal sealed = notary.seal(document);
  ASSERT_TRUE(notary.verify(document, sealed));

  // Each case changes either the document or the seal, so a failure names the one field that went
  // unnoticed.
  struct Case {
    const char* name;
    std::string document;
    std::function<void(Seal&)> change;
  };
  const Case cases[] = {
      {"document byte", "CONTRACT \xff\x01 bytes", [](Seal&) {}},
      {"signed_at + 1", document, [](Seal& r) { r.signed_at += 1; }},
      {"signer identity", document, [](Seal& r) { r.signer_identity += "X"; }},
      {"signature altered", document, [](Seal& r) { r.signature_hex[0] ^= 1; }},
      {"signature empty", document, [](Seal& r) { r.signature_hex.clear(); }},
      {"digest upper case", document, [](Seal& r) { r.document_hash = upper_cased(r.document_hash); }},
  };
  for (const Case& c : cases) {
    // Starting from a fresh copy keeps one case's change out of the next.
    Seal record = sealed;
    c.change(record);
    EXPECT_FALSE(notary.verify(c.document, record)) << c.name;
  }
  // The seal identifier is not covered: it is derived, not checked.
  clock.set(k2026 + 86400 * 365);
  EXPECT_TRUE(notary.verify(document, sealed)) << "age of the record must not matter";
}

// Callers that hold only the digest must get the same seal as those with the bytes. The fixed
// clock makes the two comparable.
TEST(DigitalNotary, DigestPathEqualsBytePath) {
  FixedClock clock(k2026);
  const auto notary = DigitalNotary::new_default(kLabel, clock);
  const Seal a = notary.seal("payload");
  const Seal b = notary.seal_digest(sha256_hex("payload"));
  EXPECT_EQ(a.signature_hex, b.signature_hex);
  EXPECT_EQ(a.seal_id, b.seal_id);
  EXPECT_TRUE(notary.verify_digest(sha256_hex("payload"), a));
}

// One record sealed over again and again, as the bridge does, must hold
// exactly the fresh seal each time, whatever it held before: a longer or
// shorter leftover, or its own digest handed back in.
TEST(DigitalNotary, SealingIntoAReusedRecordGivesTheFreshSeal) {
  FixedClock clock(k2026);
  const auto notary = DigitalNotary::new_default(kLabel, clock);
  // Texts of 200 and 90 characters are longer than the 64 of a digest or signature, while 3 and 0
  // are shorter than what sealing writes, so both shrinking and growing are covered.
  Seal reused{std::string(200, 'x'), std::string(90, 'y'), std::string(3, 'z'), "", 7};
  for (const std::string_view document : {"first", "", "a much longer document than the first one"}) {
    // Moving on a second each round means that a signed_at left over from the round before would
    // be caught.
    clock.set(clock.now() + 1);
    const Seal fresh = notary.seal(document);
    notary.seal_digest_into(sha256_hex(document), reused);
    EXPECT_EQ(reused.document_hash, fresh.document_hash);
    EXPECT_EQ(reused.signer_identity, fresh.signer_identity);
    EXPECT_EQ(reused.signature_hex, fresh.signature_hex);
    EXPECT_EQ(reused.seal_id, fresh.seal_id);
    EXPECT_EQ(reused.signed_at, fresh.signed_at);
    // The view points into the record being written, which takes the path that skips the copy; the
    // digest must survive and the signature come out the same.
    notary.seal_digest_into(reused.document_hash, reused);
    EXPECT_EQ(reused.document_hash, fresh.document_hash);
    EXPECT_EQ(reused.signature_hex, fresh.signature_hex);
  }
}

}  // namespace
}  // namespace orsellan
