/*
 * Builds JSON text whose object members stand in ascending byte order of their names, from events
 * that arrive in text order. Values are appended to out_ as they come, while names and value
 * offsets wait in names_ and members_. Closing an object replaces its stretch of out_ with the
 * sorted text, so a nested object is in final form before the outer one closes. Once the budget is
 * exceeded, everything gathered is dropped and later events are ignored until clear().
 */
#include "jsonline/canonical.h"

#include <algorithm>

#include "jsonline/writer.h"

namespace jsonline {

void CanonicalWriter::clear() {
  over_ = false;
  out_.clear();
  names_.clear();
  members_.clear();
  frames_.clear();
}

bool CanonicalWriter::fits(std::size_t extra) {
  if (over_) return false;
  if (out_.size() + names_.size() + members_.size() * sizeof(Member) + extra <= budget_) return true;
  clear();
  // clear() resets over_, so the flag has to be set after it.
  over_ = true;
  return false;
}

void CanonicalWriter::before_value() {
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  // An object's values lie in out_ without separators; end_object() adds their commas.
  if (!frame.object && frame.items++ > 0) out_.push_back(',');
}

void CanonicalWriter::begin_object() {
  if (!fits(sizeof(Member))) return;
  before_value();
  frames_.push_back(Frame{true, out_.size(), members_.size(), 0});
}

void CanonicalWriter::begin_array() {
  if (!fits(2)) return;
  before_value();
  frames_.push_back(Frame{false, out_.size(), members_.size(), 0});
  out_.push_back('[');
}

void CanonicalWriter::end_array() {
  if (!fits(1)) return;
  out_.push_back(']');
  frames_.pop_back();
}

void CanonicalWriter::name(const StringPart& part) {
  if (!fits(part.bytes.size() + sizeof(Member))) return;
  if (part.first) members_.push_back(Member{names_.size(), 0, 0});
  names_.append(part.bytes);
  if (part.last) {
    Member& member = members_.back();
    member.name_size = names_.size() - member.name_at;
    member.value_at = out_.size();
  }
}

// Members are sorted by name, stably, so that of a repeated name the last
// one given comes last and is the one kept.
void CanonicalWriter::end_object() {
  if (!fits(2)) return;
  const Frame frame = frames_.back();
  frames_.pop_back();
  const std::size_t count = members_.size() - frame.members_from;
  const Member* members = members_.data() + frame.members_from;
  const auto name_of = [&](std::size_t i) {
    return std::string_view(names_).substr(members[i].name_at, members[i].name_size);
  };
  order_.resize(count);
  for (std::size_t i = 0; i < count; ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return name_of(a) < name_of(b); });
  sorted_.assign(1, '{');
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = order_[k];
    if (k + 1 < count && name_of(order_[k + 1]) == name_of(i)) continue;  // a later value of the name follows
    if (sorted_.size() > 1) sorted_.push_back(',');
    sorted_.push_back('"');
    write_escaped(name_of(i), sorted_);
    sorted_ += "\":";
    // A value's text ends where that of the next member to arrive begins. For {"b":1,"a":2} at
    // offset 0, out_ holds 12: b owns [0,1) and a owns [1,2), which gives {"a":2,"b":1}.
    const std::size_t end = i + 1 < count ? members[i + 1].value_at : out_.size();
    sorted_.append(out_, members[i].value_at, end - members[i].value_at);
  }
  sorted_.push_back('}');
  // Drops this object's names and keeps those of the outer ones. It comes before members_ shrinks,
  // because members points into it.
  if (count > 0) names_.resize(members[0].name_at);
  members_.resize(frame.members_from);
  out_.resize(frame.start);
  if (!fits(sorted_.size())) return;
  out_ += sorted_;
}

void CanonicalWriter::string(const StringPart& part) {
  if (!fits(part.bytes.size() + 2)) return;
  if (part.first) {
    before_value();
    out_.push_back('"');
  }
  write_escaped(part.bytes, out_);
  if (part.last) out_.push_back('"');
  fits(0);  // escapes may have made the text longer than the bytes
}

void CanonicalWriter::scalar(const Value& value) {
  if (!fits(32)) return;
  before_value();
  write(value, out_);
}

}  // namespace jsonline
