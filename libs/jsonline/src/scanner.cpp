// scan(): the shared lexer, telling a caller's Events what it finds.
#include "jsonline/scanner.h"

#include "lexer.h"

namespace jsonline {
namespace {

// Passes the lexer's findings on to the Events; they never refuse a text.
class ToEvents {
 public:
  explicit ToEvents(Events& events) : events_(events) {}
  void begin_object() { events_.begin_object(); }
  const char* end_object() {
    events_.end_object();
    return nullptr;
  }
  void begin_array() { events_.begin_array(); }
  void end_array() { events_.end_array(); }
  void name(const StringPart& part) { events_.name(part); }
  void string(const StringPart& part, bool /*in_text*/) { events_.string(part); }
  void scalar(Value&& value) { events_.scalar(value); }

 private:
  Events& events_;
};

}  // namespace

std::optional<ReadError> scan(std::string_view text, Events& events, std::size_t threshold) {
  ToEvents to(events);
  return detail::Lexer<ToEvents>(text, to, threshold).run();
}

std::optional<ReadError> scan(Source& source, Events& events, std::size_t threshold) {
  ToEvents to(events);
  return detail::Lexer<ToEvents>(source, to, threshold).run();
}

}  // namespace jsonline
