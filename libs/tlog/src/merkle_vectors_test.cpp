// The transparency-dev proof vectors (testdata/transparency-dev-merkle, under
// its own licence): every inclusion and consistency case, accepted exactly
// when it is meant to be. A hash that is not 32 bytes cannot be handed to the
// verifiers at all (it is refused where a text is read), so the cases holding
// one are left out; among them is the one such case meant to be accepted,
// where 12-byte "roots" of two trees of one leaf are compared as strings.
#include "tlog/merkle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <variant>

#include "base64.h"

namespace tlog {
namespace {

// The vectors' JSON: one object whose values are integers, strings, booleans,
// null, or arrays of strings. Anything else is a parse error, not skipped.
using Value = std::variant<std::monostate, std::uint64_t, bool, std::string, std::vector<std::string>>;

class JsonObject {
 public:
  static std::expected<std::map<std::string, Value>, std::string> parse(std::string_view text) {
    JsonObject p{text};
    std::map<std::string, Value> fields;
    if (!p.take('{')) return std::unexpected(std::string("no object"));
    if (!p.take('}')) do {
        auto key = p.string();
        if (!key || !p.take(':')) return std::unexpected(std::string("bad key"));
        auto value = p.value();
        if (!value) return std::unexpected("bad value for " + *key);
        if (!fields.emplace(*key, *value).second) return std::unexpected("repeated key " + *key);
      } while (p.take(','));
    if (!p.take('}')) return std::unexpected(std::string("object not closed"));
    p.skip_space();
    if (p.at_ != p.text_.size()) return std::unexpected(std::string("text after the object"));
    return fields;
  }

 private:
  explicit JsonObject(std::string_view text) : text_(text) {}
  void skip_space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr && text_[at_] != '\0') ++at_;
  }
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  bool take_word(std::string_view word) {
    skip_space();
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }
  // Strings without escapes: the vectors hold base64 and plain text.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string s(text_.substr(at_, end - at_));
    if (s.find('\\') != std::string::npos) return std::nullopt;
    at_ = end + 1;
    return s;
  }
  std::optional<Value> value() {
    skip_space();
    if (take_word("null")) return Value{};
    if (take_word("true")) return Value{true};
    if (take_word("false")) return Value{false};
    if (at_ < text_.size() && text_[at_] == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Value{*s};
    }
    if (take('[')) {
      std::vector<std::string> items;
      if (!take(']')) {
        do {
          auto s = string();
          if (!s) return std::nullopt;
          items.push_back(*s);
        } while (take(','));
        if (!take(']')) return std::nullopt;
      }
      return Value{items};
    }
    std::uint64_t n = 0;
    const std::size_t start = at_;
    for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    if (at_ == start) return std::nullopt;
    return Value{n};
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct Case {
  std::filesystem::path file;
  std::map<std::string, Value> fields;

  template <typename T>
  const T& get(const std::string& name) const {
    const auto found = fields.find(name);
    if (found == fields.end()) throw std::runtime_error(file.string() + ": no field " + name);
    const T* value = std::get_if<T>(&found->second);
    if (value == nullptr) throw std::runtime_error(file.string() + ": field " + name + " has another type");
    return *value;
  }
  // Null and [] both mean no proof hashes.
  std::vector<std::string> proof() const {
    const auto found = fields.find("proof");
    if (found != fields.end() && std::holds_alternative<std::monostate>(found->second)) return {};
    return get<std::vector<std::string>>("proof");
  }
};

std::vector<Case> cases_in(const std::string& folder) {
  std::vector<Case> cases;
  const auto root = std::filesystem::path(TLOG_MERKLE_VECTORS) / folder;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto fields = JsonObject::parse(text.str());
    if (!fields) throw std::runtime_error(entry.path().string() + ": " + fields.error());
    cases.push_back({entry.path(), std::move(*fields)});
  }
  return cases;
}

// Nothing when the text is not the base64 of a 32-byte hash.
std::optional<Hash> hash_of(const std::string& text) {
  const auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash hash;
  std::memcpy(hash.data(), bytes->data(), 32);
  return hash;
}

std::optional<std::vector<Hash>> hashes_of(const std::vector<std::string>& texts) {
  std::vector<Hash> hashes;
  for (const auto& text : texts) {
    auto hash = hash_of(text);
    if (!hash) return std::nullopt;
    hashes.push_back(*hash);
  }
  return hashes;
}

TEST(MerkleVectors, InclusionProofsAreAcceptedExactlyWhenValid) {
  const auto cases = cases_in("inclusion");
  ASSERT_GT(cases.size(), 50u);
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    const auto leaf = hash_of(c.get<std::string>("leafHash"));
    const auto tree_root = hash_of(c.get<std::string>("root"));
    const auto proof = hashes_of(c.proof());
    if (!leaf || !tree_root || !proof) continue;
    const auto result =
        verify_inclusion(c.get<std::uint64_t>("leafIdx"), c.get<std::uint64_t>("treeSize"), *leaf, *proof, *tree_root);
    EXPECT_EQ(result.has_value(), !c.get<bool>("wantErr"))
        << c.file << " (" << c.get<std::string>("desc") << "): " << (result ? "accepted" : result.error());
    accepted += result.has_value();
  }
  EXPECT_GT(accepted, 0u);
}

TEST(MerkleVectors, ConsistencyProofsAreAcceptedExactlyWhenValid) {
  const auto cases = cases_in("consistency");
  ASSERT_GT(cases.size(), 50u);
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    const auto root1 = hash_of(c.get<std::string>("root1"));
    const auto root2 = hash_of(c.get<std::string>("root2"));
    const auto proof = hashes_of(c.proof());
    if (!root1 || !root2 || !proof) continue;
    const auto result =
        verify_consistency(c.get<std::uint64_t>("size1"), c.get<std::uint64_t>("size2"), *root1, *root2, *proof);
    EXPECT_EQ(result.has_value(), !c.get<bool>("wantErr"))
        << c.file << " (" << c.get<std::string>("desc") << "): " << (result ? "accepted" : result.error());
    accepted += result.has_value();
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace tlog
