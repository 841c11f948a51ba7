#include "common/runtime/bounded_thread_pool.h"

#include <condition_variable>
#include <vector>

#include "common/runtime/blocking_work.h"

namespace quorva::runtime {

namespace {

// The pieces of work running on pool threads, across the process.
struct RunningWork {
  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
};

RunningWork& running_work() {
  static RunningWork* w = new RunningWork();  // never destroyed: pool threads may outlive main
  return *w;
}

thread_local bool t_running_work = false;

// Counts one piece of work from its start on a worker thread to its end, and marks the thread as
// running it meanwhile.
class RunningWorkCount {
 public:
  RunningWorkCount() {
    t_running_work = true;
    std::lock_guard lock(running_work().mu);
    ++running_work().running;
  }
  ~RunningWorkCount() {
    t_running_work = false;
    RunningWork& w = running_work();
    std::lock_guard lock(w.mu);
    if (--w.running == 0) w.idle.notify_all();
  }
  RunningWorkCount(const RunningWorkCount&) = delete;
  RunningWorkCount& operator=(const RunningWorkCount&) = delete;
};

}  // namespace

size_t blocking_work_running() {
  std::lock_guard lock(running_work().mu);
  return running_work().running;
}

bool wait_for_blocking_work(std::chrono::milliseconds timeout) {
  if (t_running_work) return false;
  RunningWork& w = running_work();
  std::unique_lock lock(w.mu);
  return w.idle.wait_for(lock, timeout, [&] { return w.running == 0; });
}

namespace pool_detail {

namespace {

constexpr std::string_view kLogTarget = "common::bounded_thread_pool";

// A closable mailbox with one consumer. Closing (from either side) refuses further items and
// drops those still inside, outside the lock.
template <typename T>
class Mailbox {
 public:
  // Gives the item back when the mailbox is closed.
  std::optional<T> try_send(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::optional<T>(std::move(item));
      items_.push_back(std::move(item));
    }
    notify_.notify();
    return std::nullopt;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return std::optional<T>(std::move(item));
  }
  // The next item; none once closed.
  Future<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (closed_) co_return std::nullopt;
      }
      co_await notify_.wait();
    }
  }
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    notify_.notify();
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Notify notify_;
};

using WorkerMailbox = Mailbox<Request>;
// Worker numbers reported by workers that have become idle.
using NoticeMailbox = Mailbox<size_t>;

class WorkerSet;
Future<void> service_requests(std::shared_ptr<WorkerSet> set, std::shared_ptr<WorkerMailbox> mailbox,
                              size_t worker);

// The worker threads of one pool. A worker thread that ends while its pool is alive (it was
// stopped, or a failure escaped its loop) is replaced at once by a new thread on the same mailbox,
// so neither the scheduler nor the requests queued behind it wait for it forever.
class WorkerSet : public std::enable_shared_from_this<WorkerSet> {
 public:
  WorkerSet(RuntimePtr rt, TaskName pool_name, std::shared_ptr<NoticeMailbox> notices)
      : rt_(std::move(rt)), pool_name_(pool_name), notices_(std::move(notices)) {}

  NoticeMailbox& notices() { return *notices_; }

  // Starts the thread of worker `number` (again, after its thread ended).
  void start(size_t number, const std::shared_ptr<WorkerMailbox>& mailbox) {
    std::function<Future<void>()> make = [set = shared_from_this(), mailbox, number] {
      return service_requests(set, mailbox, number);
    };
    std::unique_ptr<SpawnHandle> previous;
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (threads_.size() <= number) threads_.resize(number + 1);
    previous = std::move(threads_[number]);
    threads_[number] = rt_->spawn_thread("bounded_thread_pool", std::move(make));
  }

  // Called by a worker whose loop ended while its pool still needs it.
  void replace(size_t number, const std::shared_ptr<WorkerMailbox>& mailbox) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    log::warn(kLogTarget, "Worker thread of the {} pool ended; starting a new one.", pool_name_);
    start(number, mailbox);
  }

  // The pool is going away: no more threads are started, and the present ones are asked to stop
  // (synchronous work in progress runs to its end).
  void close() {
    std::vector<std::unique_ptr<SpawnHandle>> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads.swap(threads_);
    }
  }

 private:
  RuntimePtr rt_;
  TaskName pool_name_;
  std::shared_ptr<NoticeMailbox> notices_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<SpawnHandle>> threads_;
};

