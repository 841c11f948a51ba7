#pragma once
// Watching "meta.json": subscribed callbacks are called, on a thread of their own, when the
// file's checksum changes.
//
// `WatchCallbackList` keeps callbacks through weak references: a subscription lasts while its
// `WatchHandle` exists. Each broadcast calls the live callbacks one after another on a short-lived
// "watch-callbacks" thread.
//
// Every `MmapDirectory` owns a `FileWatcher` on its "meta.json". All watched files of the process
// are polled by one shared thread ("thread-lumivar-meta-file-watcher", started with the first
// `watch`), every 500 ms: a file whose checksum (CRC-32 of its lines without their line ends)
// differs from the last one seen, and the first successful read of each file, broadcast to its
// callbacks. A file whose previous broadcast is still running is looked at again on the next poll,
// so one folder's callbacks never run in two broadcasts at once and a slow callback holds up no
// other folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quorva::lumivar {

// A callable with no argument and no result, safe to call from any thread.
using WatchCallback = std::function<void()>;

// The owner of one subscription.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<const WatchCallback> callback)
      : callback_(std::move(callback)) {}
  bool empty() const { return callback_ == nullptr; }

 private:
  std::shared_ptr<const WatchCallback> callback_;
};

// The completion of one broadcast.
class PendingResult {
 public:
  // Already finished with success.
  static PendingResult done();
  explicit PendingResult(std::shared_future<void> future) : future_(std::move(future)) {}

  bool ready() const;
  // Blocks until the broadcast is finished: success, or `LumivarError::SystemError` "One of the
  // callback panicked." when a callback failed or the callbacks' thread could not start.
  void wait() const;

 private:
  std::shared_future<void> future_;
};

class WatchCallbackList {
 public:
  WatchHandle subscribe(WatchCallback callback);
  // Calls every live callback once, on another thread; drops the entries of ended subscriptions.
  PendingResult broadcast();
  // The number of entries, ended subscriptions not yet removed included.
  size_t entry_count() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::weak_ptr<const WatchCallback>> callbacks_;
};

// One watched file, shared by its `FileWatcher` and the poller.
struct WatchedFile {
  enum State : int { kNotStarted = 0, kPolling = 1, kStopped = 2 };
  explicit WatchedFile(std::string p) : path(std::move(p)) {}

  const std::string path;
  const std::shared_ptr<WatchCallbackList> callbacks = std::make_shared<WatchCallbackList>();
  std::atomic<int> state{kNotStarted};
  // Used by the poller only.
  std::optional<uint32_t> checksum;
  std::optional<PendingResult> in_flight;
};

// Polls watched files. The process has one (`shared`), whose thread polls every 500 ms; tests make
// their own and drive it with `poll_once`.
class MetaFilePoller : public std::enable_shared_from_this<MetaFilePoller> {
 public:
  // Starts the polling thread running `body`; throws when it cannot.
  using Spawner = std::function<void(std::function<void()> body)>;

  // Made only as a shared object (the thread holds it weakly).
  MetaFilePoller(Spawner spawner, std::chrono::milliseconds interval);
  static const std::shared_ptr<MetaFilePoller>& shared();

  // Adds a file; the first one starts the polling thread. A failed start is
  // `LumivarError::SystemError` "Failed to spawn meta file watcher thread" and adds nothing.
  void add(std::shared_ptr<WatchedFile> file);
  // One pass over the watched files; files whose watcher is gone are dropped. Gives the
  // broadcasts it started.
  std::vector<PendingResult> poll_once();
  size_t watched_count() const;

 private:
  Spawner spawner_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  bool started_ = false;
  std::vector<std::shared_ptr<WatchedFile>> files_;
  std::mutex poll_mu_;  // one pass at a time
};

class FileWatcher {
 public:
  explicit FileWatcher(std::string path,
                       std::shared_ptr<MetaFilePoller> poller = MetaFilePoller::shared());
  // Polling of the file stops at the next pass.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Subscribes the callback; the first subscription hands the file to the poller. Throws the
  // poller's error when the polling thread cannot start (the subscription then ends with the
  // handle that is not returned).
  WatchHandle watch(WatchCallback callback);

  // The CRC-32 of the file's lines, each without its line feed or carriage return and line feed.
  // An `IoError` when it cannot be read or is not UTF-8.
  static uint32_t compute_checksum(const std::string& path);

 private:
  std::shared_ptr<WatchedFile> file_;
  std::shared_ptr<MetaFilePoller> poller_;
};

}  // namespace quorva::lumivar
