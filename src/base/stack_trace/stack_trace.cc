#include "base/stack_trace/stack_trace.h"

#include <execinfo.h>

#include <cstdlib>

namespace quorva::stack_trace {

std::shared_ptr<const StackTrace> StackTrace::capture() {
  auto trace = std::make_shared<StackTrace>();
  trace->frames_.resize(64);
  int n = ::backtrace(trace->frames_.data(), static_cast<int>(trace->frames_.size()));
  trace->frames_.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return trace;
}

std::string StackTrace::to_string() const {
  std::string out;
  if (frames_.empty()) return out;
  char** symbols = ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (i > 0) out += '\n';
    out += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

}  // namespace quorva::stack_trace