// The loop of one worker thread: one request at a time, reporting itself idle after each.
Future<void> service_requests(std::shared_ptr<WorkerSet> set, std::shared_ptr<WorkerMailbox> mailbox,
                              size_t worker) {
  struct ExitGuard {
    WorkerSet& set;
    const std::shared_ptr<WorkerMailbox>& mailbox;
    size_t worker;
    bool busy = false;
    bool scheduler_gone = false;
    ~ExitGuard() {
      if (scheduler_gone) return;
      try {
        set.replace(worker, mailbox);
        // The request in progress was dropped (its caller is answered): the worker is free again.
        if (busy) (void)set.notices().try_send(worker);
      } catch (...) {
        log::error(kLogTarget, "Failed to replace a worker thread: {}", errors::current_exception_as_error().chain());
      }
    }
  } guard{*set, mailbox, worker};

  for (;;) {
    // Once this thread is asked to stop, this await throws before anything is taken, so a
    // request handed over meanwhile stays in the mailbox for the replacement thread.
    std::optional<Request> request = co_await mailbox->recv();
    if (!request) {
      guard.scheduler_gone = true;
      co_return;
    }
    guard.busy = true;
    {
      // The thread runs nothing else while it awaits the work: it is this thread's until it ends.
      RunningWorkCount count;
      co_await std::move(*request)(std::nullopt);
    }
    guard.busy = false;
    (void)set->notices().try_send(worker);
  }
}

}  // namespace

class Scheduler {
 public:
  Scheduler(RuntimePtr rt, TaskName name, size_t max_workers, CoDelQueueReceiver<Request> receiver)
      : max_workers_(max_workers),
        receiver_(std::move(receiver)),
        notices_(std::make_shared<NoticeMailbox>()),
        set_(std::make_shared<WorkerSet>(std::move(rt), name, notices_)) {}

  ~Scheduler() {
    set_->close();
    // Workers waiting for work end on their closed mailboxes.
    for (auto& mailbox : workers_) mailbox->close();
    notices_->close();
  }

  Future<void> dispatch() {
    for (;;) {
      size_t worker = co_await choose_worker();
      // Take a request only now that a worker is free, so that waiting work stays in the queue,
      // where overload ordering and expiry apply.
      for (;;) {
        auto next = co_await receiver_.next();
        if (!next) co_return;  // no pool copy is left and the queue is drained
        if (next->expired) {
          co_await std::move(next->item)(ExpiredInQueue());
          continue;
        }
        // Mailboxes refuse only once the pool is closing, when the request's caller is answered
        // by its drop.
        (void)workers_[worker]->try_send(std::move(next->item));
        break;
      }
    }
  }

 private:
  Future<size_t> choose_worker() {
    while (auto idle = notices_->try_recv()) available_.push_back(*idle);
    if (!available_.empty()) {
      size_t w = available_.back();
      available_.pop_back();
      co_return w;
    }
    if (workers_.size() < max_workers_) {
      size_t number = workers_.size();
      workers_.push_back(std::make_shared<WorkerMailbox>());
      set_->start(number, workers_.back());
      co_return number;
    }
    std::optional<size_t> idle = co_await notices_->recv();
    co_return idle.value_or(0);  // the scheduler owns the notices: never closed while it waits
  }

  size_t max_workers_;
  CoDelQueueReceiver<Request> receiver_;
  std::shared_ptr<NoticeMailbox> notices_;
  std::shared_ptr<WorkerSet> set_;
  // One mailbox per started worker; the position is the worker's number.
  std::vector<std::shared_ptr<WorkerMailbox>> workers_;
  // Idle workers; the one freed last is reused first.
  std::vector<size_t> available_;
};

}  // namespace pool_detail

struct BoundedThreadPool::ScheduleHandle {
  std::mutex mu;
  std::unique_ptr<SpawnHandle> handle;
};

BoundedThreadPool::BoundedThreadPool(RuntimePtr rt, size_t queue_size, size_t max_workers, TaskName name)
    : BoundedThreadPool(rt, queue_size, max_workers, name, default_idle_expiration(),
                        default_congested_expiration()) {}

BoundedThreadPool::BoundedThreadPool(RuntimePtr rt, size_t queue_size, size_t max_workers, TaskName name,
                                     Duration idle_expiration, Duration congested_expiration)
    : sender_(nullptr), handle_(std::make_shared<ScheduleHandle>()), name_(name) {
  auto [sender, receiver] =
      make_codel_queue_with_expiration<Request>(rt, queue_size, idle_expiration, congested_expiration);
  sender_ = std::move(sender);
  auto scheduler = std::make_shared<pool_detail::Scheduler>(rt, name, std::max<size_t>(max_workers, 1),
                                                            std::move(receiver));
  std::lock_guard lock(handle_->mu);
  handle_->handle = rt->spawn(name, [scheduler]() { return scheduler->dispatch(); });
}

}  // namespace quorva::runtime
