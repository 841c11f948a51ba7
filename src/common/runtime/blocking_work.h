#pragma once
// The work running on the threads of the process's bounded thread pools (bounded_thread_pool.h),
// counted across all pools. A piece of work whose caller went away (a cancelled merge, a search
// of a closed index) still runs to its end on its thread; what shuts the process down waits for
// that here before the program's static state and libraries go away under it.
#include <chrono>
#include <cstddef>

namespace quorva::runtime {

// Pieces of work running on pool threads now.
size_t blocking_work_running();

// Waits until no pool thread runs a piece of work, for at most `timeout`: true when none does. On
// a pool thread that is running work itself it does not wait (that work could never end first)
// and answers false.
bool wait_for_blocking_work(std::chrono::milliseconds timeout);

}  // namespace quorva::runtime
