// The checkpoint and proof texts: each written text read back to the same
// values, the published example read, and a table of texts refused.
#include "tlog/text_formats.h"

#include <gtest/gtest.h>

namespace tlog {
namespace {

// kRootText below is the base64 of this hash, written out as a literal. The tests compare written
// texts with that literal, so a change to this input needs a new literal too.
const Hash kRoot = leaf_hash("root");
const Hash kA = leaf_hash("a"), kB = leaf_hash("b");
// base64 of kRoot and of 31 and 33 bytes.
const std::string kRootText = "PAb5plclr2BSYfY2ZyyWINQJcx2JpFHXRV/pxK4WeCk=";
// 31, 32 and 33 bytes all take 44 base64 characters, so these two look as long as a real hash and
// differ only in their padding and decoded size.
const std::string k31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
const std::string k33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A checkpoint, a blank line and a signature line. Constants in one file are initialised in the
// order they are defined, so this must stay below kRootText.
const std::string kSigned = "example.com/log\n3\n" + kRootText + "\n\n\u2014 example.com/log AAAA\n";

TEST(Checkpoint, WrittenTextsReadBack) {
  // UINT64_MAX is the largest size that must survive; the number after it, 18446744073709551616,
  // is in the refused table below.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{20852163}, UINT64_MAX}) {
    const std::string text = checkpoint_text("example.com/log", size, kRoot);
    EXPECT_EQ(text, "example.com/log\n" + std::to_string(size) + "\n" + kRootText + "\n");
    const auto parsed = parse_checkpoint(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->origin, "example.com/log");
    EXPECT_EQ(parsed->size, size);
    EXPECT_EQ(parsed->root, kRoot);
    EXPECT_TRUE(parsed->extensions.empty());
  }
}

TEST(Checkpoint, ThePublishedExampleWithExtensionLines) {
  const auto parsed = parse_checkpoint(
      "example.com/behind-the-sofa\n20852163\nCsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\nfirst\nsecond x\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->origin, "example.com/behind-the-sofa");
  EXPECT_EQ(parsed->size, 20852163u);
  // Lines after the root come back in order and without their newlines; the space inside "second
  // x" is kept.
  EXPECT_EQ(parsed->extensions, (std::vector<std::string>{"first", "second x"}));
  // Origins are any UTF-8 text.
  const std::string origin = "\xC3\xA9x \xF0\x9F\x93\x9C";
  EXPECT_EQ(parse_checkpoint(origin + "\n0\n" + kRootText + "\n")->origin, origin);
}

TEST(Checkpoint, RefusedTexts) {
  const std::string root = kRootText;
  const std::pair<std::string, std::string> refused[] = {
      {"log\n3\n" + root, "does not end in a newline"},
      {"log\n3\n", "fewer than three lines"},
      {"\n3\n" + root + "\n", "line 1 of the checkpoint is empty"},
      {"log\n\n" + root + "\n", "line 2 of the checkpoint is empty"},
      {"log\n3\n" + root + "\n\n", "line 4 of the checkpoint is empty"},
      {"log\n03\n" + root + "\n", "not a decimal number without leading zeros"},
      {"log\n+3\n" + root + "\n", "not a decimal number"},
      {"log\n3 \n" + root + "\n", "not a decimal number"},
      {"log\n18446744073709551616\n" + root + "\n", "larger than a tree can be"},
      {"log\n3\n" + k31 + "\n", "31 bytes"},
      {"log\n3\n" + k33 + "\n", "33 bytes"},
      {"log\n3\n" + root.substr(0, 43) + "\n", "not base64"},
      {"log\r\n3\n" + root + "\n", "control character"},
      {"l\xC3\n3\n" + root + "\n", "not UTF-8"},
      {"l\xC0\xAF\n3\n" + root + "\n", "not UTF-8"},
      {"l\xED\xA0\x80\n3\n" + root + "\n", "not UTF-8"},
      {"l\xF4\x90\x80\x80\n3\n" + root + "\n", "not UTF-8"},
      {"log\n3\n" + root + "\n\xFF\n", "not UTF-8"},
      {"log\n3\n" + root + "\n\n\u2014 log AAAA\n", "line 4 of the checkpoint is empty"},
  };
  for (const auto& [text, reason] : refused) {
    const auto parsed = parse_checkpoint(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // A search, not an equality, so the message may say more: "not a decimal number" also matches
    // "not a decimal number without leading zeros".
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << text << ": " << parsed.error();
  }
}

TEST(Checkpoint, OriginsItCannotWrite) {
  EXPECT_TRUE(check_origin("example.com/log").has_value());
  EXPECT_FALSE(check_origin("").has_value());
  // Written into a checkpoint, this origin would put "forged" on the line where the size belongs.
  EXPECT_FALSE(check_origin("log\nforged").has_value());
  EXPECT_FALSE(check_origin("log\t").has_value());
  // E2 80 is the start of a three-byte character whose last byte is missing.
  EXPECT_FALSE(check_origin("log\xE2\x80").has_value());
  EXPECT_TRUE(check_origin("\xC3\xA9xample.com/\xF0\x9F\x93\x9C").has_value());
}

TEST(InclusionProofText, WrittenTextsReadBack) {
  // 64 hashes is the longest proof accepted; RefusedTexts tries 65.
  const std::vector<Hash> proofs[] = {{}, {kA}, {kA, kB, kRoot}, std::vector<Hash>(64, kA)};
  // No extra data and empty extra data are different values and must stay so after reading. The
  // third value is arbitrary bytes; its length of 4 is given because the leading NUL would
  // otherwise end the string at once.
  const std::optional<std::string> extras[] = {std::nullopt, std::string(), std::string("\0\xFF x", 4)};
  for (const auto& proof : proofs)
    for (const auto& extra : extras) {
      const std::string text = proof_text(73894, proof, kSigned, extra);
      const auto parsed = parse_proof(text);
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->index, 73894u);
      EXPECT_EQ(parsed->proof, proof);
      EXPECT_EQ(parsed->extra, extra);
      EXPECT_EQ(parsed->signed_checkpoint, kSigned);
    }
  // Fixes the exact layout, which a round trip alone would not: "extra" (YWdl is "age") comes
  // before "index", and a blank line parts the hashes from the checkpoint.
  EXPECT_EQ(proof_text(5, std::vector<Hash>{kRoot}, kSigned, "age"),
            "c2sp.org/tlog-proof@v1\nextra YWdl\nindex 5\n" + kRootText + "\n\n" + kSigned);
}

TEST(InclusionProofText, RefusedTexts) {
  const std::string head = "c2sp.org/tlog-proof@v1\n";
  const std::string hash = kRootText + "\n";
  std::string too_long = head + "index 0\n";
  for (int i = 0; i < 65; ++i) too_long += hash;
  too_long += "\n" + kSigned;
  // The order of lines decides the error. A second "extra" stands where "index" must be, while an
  // "extra" after "index" is read as proof hash 1. Hashes count from 1, so k31 after one good hash
  // is hash 2. In "index  1" the second space belongs to the number.
  const std::pair<std::string, std::string> refused[] = {
      {"c2sp.org/tlog-proof@v2\nindex 0\n\n" + kSigned, "the first line"},
      {head, "\"index ...\" is missing"},
      {head + "index 0\n" + hash, "blank line before the checkpoint is missing"},
      {head + "index 0\n" + hash + "\n", "signed checkpoint is missing"},
      {head + "index 01\n\n" + kSigned, "not a decimal number"},
      {head + "index \n\n" + kSigned, "not a decimal number"},
      {head + "index  1\n\n" + kSigned, "not a decimal number"},
      {head + "idx 1\n\n" + kSigned, "\"index ...\" is missing"},
      {head + "extra YWdl\nextra YWdl\nindex 1\n\n" + kSigned, "\"index ...\" is missing"},
      {head + "index 1\nextra YWdl\n\n" + kSigned, "proof hash 1 is not base64"},
      {head + "extra YWd\nindex 1\n\n" + kSigned, "extra data is not base64"},
      {head + "index 1\n" + hash + k31 + "\n\n" + kSigned, "proof hash 2 is 31 bytes"},
      {head + "index 1\n" + hash + " " + hash + "\n" + kSigned, "proof hash 2 is not base64"},
      {too_long, "more than 64 hashes"},
  };
  for (const auto& [text, reason] : refused) {
    const auto parsed = parse_proof(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << text << ": " << parsed.error();
  }
}

TEST(ConsistencyProofText, WrittenTextsReadBack) {
  // The limit here is 128 hashes, twice that of an inclusion proof; the refused table tries 129.
  const std::vector<Hash> proofs[] = {{}, {kA}, {kA, kB, kRoot}, std::vector<Hash>(128, kB)};
  for (const auto& proof : proofs) {
    const std::string text = consistency_proof_text(7, 1000, proof);
    const auto parsed = parse_consistency_proof(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->old_size, 7u);
    EXPECT_EQ(parsed->new_size, 1000u);
    EXPECT_EQ(parsed->proof, proof);
  }
  EXPECT_EQ(consistency_proof_text(3, 4, std::vector<Hash>{kRoot}),
            "tessaline-notary/consistency-proof@v1\nold 3\nnew 4\n" + kRootText + "\n");
}

TEST(ConsistencyProofText, RefusedTexts) {
  const std::string head = "tessaline-notary/consistency-proof@v1\n";
  const std::string hash = kRootText + "\n";
  std::string too_long = head + "old 1\nnew 2\n";
  for (int i = 0; i < 129; ++i) too_long += hash;
  // "old" must come before "new", so swapped lines report "old" as missing. No blank line closes
  // this format, so an empty line after one hash is read as hash 2. A missing final newline is
  // reported as a missing "new" line when it cuts that line short, but by its own message after a
  // hash.
  const std::pair<std::string, std::string> refused[] = {
      {"tessaline-notary/consistency-proof@v2\nold 1\nnew 2\n", "the first line"},
      {head + "old 1\n", "\"new ...\" is missing"},
      {head + "new 2\nold 1\n", "\"old ...\" is missing"},
      {head + "old 1\nnew 2", "\"new ...\" is missing"},
      {head + "old 1\nnew 02\n", "not a decimal number"},
      {head + "old 1\nnew 2\n" + kRootText, "does not end in a newline"},
      {head + "old 1\nnew 2\n" + hash + "\n", "proof hash 2 is an empty line"},
      {head + "old 1\nnew 2\n" + k33 + "\n", "proof hash 1 is 33 bytes"},
      {too_long, "more than 128 hashes"},
  };
  for (const auto& [text, reason] : refused) {
    const auto parsed = parse_consistency_proof(text);
    // Stops here on an accepted text, since error() may only be read when there is no value.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << text << ": " << parsed.error();
  }
}

}  // namespace
}  // namespace tlog
