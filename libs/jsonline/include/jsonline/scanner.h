// Reads a JSON text and tells what it holds, value by value, without building
// it: for a reader that keeps only what it needs and checks the rest. The
// grammar and the faults (description and column) are exactly read()'s, and
// reading a text in pieces gives the same events and the same fault as
// reading it whole.
//
// Whatever the text holds, memory stays bounded and time linear in the text:
// a string longer than the threshold is handed on in parts as it is read,
// numbers of any length are converted from a bounded digest of their digits,
// white space is skipped once, and nothing else is kept. Nesting is limited
// to kMaxDepth as in read().
//
// scan() keeps nothing between calls; it calls the Source and the Events
// only during the call, on its thread. It throws only what allocation, a
// Source or the Events throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "jsonline/reader.h"
#include "jsonline/value.h"

namespace jsonline {

// Part of the decoded bytes of a string (a value or a member's name). A
// string no longer than the threshold comes whole, in one part that is both
// first and last; a longer one may come in several, in order. The bytes are
// valid only during the call.
struct StringPart {
  std::string_view bytes;
  bool first = true;
  bool last = true;
};

// What a scan tells, in the order of the text. An object is begin_object,
// then per member its name and its value, then end_object.
class Events {
 public:
  virtual ~Events() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void name(const StringPart& part) = 0;
  virtual void string(const StringPart& part) = 0;
  // A number, true, false or null, of the kind read() gives it; the value
  // is valid only during the call.
  virtual void scalar(const Value& value) = 0;
};

// Tells the events of the text up to its end or its first fault, and returns
// that fault. Events told before a fault stand; none follows it.
std::optional<ReadError> scan(std::string_view text, Events& events, std::size_t threshold);
std::optional<ReadError> scan(Source& source, Events& events, std::size_t threshold);

}  // namespace jsonline
