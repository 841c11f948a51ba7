#pragma once
// The start-up check that the process runs in UTC: the JavaScript engine's dates and the
// server's own time arithmetic assume it.
//
// CONTRACT: call `ensure_utc` first thing in the process entry (`main`), before any thread is
// started. Changing the environment races with every concurrent `getenv` (in our code, in
// libraries, in the C runtime's time functions) and such a race is undefined behaviour. So:
//   - when TZ already reads exactly "UTC", nothing is written, and a later call (the JavaScript
//     engine's set-up calls it again) is always safe;
//   - when TZ must be written and other threads already exist, the call refuses with an error
//     instead of racing them.
#include <cstddef>
#include <optional>

namespace quorva::common::types {

// 1. TZ set to valid UTF-8 other than exactly "UTC" (case matters): throws the plain error
//    "TZ is set, but Quorva requires UTC. Unset TZ to continue."
// 2. TZ exactly "UTC": nothing to do.
// 3. TZ unset or not valid UTF-8: sets TZ to "UTC" (and re-reads the time zone). With more than
//    one thread in the process this throws "TZ can only be set before other threads start
//    (found {} threads)"; a failure to change the environment ends the process.
// The engine set-up treats any thrown error as fatal ("Failed to setup timezone").
void ensure_utc();

// The number of threads of this process, when the platform tells (Linux: /proc/self/task).
std::optional<size_t> process_thread_count();

}  // namespace quorva::common::types
