#pragma once
// The last step of every sink's start: its delivery loop spawned as a task of its own behind the
// client that holds the queue's sending end.
#include <memory>

#include "common/runtime/runtime.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"

namespace quorva::log_streaming {

// `sink->go()` as the task `name`; the task keeps the sink alive.
template <typename Sink>
LogSinkClient spawn_sink(runtime::Runtime& rt, runtime::TaskName name, std::shared_ptr<Sink> sink,
                         runtime::BoundedSender<LogEventBatch> sender,
                         std::shared_ptr<SigningSecret> signing_secret = nullptr) {
  std::unique_ptr<runtime::SpawnHandle> task =
      rt.spawn(name, [sink]() -> runtime::Future<void> { co_await sink->go(); });
  return LogSinkClient(std::move(task), std::move(sender), std::move(signing_secret));
}

}  // namespace quorva::log_streaming
