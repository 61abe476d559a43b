// read(): the shared lexer, building the value it finds as a tree.
#include "jsonline/reader.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "lexer.h"

namespace jsonline {
namespace {

// Builds the value from what the lexer tells. Each array or object still
// open gathers its values in the container of its depth, which becomes the
// value as it closes; the containers are reused for the next one at that
// depth, empty.
class Tree {
 public:
  // long_strings: null when every string is kept whole.
  Tree(Strings strings, Repeats repeats, LongStrings* long_strings, std::size_t threshold)
      : borrow_(strings == Strings::Borrow),
        refuse_repeats_(repeats == Repeats::Refuse),
        long_strings_(long_strings),
        threshold_(threshold) {}

  void begin_array() { open(false); }
  void end_array() {
    Open& array = open_[--depth_];
    place(Value::array(std::move(array.items)));
  }
  void begin_object() {
    open(true);
    open_[depth_ - 1].members.reserve(4);  // most objects are this small
  }
  const char* end_object() {
    Open& object = open_[--depth_];
    if (refuse_repeats_ && repeated(object.members)) return "repeated member";
    place(Value::object(Object::from_members(std::move(object.members))));
    return nullptr;
  }

  // Names are always kept whole, however long.
  void name(const StringPart& part) {
    std::vector<Object::Member>& members = open_[depth_ - 1].members;
    if (part.first) {
      members.emplace_back(std::string(part.bytes), Value());
    } else {
      members.back().first.append(part.bytes);
    }
  }

  // A string beyond the threshold goes to the receiver, whether it came
  // whole or in parts.
  void string(const StringPart& part, bool in_text) {
    if (part.first && part.last) {
      if (borrow_ && in_text) return place(Value::borrowed_string(part.bytes));
      if (long_strings_ == nullptr || part.bytes.size() <= threshold_) {
        return place(Value::string(std::string(part.bytes)));
      }
    }
    if (part.first) {
      long_strings_->begin();
      long_length_ = 0;
    }
    long_strings_->append(part.bytes);
    long_length_ += part.bytes.size();
    if (part.last) place(Value::long_string(long_strings_->end(), long_length_));
  }

  void scalar(Value&& value) { place(std::move(value)); }

  // The value, once the lexer found no fault.
  Value take() { return std::move(root_); }
  // With Repeats::Refuse: the name given twice, when that was the fault.
  const std::string& repeated_name() const { return repeated_; }

 private:
  struct Open {
    bool object = false;
    Array items;
    std::vector<Object::Member> members;  // the last one's value is set once it is read
  };

  void open(bool object) {
    if (depth_ == open_.size()) open_.emplace_back();
    Open& opened = open_[depth_++];
    opened.object = object;
    opened.items.clear();  // left empty by the move of the last value made here
    opened.members.clear();
  }

  // A value goes into the array or the member it belongs to.
  void place(Value&& value) {
    if (depth_ == 0) {
      root_ = std::move(value);
    } else if (Open& parent = open_[depth_ - 1]; parent.object) {
      parent.members.back().second = std::move(value);
    } else {
      parent.items.push_back(std::move(value));
    }
  }

  // Whether a name is given twice; the first such name is kept for the fault.
  bool repeated(const std::vector<Object::Member>& members) {
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const auto& member : members) names.push_back(member.first);
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice == names.end()) return false;
    repeated_ = std::string(*twice);
    return true;
  }

  bool borrow_;
  bool refuse_repeats_;
  LongStrings* long_strings_;
  std::size_t threshold_;
  std::uint64_t long_length_ = 0;  // of the long string being handed on
  std::vector<Open> open_;  // by depth; those from depth_ on are empty
  std::size_t depth_ = 0;
  Value root_;
  std::string repeated_;
};

template <class From>
std::expected<Value, ReadError> build(From& from, Tree& tree, std::size_t threshold) {
  std::optional<ReadError> fault = detail::Lexer<Tree>(from, tree, threshold).run();
  if (!fault) return tree.take();
  fault->repeated_member = tree.repeated_name();
  return std::unexpected(std::move(*fault));
}

}  // namespace

std::expected<Value, ReadError> read(std::string_view text, Strings strings, Repeats repeats) {
  // Kept whole, a string never goes in parts.
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  Tree tree(strings, repeats, nullptr, kWhole);
  return build(text, tree, kWhole);
}

std::expected<Value, ReadError> read(Source& source, LongStrings& long_strings, std::size_t threshold) {
  Tree tree(Strings::Copy, Repeats::LastWins, &long_strings, threshold);
  return build(source, tree, threshold);
}

}  // namespace jsonline
