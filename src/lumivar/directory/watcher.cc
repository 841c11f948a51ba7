#include "lumivar/directory/watcher.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "lumivar/common/thread_name.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

namespace {

constexpr const char* kLogTarget = "lumivar::directory::file_watcher";
constexpr const char* kCallbackPanicked = "One of the callback panicked.";

bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = text::utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

PendingResult PendingResult::done() {
  std::promise<void> p;
  p.set_value();
  return PendingResult(p.get_future().share());
}

bool PendingResult::ready() const {
  return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void PendingResult::wait() const {
  try {
    future_.get();
  } catch (const std::future_error&) {
    throw_lumivar(LumivarError::system_error(kCallbackPanicked));
  }
}

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto cell = std::make_shared<const WatchCallback>(std::move(callback));
  std::unique_lock lock(mu_);
  callbacks_.push_back(cell);
  return WatchHandle(std::move(cell));
}

size_t WatchCallbackList::entry_count() const {
  std::shared_lock lock(mu_);
  return callbacks_.size();
}

PendingResult WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
  {
    std::unique_lock lock(mu_);
    size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto cb = callbacks_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  if (live.empty()) return PendingResult::done();
  auto promise = std::make_shared<std::promise<void>>();
  PendingResult result(promise->get_future().share());
  try {
    std::thread([live = std::move(live), promise]() mutable {
      name_current_thread("watch-callbacks");
      try {
        for (const auto& cb : live) (*cb)();
      } catch (const std::exception& e) {
        // A failing callback ends this broadcast: the later ones are not called and the waiter
        // sees the failure, as the promise goes unfulfilled.
        log::error(kLogTarget, "A watch callback failed: {}", e.what());
        return;
      } catch (...) {
        log::error(kLogTarget, "A watch callback failed");
        return;
      }
      live.clear();
      promise->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "Failed to spawn thread to call watch callbacks. Cause: {}",
               text::debug_quote(e.what()));
  }
  return result;
}

MetaFilePoller::MetaFilePoller(Spawner spawner, std::chrono::milliseconds interval)
    : spawner_(std::move(spawner)), interval_(interval) {}

const std::shared_ptr<MetaFilePoller>& MetaFilePoller::shared() {
  // Never destroyed: its thread polls for the life of the process.
  static const auto* poller = new std::shared_ptr<MetaFilePoller>(std::make_shared<MetaFilePoller>(
      [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
      std::chrono::milliseconds(500)));
  return *poller;
}

void MetaFilePoller::add(std::shared_ptr<WatchedFile> file) {
  std::lock_guard lock(mu_);
  if (!started_) {
    try {
      // The thread holds the poller weakly: one that goes away ends it at its next wake-up.
      spawner_([weak = weak_from_this()] {
        name_current_thread("thread-lumivar-meta-file-watcher");
        while (true) {
          std::chrono::milliseconds interval;
          {
            const std::shared_ptr<MetaFilePoller> self = weak.lock();
            if (!self) return;
            self->poll_once();
            interval = self->interval_;
          }
          std::this_thread::sleep_for(interval);
        }
      });
    } catch (const std::exception&) {
      throw_lumivar(LumivarError::system_error("Failed to spawn meta file watcher thread"));
    }
    started_ = true;
  }
  files_.push_back(std::move(file));
}

size_t MetaFilePoller::watched_count() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

std::vector<PendingResult> MetaFilePoller::poll_once() {
  std::lock_guard poll_lock(poll_mu_);
  std::vector<PendingResult> started;
  std::vector<std::shared_ptr<WatchedFile>> files;
  {
    std::lock_guard lock(mu_);
    std::erase_if(files_, [](const auto& f) { return f->state.load() != WatchedFile::kPolling; });
    files = files_;
  }
  for (const auto& f : files) {
    if (f->in_flight && !f->in_flight->ready()) continue;
    f->in_flight.reset();
    uint32_t checksum;
    try {
      checksum = FileWatcher::compute_checksum(f->path);
    } catch (const errors::Error&) {
      continue;  // unreadable for now: nobody is called and the last checksum stays
    }
    if (f->checksum == checksum) continue;
    log::info(kLogTarget, "Meta file {} was modified", text::debug_quote(f->path));
    f->checksum = checksum;
    f->in_flight = f->callbacks->broadcast();
    started.push_back(*f->in_flight);
  }
  return started;
}

FileWatcher::FileWatcher(std::string path, std::shared_ptr<MetaFilePoller> poller)
    : file_(std::make_shared<WatchedFile>(std::move(path))), poller_(std::move(poller)) {}

FileWatcher::~FileWatcher() { file_->state.store(WatchedFile::kStopped); }

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = file_->callbacks->subscribe(std::move(callback));
  int expected = WatchedFile::kNotStarted;
  if (file_->state.compare_exchange_strong(expected, WatchedFile::kPolling)) {
    try {
      poller_->add(file_);
    } catch (...) {
      file_->state.store(WatchedFile::kNotStarted);
      throw;
    }
  }
  return handle;
}

uint32_t FileWatcher::compute_checksum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const IoError e = IoError::from_errno(errno);
    log::warn(kLogTarget, "Failed to open meta file {}: {}", text::debug_quote(path),
              e.debug_string());
    throw errors::Error(e);
  }
  std::string content;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      throw_errno(code);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  uLong crc = crc32(0, nullptr, 0);
  size_t start = 0;
  while (start < content.size()) {
    size_t stop = content.find('\n', start);
    const size_t next = stop == std::string::npos ? content.size() : stop + 1;
    if (stop == std::string::npos) {
      stop = content.size();
    } else if (stop > start && content[stop - 1] == '\r') {
      --stop;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(content.data() + start);
    if (!valid_utf8(p, p + (stop - start)))
      throw_io(IoErrorKind::kInvalidData, "stream did not contain valid UTF-8");
    crc = crc32(crc, p, static_cast<uInt>(stop - start));
    start = next;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace quorva::lumivar
