// g++ 12 misreads the coroutine frame allocation of awaited channel receives.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "log_streaming/sinks/local_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "common/errors/report.h"
#include "common/runtime/task_names.h"
#include "log_streaming/log_manager.h"
#include "sync_types/backoff.h"

namespace quorva::log_streaming {

namespace {

constexpr std::string_view kTarget = "log_streaming::sinks::local_sink";

errors::Error os_error(int err, std::string_view what) {
  return errors::Error(fmt::format("{} (os error {})", std::strerror(err), err))
      .context(std::string(what));
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, const std::string& line, size_t& written) {
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "failed to write to the log file");
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace

LogSinkClient LocalSink::start(runtime::RuntimePtr runtime, std::string path) {
  auto [sender, receiver] = runtime::bounded_channel<LogEventBatch>(kLocalSinkChannelCapacity);
  auto sink = std::make_shared<LocalSink>(runtime, path, std::move(receiver));
  std::unique_ptr<runtime::SpawnHandle> task =
      runtime->spawn(runtime::task_names::kLocalSink,
                     [sink]() -> runtime::Future<void> { co_await sink->go(); });
  log::info(kTarget, "Started LocalSink at {}", text::debug_quote(path));
  return LogSinkClient(std::move(task), std::move(sender));
}

runtime::Future<void> LocalSink::go() {
  sync_types::Backoff backoff(sync_types::Duration::from_secs(1), sync_types::Duration::from_secs(10));
  for (;;) {
    std::optional<LogEventBatch> input = co_await events_.recv();
    if (!input) {
      log::warn(kTarget, "Stopping LocalSink. Sender was closed.");
      co_return;
    }
    begin_input();
    for (;;) {
      std::optional<errors::Error> failure;
      try {
        process_events(*input);
      } catch (const errors::Error& e) {
        failure.emplace(e);
      }
      if (!failure) break;
      std::unique_ptr<runtime::Rng> rng = runtime_->rng();
      const runtime::Duration delay = backoff.fail(*rng).to_chrono();
      log::error(kTarget, "Error emitting event in LocalSink: {}. Waiting {}ms before retrying",
                 failure->chain(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      co_await errors::report_error(*failure);
      co_await runtime_->wait(delay);
    }
    backoff.reset();
  }
}

void LocalSink::process_events(const LogEventBatch& events) {
  Fd file;
  file.fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file.fd < 0) throw os_error(errno, fmt::format("failed to open {}", text::debug_quote(path_)));

  if (progress_.cut_at) {
    // A line the last attempt left half-written is cut off; a file replaced meanwhile (smaller
    // than the cut) is left as it is.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw os_error(errno, "failed to read the log file's size");
    if (static_cast<uint64_t>(st.st_size) > *progress_.cut_at &&
        ::ftruncate(file.fd, static_cast<off_t>(*progress_.cut_at)) != 0) {
      throw os_error(errno, "failed to cut a partial line off the log file");
    }
    progress_.cut_at.reset();
  }

  for (; progress_.next < events.size(); ++progress_.next) {
    std::string line;
    try {
      line = json::to_string(
          json::Value(events[progress_.next]->to_json_map(LogEventFormatVersion::V2)));
    } catch (const errors::Error& e) {
      log::error(kTarget, "failed to convert log to JSON: {}", e.chain());
      continue;
    }
    line.push_back('\n');
    const off_t before = ::lseek(file.fd, 0, SEEK_END);
    size_t written = 0;
    try {
      write_all(file.fd, line, written);
    } catch (...) {
      if (written > 0 && before >= 0) progress_.cut_at = static_cast<uint64_t>(before);
      throw;
    }
  }

  if (::fsync(file.fd) != 0) throw os_error(errno, "failed to sync the log file");
  log::debug(kTarget, "Wrote {} events to file: {}", events.size(), text::debug_quote(path_));
}

}  // namespace quorva::log_streaming
