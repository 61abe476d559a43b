/*
 * Turns the events of one scanned JSON line into a BridgeRequest without building a tree. read()
 * clears the state and lets jsonline::scan call back: name() picks a slot for the coming value
 * from the object it stands in, start_value() clears that slot's field and may open a capture, and
 * the value's events then fill the field. A capture sends events to a canonical writer until
 * depth_ is back where the value began; other strings are compared, kept or hashed part by part.
 * The handlers share depth_, slot_ and capture_, so they rely on events arriving in document
 * order.
 */
#include "bridge/request_reader.h"

#include <algorithm>
#include <cstring>

namespace tessaline {

// Once 64 bytes are kept only the length grows; without the check, room would wrap round below
// zero. With 60 bytes held, a part of 10 copies 4 and leaves length_ at 70, so is() rejects a
// 64-byte name even if the heads agree.
void ShortText::append(std::string_view bytes) {
  if (length_ < kKept) {
    const std::size_t room = kKept - static_cast<std::size_t>(length_);
    std::memcpy(head_ + length_, bytes.data(), std::min(room, bytes.size()));
  }
  length_ += bytes.size();
}

RequestReader::RequestReader(std::size_t threshold)
    : threshold_(threshold), id_writer_(4 * threshold), record_writer_(threshold) {}

std::optional<jsonline::ReadError> RequestReader::read(std::string_view line) {
  start();
  return jsonline::scan(line, *this, threshold_);
}

std::optional<jsonline::ReadError> RequestReader::read(jsonline::Source& line) {
  start();
  return jsonline::scan(line, *this, threshold_);
}

// request_.id and request_.record are views of the writers' text, so they are emptied here before
// a new line can clear those writers. A line that broke off midway may also have left depth_,
// capture_ or hash_ set.
void RequestReader::start() {
  request_.method.clear();
  request_.id_state = BridgeRequest::Id::Absent;
  request_.id = {};
  reset_params();
  capture_ = nullptr;
  depth_ = 0;
  slot_ = Slot::Request;
  string_slot_ = Slot::Ignored;
  hash_.reset();
}

// Runs for each "params" value too, so nothing of an earlier one survives: after {"name":"a"}, a
// second "params" of {} leaves tool_name_present false.
void RequestReader::reset_params() {
  request_.document.reset();
  request_.payload.reset();
  request_.protocol_version.clear();
  request_.tool_name_present = request_.tool_name_long = false;
  request_.tool_name.clear();
  request_.arguments = ArgumentKind::Absent;
  reset_arguments();
}

void RequestReader::reset_arguments() {
  request_.document_argument = request_.payload_argument = request_.record_argument = ToolArgumentValue{};
  request_.record_too_large = false;
  request_.record = {};
  request_.has_unknown_argument = request_.unknown_argument_long = false;
  request_.unknown_order = 0;
  request_.unknown_argument.clear();
  // Positions count from 1 within the current "arguments" value, which leaves 0 to mean not seen.
  arguments_seen_ = 0;
}

// A value begins where slot_ says: note what the bridge keeps of it.
void RequestReader::start_value(ArgumentKind kind) {
  BridgeRequest& r = request_;
  switch (slot_) {
    case Slot::Id:
      id_writer_.clear();
      capture_ = &id_writer_;
      // This is the depth outside the value: an object as id at depth 1 raises depth_ to 2, and
      // its closing brace brings it back to 1, which ends the capture.
      capture_depth_ = depth_;
      id_long_string_ = false;
      break;
    case Slot::Method:
      r.method.clear();
      if (kind == ArgumentKind::String) r.method.start();
      break;
    case Slot::Params: reset_params(); break;
    case Slot::Document: r.document.reset(); break;
    case Slot::Payload: r.payload.reset(); break;
    case Slot::ProtocolVersion:
      r.protocol_version.clear();
      if (kind == ArgumentKind::String) r.protocol_version.start();
      break;
    case Slot::ToolName:
      r.tool_name_present = kind == ArgumentKind::String;
      r.tool_name_long = false;
      r.tool_name.clear();
      break;
    case Slot::Arguments:
      reset_arguments();
      r.arguments = kind == ArgumentKind::Object ? ArgumentKind::Object : ArgumentKind::Other;
      break;
    case Slot::ArgumentDocument: note_argument(r.document_argument, kind); break;
    case Slot::ArgumentPayload: note_argument(r.payload_argument, kind); break;
    case Slot::ArgumentRecord:
      note_argument(r.record_argument, kind);
      r.record_too_large = false;
      r.record = {};
      if (kind == ArgumentKind::Object) {
        record_writer_.clear();
        capture_ = &record_writer_;
        capture_depth_ = depth_;
      }
      break;
    case Slot::Request:
    case Slot::Ignored: break;
  }
}

void RequestReader::note_argument(ToolArgumentValue& argument, ArgumentKind kind) {
  // A repeat keeps the first position but takes the last kind: in
  // {"document":1,"x":2,"document":"a"} the order stays 1 and the kind ends as String.
  if (argument.order == 0) argument.order = arguments_seen_;
  argument.kind = kind;
}

void RequestReader::enter(Container container) {
  ++depth_;
  // Deeper levels are not stored; name() and classify() treat them as Other. The entries of outer
  // levels stay untouched, so leave() has only to lower depth_ to be back in them.
  if (depth_ <= kTracked) containers_[depth_] = container;
  slot_ = Slot::Ignored;  // an array's items; an object's members say what they are
}

void RequestReader::leave() {
  --depth_;
  slot_ = Slot::Ignored;
}

void RequestReader::begin_object() {
  if (capture_ == nullptr) start_value(ArgumentKind::Object);
  // Tested again rather than as an else, since start_value() may just have opened a capture, whose
  // writer must get this opening brace too.
  if (capture_ != nullptr) {
    capture_->begin_object();
    ++depth_;
    return;
  }
  switch (slot_) {
    case Slot::Request: enter(Container::Request); break;
    case Slot::Params: enter(Container::Params); break;
    case Slot::Arguments: enter(Container::Arguments); break;
    default: enter(Container::Other); break;
  }
}

void RequestReader::begin_array() {
  if (capture_ == nullptr) start_value(ArgumentKind::Other);
  if (capture_ != nullptr) {
    capture_->begin_array();
    ++depth_;
    return;
  }
  enter(Container::Other);
}

void RequestReader::end_object() {
  if (capture_ == nullptr) return leave();
  capture_->end_object();
  if (--depth_ == capture_depth_) finish_capture();
}

void RequestReader::end_array() {
  if (capture_ == nullptr) return leave();
  capture_->end_array();
  if (--depth_ == capture_depth_) finish_capture();
}

void RequestReader::scalar(const jsonline::Value& value) {
  if (capture_ == nullptr) start_value(ArgumentKind::Other);
  if (capture_ == nullptr) return;
  capture_->scalar(value);
  // A scalar at the capture's own depth is the whole value, such as an id of 7; one inside an
  // array or object lies deeper and leaves the capture open.
  if (depth_ == capture_depth_) finish_capture();
}

void RequestReader::finish_capture() {
  if (capture_ == &id_writer_) {
    // The long string is tested first, so an id that has one and is over budget as well reports
    // HoldsLongString.
    request_.id_state = id_long_string_          ? BridgeRequest::Id::HoldsLongString
                        : id_writer_.over_budget() ? BridgeRequest::Id::TooLarge
                                                   : BridgeRequest::Id::Kept;
    request_.id = id_writer_.text();
  } else {
    request_.record_too_large = record_writer_.over_budget();
    request_.record = record_writer_.text();
  }
  capture_ = nullptr;
}

void RequestReader::name(const jsonline::StringPart& part) {
  if (capture_ != nullptr) {
    capture_->name(part);
    return;
  }
  const Container container = depth_ <= kTracked ? containers_[depth_] : Container::Other;
  // Later parts of a split name are skipped, or one member would be counted several times.
  if (!part.first) return;
  // Counted before the name is judged, so known, unknown and repeated members each take a
  // position.
  if (container == Container::Arguments) ++arguments_seen_;
  if (part.last && part.bytes.size() <= threshold_) {
    classify(part.bytes);
  } else {  // longer than the threshold, however it came: no name the bridge knows
    slot_ = Slot::Ignored;
    if (container == Container::Arguments) unknown_argument(part);
  }
}

void RequestReader::classify(std::string_view name) {
  slot_ = Slot::Ignored;
  switch (depth_ <= kTracked ? containers_[depth_] : Container::Other) {
    case Container::Request:
      if (name == "id") slot_ = Slot::Id;
      if (name == "method") slot_ = Slot::Method;
      if (name == "params") slot_ = Slot::Params;
      break;
    case Container::Params:
      if (name == "document") slot_ = Slot::Document;
      if (name == "payload") slot_ = Slot::Payload;
      if (name == "protocolVersion") slot_ = Slot::ProtocolVersion;
      if (name == "name") slot_ = Slot::ToolName;
      if (name == "arguments") slot_ = Slot::Arguments;
      break;
    case Container::Arguments:
      if (name == "document") slot_ = Slot::ArgumentDocument;
      if (name == "payload") slot_ = Slot::ArgumentPayload;
      if (name == "record") slot_ = Slot::ArgumentRecord;
      if (slot_ == Slot::Ignored) unknown_argument(jsonline::StringPart{name, true, true});
      break;
    case Container::Other: break;
  }
}

void RequestReader::unknown_argument(const jsonline::StringPart& part) {
  BridgeRequest& r = request_;
  // The first unknown name stays until a new "arguments" value clears it through
  // reset_arguments().
  if (r.has_unknown_argument) return;
  r.has_unknown_argument = true;
  r.unknown_order = arguments_seen_;
  r.unknown_argument_long = !part.last || part.bytes.size() > threshold_;
  if (!r.unknown_argument_long) r.unknown_argument.assign(part.bytes);
}

void RequestReader::string(const jsonline::StringPart& part) {
  if (capture_ == nullptr && part.first) {
    start_value(ArgumentKind::String);
    string_slot_ = slot_;
    string_length_ = 0;
  }
  if (capture_ != nullptr) {
    // The count restarts with each string: at a threshold of 100, an id array of two 60-byte
    // strings passes, while a single string of 101 bytes marks the id.
    if (part.first) captured_string_ = 0;
    captured_string_ += part.bytes.size();
    if (capture_ == &id_writer_ && captured_string_ > threshold_) id_long_string_ = true;
    capture_->string(part);
    if (part.last && depth_ == capture_depth_) finish_capture();
    return;
  }
  string_length_ += part.bytes.size();
  text_part(part);
}

void RequestReader::text_part(const jsonline::StringPart& part) {
  BridgeRequest& r = request_;
  switch (string_slot_) {
    case Slot::Method: r.method.append(part.bytes); break;
    case Slot::ProtocolVersion: r.protocol_version.append(part.bytes); break;
    case Slot::ToolName:
      // string_length_ already includes this part. At a threshold of 100, parts of 60 and 60 bytes
      // append the first, then reach 120 and drop it; the length only grows, so later parts cannot
      // refill the name.
      if (string_length_ > threshold_) {
        r.tool_name_long = true;
        r.tool_name.clear();
      } else {
        r.tool_name.append(part.bytes);
      }
      break;
    case Slot::Document: digest_part(part, part.first ? r.document.emplace() : *r.document); break;
    case Slot::Payload: digest_part(part, part.first ? r.payload.emplace() : *r.payload); break;
    case Slot::ArgumentDocument: digest_part(part, r.document_argument.digest); break;
    case Slot::ArgumentPayload: digest_part(part, r.payload_argument.digest); break;
    default: break;
  }
}

// A text's digest, in one go when it comes whole, else as its parts arrive.
void RequestReader::digest_part(const jsonline::StringPart& part, orsellan::Digest& digest) {
  if (part.first && part.last) {
    digest = orsellan::sha256(part.bytes);
    return;
  }
  // One hash_ is enough because JSON strings cannot nest: each ends before the next begins.
  if (part.first) hash_.emplace();
  hash_->update(part.bytes);
  if (part.last) {
    digest = hash_->finish();
    hash_.reset();
  }
}

}  // namespace tessaline
