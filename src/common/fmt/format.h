#pragma once
// Short human-readable texts for log lines and user-facing messages: byte counts, durations, and
// how a worker's time split between reading, writing and being throttled. The exact texts matter:
// users see them.
//
// (The namespace is `format`, not `fmt`: a `quorva::common::fmt` would hide the fmt library from
// every `fmt::format` call written inside `quorva::common`.)
#include <chrono>
#include <cstdint>
#include <string>

#include "sync_types/duration.h"

namespace quorva::common::format {

using sync_types::Duration;

// "0 bytes"; otherwise the largest of GiB, GB, MiB, MB, KiB, KB (in that order, starting at the
// largest unit not above the count) in which the count is whole ("1 KiB", "1000 GB") or has
// exactly one decimal ("1.5 KiB", "1.1 KB"; binary units only ever halves); else "<n> bytes"
// ("1234 bytes", also "1 bytes").
std::string format_bytes(uint64_t bytes);

// By whole milliseconds (anything finer is dropped): "0ms"; "<n>ms" below a second; "1 second",
// "<n> seconds" for whole seconds; "<s>.<tenths> seconds" for whole tenths; else "<n>ms"
// ("1234ms"). Never overflows (128-bit milliseconds).
std::string format_duration(Duration d);
std::string format_duration(std::chrono::nanoseconds d);

// "no read/write activity" when all three are zero; otherwise "<label> <share>% (<detail>)":
// the label is "balanced" when the largest and the second largest share differ by at most 10% of
// the total, else "read-bound", "write-bound" or "throttle-bound" after the largest (on a tie the
// earlier of read, write, throttle counts as larger); the share is the largest's percentage,
// rounded to a whole number (a half to even); the detail is "read <d>, write <d>" with
// ", throttle <d>" when there was any throttling, each by `format_duration`.
std::string format_read_write_balance(Duration read, Duration write, Duration throttle);

}  // namespace quorva::common::format
