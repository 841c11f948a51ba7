#pragma once
// The waits the executor loops and the garbage collector share.
#include <memory>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "database/database.h"

namespace quorva::application::scheduled_jobs {

// How long the other events are still waited for after a subscription could not be made.
inline constexpr runtime::Duration kFailedSubscriptionWait = std::chrono::seconds(1);

// Completes when a commit touches the token's reads. A subscription that cannot be made (the
// subscription workers full or gone) completes only after `kFailedSubscriptionWait`, so that a
// loop that treats it as an invalidation does not spin.
runtime::Future<void> wait_for_invalidation(runtime::RuntimePtr rt, database::Database db,
                                            database::Token token);
runtime::Future<void> wait_for_event(std::shared_ptr<runtime::AsyncEvent> event);
// The first of two waits (the other is cancelled).
runtime::Future<void> first_of_both(runtime::Future<void> a, runtime::Future<void> b);

}  // namespace quorva::application::scheduled_jobs
