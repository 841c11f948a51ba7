#pragma once
// A native stack trace of the current thread, captured with the C library's unwinder and
// symbolized from the dynamic symbol table (so functions of the executable itself show only
// when it exports them).
#include <cstdint>
#include <string>
#include <vector>

namespace quorva::sentry {

class Backtrace {
 public:
  struct Frame {
    uintptr_t address = 0;
    std::string function;  // demangled; empty when unknown
    std::string module;    // path of the shared object or executable; empty when unknown
  };

  // Captures the calling thread's stack, leaving out this call and `skip` more frames.
  static Backtrace capture(int skip = 0);

  // Whether any frame was captured.
  bool captured() const { return !frames_.empty(); }
  const std::vector<Frame>& frames() const { return frames_; }

  // The text form, most recent call first, one frame per entry:
  //   "   0: function\n             at module\n"
  // Unknown functions show as their address. `parse_stacktrace` reads it back.
  std::string to_string() const;

 private:
  std::vector<Frame> frames_;
};

}  // namespace quorva::sentry
