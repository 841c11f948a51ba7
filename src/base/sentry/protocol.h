#pragma once
// The parts of the error tracker's event protocol that the server sends: an event with its
// exceptions (the cause chain), threads with stack traces, level and tags.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::sentry {

enum class Level { debug, info, warning, error, fatal };

// The protocol's name of the level ("debug", "info", "warning", "error", "fatal").
std::string_view level_name(Level level);

// A 128-bit identifier (event ids are random version 4 UUIDs).
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A version 4 UUID made of two random 64-bit values.
  static Uuid v4(uint64_t high, uint64_t low);
  // 32 lower-case hexadecimal digits, no hyphens.
  std::string simple() const;
  // The 8-4-4-4-12 form.
  std::string hyphenated() const;
  bool is_nil() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// One frame of a stack trace.
struct Frame {
  std::optional<std::string> function;
  std::optional<std::string> filename;
  std::optional<uint64_t> lineno;
  std::optional<uint64_t> colno;
  std::optional<bool> in_app;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Frames ordered from the oldest call to the most recent one, as the protocol wants them.
struct Stacktrace {
  std::vector<Frame> frames;
  friend bool operator==(const Stacktrace&, const Stacktrace&) = default;
};

// One error of a cause chain.
struct Exception {
  std::string type;
  std::optional<std::string> value;
  std::optional<Stacktrace> stacktrace;
};

struct Thread {
  std::optional<std::string> name;
  std::optional<Stacktrace> stacktrace;
};

struct Event {
  // Assigned by the client when nil.
  Uuid event_id;
  Level level = Level::error;
  // Seconds since the Unix epoch; filled by the client when absent.
  std::optional<double> timestamp;
  std::string platform = "native";
  std::optional<std::string> server_name;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  // The cause chain with the root cause first and the outermost error last (protocol order).
  std::vector<Exception> exceptions;
  std::vector<Thread> threads;
  std::map<std::string, std::string> tags;
  // Written as the event's user, `{"id": ...}`.
  std::optional<std::string> user_id;
};

// The event as the protocol's JSON object.
std::string event_to_json(const Event& event);

// Reads the text form of a stack trace (see backtrace.h) into frames, oldest call first. Frame
// lines are "<index>: <function>", each optionally followed by "at <file>[:<line>[:<column>]]";
// other lines are ignored. None when the text holds no frame.
std::optional<Stacktrace> parse_stacktrace(std::string_view text);

}  // namespace quorva::sentry
