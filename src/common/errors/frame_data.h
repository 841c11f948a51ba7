#pragma once
// One frame of a JavaScript stack trace, as the engine's call-site interface describes it. The
// runtime's stack-trace hook turns each call site of a thrown error into an object with fourteen
// keys ("typeName", "functionName", "methodName", "fileName", "lineNumber", "columnNumber",
// "evalOrigin", "isToplevel", "isEval", "isNative", "isConstructor", "isAsync", "isPromiseAll",
// "promiseIndex") and hands the list over as JavaScript values or as JSON; the readers here take
// either form. Frames are printed as the "    at ..." lines of a stack text and converted into
// the error tracker's frames; they are never written back out in structured form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/sentry/protocol.h"

namespace quorva::errors {

struct FrameData {
  std::optional<std::string> type_name;
  std::optional<std::string> function_name;
  std::optional<std::string> method_name;
  // Script name or URL; user modules appear under "quorva:/user".
  std::optional<std::string> file_name;
  // Line and column as the engine numbers them (from 1).
  std::optional<uint32_t> line_number;
  std::optional<uint32_t> column_number;
  std::optional<std::string> eval_origin;
  // Read from the key "isToplevel", the engine's name for the query.
  std::optional<bool> is_top_level;
  bool is_eval = false;
  bool is_native = false;
  bool is_constructor = false;
  bool is_async = false;
  bool is_promise_all = false;
  std::optional<uint32_t> promise_index;

  friend bool operator==(const FrameData&, const FrameData&) = default;

  // The printed line, without a line feed: "    at " and the call with its location.
  std::string to_string() const;
  void format(std::string& out) const;
  // A record named FrameData with the fourteen fields by name.
  std::string debug_string() const;

  // True for frames of the runtime's own JavaScript, which are left out of the ends of traces.
  bool is_omittable_internal_frame() const;
  // The heap bytes held by the five texts.
  size_t heap_size() const;
};

// The location of a frame: "native", or the file (else the eval origin and "<anonymous>") with
// ":line" and ":column" when known. Appended to `out`.
void format_location(const FrameData& frame, std::string& out);

// Reads a JSON array of frame objects from text; only white space may follow it. Throws an error
// value whose root is the JSON reader's error ("missing field `isEval`", "duplicate field `{}`",
// "invalid length {}, expected struct FrameData with 14 elements", invalid type or value).
std::vector<FrameData> frames_from_json(std::string_view text);
// The same for a list inside an already parsed document.
std::vector<FrameData> frames_from_json_value(const json::Value& list);
FrameData frame_from_json_value(const json::Value& frame);

// One frame of the error tracker's event protocol. Consumes the frame.
sentry::Frame to_sentry_frame(FrameData frame);

}  // namespace quorva::errors
