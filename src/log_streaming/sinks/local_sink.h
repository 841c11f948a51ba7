#pragma once
// The local file sink: every event it is handed, appended to a file on this machine as one line of
// compact JSON (event format "2") ended by a line feed. For trying log integrations out locally.
//
// The file is opened for appending once per input, created with mode 0600 when missing (it holds
// user ids, client addresses and console output; an existing file keeps its mode), synced and
// closed. A failed input is retried after a backoff (1 s doubling to 10 s), without limit and
// without taking new input meanwhile; the retry resumes after the last whole line the input
// wrote, cutting off a line a failed write left half-written, so no event is written twice. An
// event whose JSON form cannot be built is logged and skipped, so it cannot stall the sink.
#include <cstdint>
#include <optional>
#include <string>

#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "log_streaming/sinks/utils.h"

namespace quorva::log_streaming {

class LogSinkClient;

inline constexpr size_t kLocalSinkChannelCapacity = 50;

class LocalSink {
 public:
  LocalSink(runtime::RuntimePtr runtime, std::string path,
            runtime::BoundedReceiver<LogEventBatch> events)
      : runtime_(std::move(runtime)), path_(std::move(path)), events_(std::move(events)) {}

  // Spawns the sink's task "local_sink" and logs "Started LocalSink at {}". Never verifies.
  static LogSinkClient start(runtime::RuntimePtr runtime, std::string path);

  // The task body: until the channel closes ("Stopping LocalSink. Sender was closed.").
  runtime::Future<void> go();

  // Appends the lines of `events` not yet written by an earlier attempt at the same input, and
  // syncs the file. Throws the operating system's error; what was written stays and is not
  // written again by the next attempt.
  void process_events(const LogEventBatch& events);
  // Forgets the progress of the current input (a new input begins).
  void begin_input() { progress_ = Progress{}; }

  const std::string& path() const { return path_; }

 private:
  struct Progress {
    // Events of the input already in the file (or skipped).
    size_t next = 0;
    // The file's size before a line whose write failed part-way: cut back to it on the retry.
    std::optional<uint64_t> cut_at;
  };

  runtime::RuntimePtr runtime_;
  std::string path_;
  runtime::BoundedReceiver<LogEventBatch> events_;
  Progress progress_;
};

}  // namespace quorva::log_streaming
