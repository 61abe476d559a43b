#include "jsonline/value.h"

#include <bit>

namespace jsonline {

const Value* Value::find(std::string_view name) const {
  if (kind() != Kind::Object) return nullptr;
  const Object& o = std::get<Object>(data_);
  const auto found = o.find(name);
  return found == o.end() ? nullptr : &found->second;
}

bool Value::same_as(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Unsigned: return as_unsigned() == other.as_unsigned();
    case Kind::Signed: return as_signed() == other.as_signed();
    case Kind::Double:
      return std::bit_cast<std::uint64_t>(as_double()) == std::bit_cast<std::uint64_t>(other.as_double());
    case Kind::String: return as_string() == other.as_string();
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
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !i->second.same_as(j->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace jsonline
