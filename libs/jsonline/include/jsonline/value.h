// A JSON value: null, boolean, integer (kept exact: unsigned or signed 64-bit),
// double, string, array, or object whose members are kept in ascending byte
// order of their names. A string read from a stream that was too long to keep
// is a long string: only its length and the number its receiver gave it remain
// (see read() with LongStrings).
//
// A value owns what it holds, except the bytes of a borrowed string; a copy
// copies all of it (a borrowed string still refers to the same bytes). What
// as_string(), as_array(), as_object() and find() return is valid while the
// value lives unchanged. Like the standard containers, a value may be read
// from several threads at once, but not read while it is changed.
//
// The as_* and long_string_* accessors require the matching kind() (as_string:
// String, not LongString); on any other kind they throw std::bad_variant_access.
// find() never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace jsonline {

class Value;
using Array = std::vector<Value>;

// An object's members in ascending byte order of their names, each name once.
// They sit in one vector: the small objects of requests and answers cost one
// allocation, and finding a member is a binary search.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  // Members in any order; of a repeated name the last one stays.
  static Object from_members(std::vector<Member> members);

  // Adds the member, or replaces the value of the one with that name.
  void insert_or_assign(std::string name, Value value);
  const Value* find(std::string_view name) const;

  // Defined below Value, which a member needs whole.
  std::size_t size() const;
  bool empty() const;
  const Member* begin() const;
  const Member* end() const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Double, String, Array, Object, LongString };

  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Data(b)); }
  static Value unsigned_integer(std::uint64_t u) { return Value(Data(u)); }
  static Value signed_integer(std::int64_t i) { return Value(Data(i)); }
  static Value number(double d) { return Value(Data(d)); }
  static Value string(std::string s) { return Value(Data(Text{std::move(s), {}, false})); }
  // A string that refers to bytes it does not own; they must outlive the value.
  static Value borrowed_string(std::string_view s) { return Value(Data(Text{{}, s, true})); }
  static Value array(Array a) { return Value(Data(std::move(a))); }
  static Value object(Object o) { return Value(Data(std::move(o))); }
  static Value long_string(std::uint64_t id, std::uint64_t length) { return Value(Data(Long{id, length})); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  std::string_view as_string() const {
    const Text& t = std::get<Text>(data_);
    return t.borrowed ? t.view : std::string_view(t.owned);
  }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  bool is_long_string() const { return kind() == Kind::LongString; }
  std::uint64_t long_string_id() const { return std::get<Long>(data_).id; }
  std::uint64_t long_string_length() const { return std::get<Long>(data_).length; }

  // The member's value, or nullptr when this is not an object or lacks it.
  const Value* find(std::string_view name) const;

  // Same kind and same value; doubles compare by their bits, so -0.0 and 0.0
  // differ and a NaN equals itself.
  bool same_as(const Value& other) const;

 private:
  struct Text {
    std::string owned;
    std::string_view view;
    bool borrowed;
  };
  struct Long {
    std::uint64_t id;
    std::uint64_t length;
  };
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, Text, Array, Object, Long>;
  explicit Value(Data d) : data_(std::move(d)) {}

  Data data_{nullptr};
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline const Object::Member* Object::begin() const { return members_.data(); }
inline const Object::Member* Object::end() const { return members_.data() + members_.size(); }

}  // namespace jsonline
