// Writes the value a scan tells of as write() writes what read() gives for
// the same text: compact, the members of every object in byte order of their
// names, of a repeated name the last. For a reader that keeps one value of a
// text, such as an id to repeat back, without building it.
//
// Within a budget of bytes, counting the text, the names of the members of
// the objects still open and a fixed charge per such member: past it the
// text is dropped and over_budget() is set, so that a value of any size
// costs about the budget.
//
// A writer takes the events of one scan at a time and is not for use from
// two threads at once. It never fails: past the budget it only sets
// over_budget(), until clear(); it throws only what allocation throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "jsonline/scanner.h"

namespace jsonline {

class CanonicalWriter final : public Events {
 public:
  explicit CanonicalWriter(std::size_t budget) : budget_(budget) {}

  // Forgets the value written so far, for the next one.
  void clear();
  bool over_budget() const { return over_; }
  // The value's text; whole once the value has ended, empty when over budget.
  // It views the writer's own buffer: valid until the next event, clear()
  // or the writer's end, so a caller that keeps it copies it.
  std::string_view text() const { return out_; }

  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void name(const StringPart& part) override;
  void string(const StringPart& part) override;
  void scalar(const Value& value) override;

 private:
  struct Member {
    std::size_t name_at, name_size;  // in names_
    std::size_t value_at;            // in out_; the value ends where the next member's begins
  };
  struct Frame {
    bool object;
    std::size_t start;         // in out_
    std::size_t members_from;  // in members_
    std::size_t items;         // an array's values so far
  };

  // Whether `extra` more bytes stay within the budget; when not, drops
  // everything and sets over_.
  bool fits(std::size_t extra);
  void before_value();

  std::size_t budget_;
  bool over_ = false;
  std::string out_;
  std::string names_;
  std::vector<Member> members_;
  std::vector<Frame> frames_;
  std::string sorted_;  // an object's members in order, while it is closed
  std::vector<std::size_t> order_;
};

}  // namespace jsonline
