#pragma once
// A one-shot flush routine: it owns shares of what it flushes, may run on another thread after
// the component's borrow has ended, and throws OperationError on failure.
#include <functional>

namespace quorva::segment {

using Flusher = std::function<void()>;

}  // namespace quorva::segment
