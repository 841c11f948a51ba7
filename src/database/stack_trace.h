#pragma once
// A captured call stack, shared by every read that recorded it. Captured only when
// READ_SET_CAPTURE_BACKTRACES is on, to tell a developer which read an OCC conflict hit.
#include <memory>
#include <string>
#include <vector>

namespace quorva::database {

class StackTrace {
 public:
  // The caller's stack, as return addresses (symbolized only when rendered).
  static std::shared_ptr<const StackTrace> capture();

  // One frame a line, as the C library renders them.
  std::string to_string() const;

 private:
  std::vector<void*> frames_;
};

using StackTracePtr = std::shared_ptr<const StackTrace>;

}  // namespace quorva::database
