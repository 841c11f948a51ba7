#pragma once
// Runs short blocking work (an in-memory index query) inline on the calling task's thread. Each
// worker thread has its own queue: the other tasks of this worker wait meanwhile (those of the
// other workers do not), so this is only for work that ends within a request's time; longer
// blocking work belongs on a `BoundedThreadPool`.
#include <type_traits>
#include <utility>

namespace quorva::runtime {

template <typename F>
std::invoke_result_t<F&&> block_in_place(F&& work) {
  return std::forward<F>(work)();
}

}  // namespace quorva::runtime
