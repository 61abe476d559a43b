// Reads one bridge request line in one pass and keeps only what the bridge
// uses: the method, the id as it will be written back, and the parameters of
// the methods and tools, their texts as SHA-256 digests. Everything else is
// checked as JSON and dropped, so that a line of any length costs a few MiB
// at most and time in proportion to its length. Of a repeated member the
// last one counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonline/canonical.h"
#include "jsonline/reader.h"
#include "jsonline/scanner.h"
#include "orsellan/digest.h"

namespace tessaline {

// A string kept by its first bytes and its length: enough to compare it with
// the short names the bridge knows and to see their prefixes.
class ShortText {
 public:
  void clear() { length_ = 0; present_ = false; }
  void start() { clear(); present_ = true; }
  void append(std::string_view bytes);
  bool present() const { return present_; }
  // The whole string is `name`.
  bool is(std::string_view name) const { return present_ && length_ == name.size() && head() == name; }
  bool starts_with(std::string_view prefix) const { return present_ && head().starts_with(prefix); }
  // The whole string when it is no longer than 64 bytes, else its first 64.
  std::string_view head() const { return std::string_view(head_, length_ < kKept ? length_ : kKept); }

 private:
  static constexpr std::size_t kKept = 64;
  char head_[kKept];
  std::uint64_t length_ = 0;
  bool present_ = false;
};

// The JSON kind of an argument, as far as the tools tell kinds apart.
enum class ArgumentKind { Absent, String, Object, Other };

struct ToolArgumentValue {
  ArgumentKind kind = ArgumentKind::Absent;
  std::size_t order = 0;      // where it first came among the arguments
  orsellan::Digest digest{};  // of a string
};

struct BridgeRequest {
  ShortText method;  // present when "method" is a string

  enum class Id { Absent, Kept, HoldsLongString, TooLarge };
  Id id_state = Id::Absent;
  std::string_view id;  // Kept: the id as written back

  // "params"."document" and "params"."payload", when strings.
  std::optional<orsellan::Digest> document, payload;
  ShortText protocol_version;  // "params"."protocolVersion"

  // "params"."name", when a string: kept whole up to the threshold.
  bool tool_name_present = false;
  bool tool_name_long = false;
  std::string tool_name;

  // "params"."arguments": an object (its known members below), or not.
  ArgumentKind arguments = ArgumentKind::Absent;
  ToolArgumentValue document_argument, payload_argument, record_argument;
  bool record_too_large = false;
  std::string_view record;  // an object record_argument, as written back
  // The first member of "arguments" that no tool takes.
  bool has_unknown_argument = false;
  bool unknown_argument_long = false;
  std::size_t unknown_order = 0;
  std::string unknown_argument;
};

class RequestReader final : private jsonline::Events {
 public:
  // Strings longer than `threshold` are hashed as they arrive and never
  // kept; an id is kept up to 4 times that, a record argument up to it.
  explicit RequestReader(std::size_t threshold);

  std::size_t threshold() const { return threshold_; }
  std::size_t id_budget() const { return 4 * threshold_; }

  // Reads one line (without its line feed and final CR); the reader's fault,
  // or nothing when the line was one JSON text. request() holds what was read
  // until the next call.
  std::optional<jsonline::ReadError> read(std::string_view line);
  std::optional<jsonline::ReadError> read(jsonline::Source& line);
  const BridgeRequest& request() const { return request_; }

 private:
  // What the value about to come is to the bridge.
  enum class Slot {
    Request, Id, Method, Params, Document, Payload, ProtocolVersion, ToolName, Arguments,
    ArgumentDocument, ArgumentPayload, ArgumentRecord, Ignored
  };
  // The objects whose members the bridge reads, by depth.
  enum class Container { Request, Params, Arguments, Other };
  static constexpr int kTracked = 3;

  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void name(const jsonline::StringPart& part) override;
  void string(const jsonline::StringPart& part) override;
  void scalar(const jsonline::Value& value) override;

  void start();
  void start_value(ArgumentKind kind);
  void enter(Container container);
  void leave();
  void classify(std::string_view name);
  void note_argument(ToolArgumentValue& argument, ArgumentKind kind);
  void unknown_argument(const jsonline::StringPart& part);
  void text_part(const jsonline::StringPart& part);
  void digest_part(const jsonline::StringPart& part, orsellan::Digest& digest);
  void reset_params();
  void reset_arguments();
  // While the id or a record is being kept, every event also goes to its
  // writer, until the value ends here.
  void finish_capture();

  std::size_t threshold_;
  BridgeRequest request_;
  jsonline::CanonicalWriter id_writer_, record_writer_;
  jsonline::CanonicalWriter* capture_ = nullptr;
  int capture_depth_ = 0;
  std::uint64_t captured_string_ = 0;  // bytes of the captured string in progress
  bool id_long_string_ = false;

  int depth_ = 0;
  Container containers_[kTracked + 1] = {};
  Slot slot_ = Slot::Request;
  Slot string_slot_ = Slot::Ignored;  // the slot of the string whose parts are arriving
  std::uint64_t string_length_ = 0;
  std::size_t arguments_seen_ = 0;
  std::optional<orsellan::Sha256> hash_;  // of a string that comes in parts
};

}  // namespace tessaline
