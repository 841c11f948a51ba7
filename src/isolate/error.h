#pragma once
// Reading a thrown JavaScript exception on the host: its "Uncaught ..." message, the stack-frame
// records that the runtime's `Error.prepareStackTrace` left on it (the JSON text in the
// non-enumerable "__frameData"), and the custom data of a thrown `QuorvaError`.
#include <v8.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/frame_data.h"
#include "value/value.h"

namespace quorva::isolate {

struct ThrownException {
  std::string message;
  std::vector<errors::FrameData> frames;
  std::optional<value::QuorvaValue> custom_data;
};

// "Uncaught {name}: {message}", "Uncaught {}" with whichever is not empty, or "Uncaught".
std::string format_uncaught_error(std::string_view message, std::string_view name);

// The message and the value of a `QuorvaError`'s data JSON text (none without one). Text that is
// not JSON fails with the context "Unable to deserialize udf error data: {}"; JSON that is no
// valid value (a user error of the value model) gives the message "QuorvaError with invalid data:
// {}" and no value.
std::pair<std::string, std::optional<value::QuorvaValue>> deserialize_udf_custom_error(
    std::string message, std::optional<std::string_view> custom_data);

// Reads `exception`, which must be an `Error` of `context` ("Exception wasn't an instance of
// `Error`") carrying the runtime's stack data. Getters that throw are contained (the exception
// does not escape to the caller's try-catch). Throws an error value on failure.
ThrownException extract_source_mapped_error(v8::Local<v8::Context> context,
                                            v8::Local<v8::Value> exception);

// The text of a V8 string as UTF-8.
std::string to_utf8(v8::Isolate* isolate, v8::Local<v8::Value> value);

}  // namespace quorva::isolate
