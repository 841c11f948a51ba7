#pragma once
// The JavaScript engine's one-time set-up: time zone, ICU data, the platform and its background
// threads, the engine flags, the engine, and the runtime every isolate is created from.
#include <libplatform/libplatform.h>
#include <v8.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorva::isolate {

// Safe from any thread, any number of times. Every call checks that the process runs in UTC
// (ending it with "Failed to setup timezone: ..." otherwise); the first call also sets the engine
// up, and concurrent callers wait until that has finished. Any failure of the set-up ends the
// process with its message: a flag of ISOLATE_V8_FLAGS that V8 does not know is named.
void initialize_v8();

// The platform, once `initialize_v8` has run; null before.
v8::Platform* v8_platform();

// How far below its creation point the engine lets an isolate's stack grow (its --stack-size).
size_t v8_stack_size_bytes();

// The flags handed to V8: an empty program-name placeholder, the default flags, then the pieces
// of `extra` (ISOLATE_V8_FLAGS) split at single spaces, empty pieces dropped. `extra` that is not
// valid UTF-8 counts as unset.
std::vector<std::string> v8_flag_list(const std::optional<std::string>& extra);
// ["", "--a"]: each entry quoted, comma-separated, bracketed.
std::string debug_flag_list(const std::vector<std::string>& flags);

// Runs the isolate's pending foreground tasks without waiting, again while one ran.
void pump_message_loop(v8::Isolate* isolate);

}  // namespace quorva::isolate
