/*
 * Keeps an object's members in one vector, sorted by name with no name twice, and compares values
 * exactly. from_members() sorts and thins a whole list at once, while insert_or_assign() puts one
 * member in its place; find() and same_as() both rely on the order these two leave.
 */
#include "jsonline/value.h"

#include <algorithm>
#include <bit>

namespace jsonline {
namespace {

bool name_before(const Object::Member& member, std::string_view name) { return member.first < name; }

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  // Stable, so that among equal names the last given is the last in place;
  // then each run of equal names keeps its last value, in the same vector.
  // Small objects are insertion-sorted: stable_sort would allocate a buffer.
  const auto by_name = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      // by_name is strict, so equal names are not swapped and the later one stays later.
      for (std::size_t j = i; j > 0 && by_name(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), by_name);
  }
  // members[0 .. kept) is sorted with distinct names. From a:1, b:1, b:2 the second b meets kept
  // == 2 and writes its value over members[1], leaving a:1, b:2.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (kept > 0 && members[kept - 1].first == members[i].first) {
      members[kept - 1].second = std::move(members[i].second);
      continue;
    }
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  Object o;
  o.members_ = std::move(members);
  return o;
}

void Object::insert_or_assign(std::string name, Value value) {
  if (members_.capacity() == 0) members_.reserve(4);  // most objects are this small
  // The search must follow the reserve, which would invalidate the iterator.
  const auto at = std::lower_bound(members_.begin(), members_.end(), std::string_view(name), name_before);
  if (at != members_.end() && at->first == name) {
    at->second = std::move(value);
  } else {
    members_.emplace(at, std::move(name), std::move(value));
  }
}

const Value* Object::find(std::string_view name) const {
  const auto at = std::lower_bound(members_.begin(), members_.end(), name, name_before);
  // The pointer goes into the vector, so a later insertion can leave it dangling.
  return at != members_.end() && at->first == name ? &at->second : nullptr;
}

const Value* Value::find(std::string_view name) const {
  return kind() == Kind::Object ? std::get<Object>(data_).find(name) : nullptr;
}

bool Value::same_as(const Value& other) const {
  // Kinds must agree first, so an unsigned 1 and a double 1.0 are different.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Unsigned: return as_unsigned() == other.as_unsigned();
    case Kind::Signed: return as_signed() == other.as_signed();
    case Kind::Double:
      // By bits, so 0.0 differs from -0.0 and a NaN equals itself.
      return std::bit_cast<std::uint64_t>(as_double()) == std::bit_cast<std::uint64_t>(other.as_double());
    case Kind::String: return as_string() == other.as_string();
    case Kind::LongString:
      return long_string_id() == other.long_string_id() && long_string_length() == other.long_string_length();
    case Kind::Array: {
      const Array& a = as_array();
      const Array& b = other.as_array();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].same_as(b[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const Object& a = as_object();
      const Object& b = other.as_object();
      if (a.size() != b.size()) return false;
      // Sorted, distinct names let both be walked in step, and the equal sizes checked above keep
      // j in range.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !i->second.same_as(j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace jsonline
