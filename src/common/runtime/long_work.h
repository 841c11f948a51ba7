#pragma once
// Where long-running background work runs. The production executor keeps a few worker threads
// apart from the ones that accept connections and serve requests: the workers that walk a whole
// table or file (snapshot imports and exports, index backfills, search index builds, system
// migrations, cleanups) run there, so that however long one of their steps computes, no listener
// and no request waits behind it. A runtime without such threads (the test runtime) is its own
// long-work runtime.
//
// The long-work runtime is the same runtime in every other respect (clocks, generators, timers);
// only where its tasks start differs: `executor()` and `spawn` place work on a long-work thread
// (the caller's own when it is one, else the next in turn), and what those tasks spawn through
// either runtime stays there. Long work still yields at its loops' budget points
// (`consume_budget`): that lets the other workers sharing its thread, and its own cancellation,
// have their turn.
#include "common/runtime/runtime.h"

namespace quorva::runtime {

class LongWorkPlacement {
 public:
  virtual ~LongWorkPlacement() = default;
  virtual RuntimePtr long_work_runtime() = 0;
};

// `rt`'s long-work runtime, or `rt` itself when it has none.
RuntimePtr long_work_runtime(const RuntimePtr& rt);

}  // namespace quorva::runtime
