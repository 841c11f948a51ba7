#pragma once
// A captured call stack as return addresses, symbolized only when rendered. Shared by whoever
// recorded it: the database's read sets (to tell a developer which read an OCC conflict hit) and
// the vector engine's service errors.
#include <memory>
#include <string>
#include <vector>

namespace quorva::stack_trace {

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

}  // namespace quorva::stack_trace
