#pragma once
// Runs blocking work on the calling task's thread. Tasks of our executors wait in one queue shared
// by every worker thread (an io_context run by several threads), not in per-worker queues, so
// while this worker is busy the other workers keep taking the queued tasks: nothing has to be
// handed over first, and on a single-threaded executor the work simply runs inline.
#include <type_traits>
#include <utility>

namespace quorva::runtime {

template <typename F>
std::invoke_result_t<F&&> block_in_place(F&& work) {
  return std::forward<F>(work)();
}

}  // namespace quorva::runtime
