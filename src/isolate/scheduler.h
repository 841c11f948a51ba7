#pragma once
// The scheduler of an isolate pool: one task ("shared_isolate_scheduler") that owns the pool's
// bookkeeping and hands requests to worker threads.
//
// It starts worker threads on demand up to the worker limit, prefers an idle worker that served
// the same client and whose saved context suits the request, steals the longest-idle worker of
// another client once the pool is full, keeps any client below its share of the workers, and
// reports the pool's heap use. A request gets its first concurrency permit here, before its
// queue deadline; nested calls, from the high-priority channel, come first and get theirs at high
// priority. The scheduler takes a request only while fewer workers than the limit are busy, so
// requests wait in the controlled-delay queue, where old ones expire.
//
// The bookkeeping is touched only by the scheduler's own coroutines, which share one strand.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/runtime/codel_queue.h"
#include "common/runtime/runtime.h"
#include "isolate/channels.h"
#include "isolate/heap_stats.h"
#include "isolate/isolate_worker.h"
#include "isolate/request.h"

namespace quorva::isolate {

struct IsolateWorkerHandle {
  std::unique_ptr<runtime::SpawnHandle> thread;
  std::shared_ptr<SharedIsolateHeapStats> heap_stats;
};

// Every worker thread a pool ever started. Shared by the clients and the scheduler; locked for
// each append and for a whole aggregation. Threads end on their own once their channel closes:
// the handles are detached when the list goes.
class WorkerHandles {
 public:
  ~WorkerHandles();
  void push(IsolateWorkerHandle handle);
  size_t size() const;
  IsolateHeapStats aggregate() const;
  // Waits until every worker thread started so far has ended (they end after the scheduler).
  runtime::Future<void> join_all();
  // Asks every worker thread to stop at once, abandoning what it runs: a pool whose workers went
  // away (the scheduler then ends).
  void stop_all();

 private:
  mutable std::mutex mu_;
  std::vector<IsolateWorkerHandle> handles_;
};

// Isolate worker threads of this process that have not ended yet (an ended one has disposed its
// isolates). They end on their own once their scheduler has ended, which the last client clone
// going brings about; the threads are detached, so nothing else waits for them.
size_t live_worker_threads();
// Waits, checking every few milliseconds, until no isolate worker thread is left or `limit` has
// passed; true when none is left. A process calls it after dropping its clients and before it
// exits: an exit while a worker still holds an isolate leaves the isolate undisposed.
runtime::Future<bool> wait_for_worker_threads(runtime::RuntimePtr rt, runtime::Duration limit);

// What the clients and the scheduler share about the scheduler's end: once it has ended, every
// request still queued, and every later one, fails at once with the shutdown error instead of
// waiting for an answer that nobody would give.
class SharedIsolateScheduler;

struct PoolState {
  std::atomic<bool> scheduler_ended{false};
  // Set once before the scheduler starts: callers hand requests to it directly when they can.
  std::weak_ptr<SharedIsolateScheduler> scheduler;
  std::mutex mu;
  std::optional<runtime::CoDelQueueReceiver<Request>> leftover;
  // Drops whatever is queued (its callers see their reply channels close).
  void drain();
};

class SharedIsolateScheduler {
 public:
  // The per-client limit: max(1, ceil(worker_limit * share / 100)); a product that overflows
  // throws.
  static size_t per_client_limit(size_t worker_limit, size_t per_client_share);

  SharedIsolateScheduler(runtime::RuntimePtr rt, FunctionRunnerIsolateWorker worker_template,
                         size_t worker_limit, std::shared_ptr<WorkerHandles> worker_handles,
                         size_t per_client_share, std::shared_ptr<std::atomic<size_t>> busy_workers);

  // The scheduler loop; returns when the pool ends (the request sources ended, or a worker went
  // away).
  runtime::Future<void> run(runtime::CoDelQueueReceiver<Request> queue,
                            Mpsc<Request>::Receiver high_priority, std::shared_ptr<PoolState> pool);

  // From the caller's own thread: when the scheduler waits for requests with none queued, a
  // permit is free at once and an idle worker of the client suits the request with its context
  // ready, sends the request to that worker (one hand-off where the queue and the scheduler task
  // cost two) and gives none; otherwise gives the request back, for the queue. The worker, the
  // permit and the counts are exactly those the scheduler's own choice would take.
  std::optional<Request> try_hand_off(Request request);

  // A worker for the request, or why there is none.
  std::variant<size_t, RejectionReason> get_worker(const Request& request);
  void handle_completed_worker(const ActiveWorkerState& state, IdleWorkerInfo info);
  IsolateHeapStats aggregate_heap_stats() const { return worker_handles_->aggregate(); }

  size_t per_client_limit() const { return per_client_limit_; }
  size_t started_workers() const {
    std::lock_guard lock(mu_);
    return workers_.size();
  }

 private:
  struct IdleWorkerState {
    size_t worker_id;
    std::shared_ptr<CachedContexts> cached_contexts;
    runtime::Instant since;
  };
  struct Next {
    Request request;
    ConcurrencyPermit permit;
  };

  // The `_locked` forms run with `mu_` held.
  std::variant<size_t, RejectionReason> get_worker_locked(const Request& request);
  void handle_completed_worker_locked(const ActiveWorkerState& state, IdleWorkerInfo info);
  // The idle worker of the client that suits the request and has its context ready, the most
  // recently idle first; with `or_preparing`, else the first suitable one still making it.
  std::optional<size_t> take_idle_worker_locked(const Request& request, bool or_preparing);
  // Counts the request as running on worker `id` and sends it there; false when the worker's
  // channel refused it (the worker went away).
  bool dispatch_locked(Next next, size_t id);
  void set_intake_waiting(bool waiting);
  // Whether `get_worker_locked` would refuse the request as things stand.
  bool would_refuse_locked(const Request& request) const;

  runtime::Future<void> completions_loop();
  runtime::Future<void> expired_loop(runtime::CoDelQueueExpiredReceiver<Request> expired);
  runtime::Future<void> intake_loop(Mpsc<Request>::Receiver& high_priority);
  runtime::Future<void> heap_report_loop();
  runtime::Future<std::optional<Next>> next_request(Mpsc<Request>::Receiver& high_priority);
  size_t start_worker();

  runtime::RuntimePtr rt_;
  FunctionRunnerIsolateWorker template_;
  const std::string& name_;
  size_t worker_limit_;
  size_t per_client_limit_;
  std::shared_ptr<WorkerHandles> worker_handles_;
  std::shared_ptr<std::atomic<size_t>> busy_;

  // Guards the bookkeeping below it (the workers, the idle ones, the counts) and the two flags:
  // the scheduler task and callers handing requests over directly both choose under it. Held
  // only for those short steps, never across a wait.
  mutable std::mutex mu_;
  // The intake waits for requests, none queued and none high-priority: a direct hand-off then
  // overtakes nobody.
  bool intake_waiting_ = false;
  bool ended_ = false;
  std::vector<WorkChannel::Sender> workers_;
  std::unordered_map<std::string, std::deque<IdleWorkerState>> idle_workers_;
  std::unordered_map<std::string, size_t> in_progress_count_;
  std::optional<runtime::CoDelQueueReceiver<Request>> queue_;
  std::optional<CompletionChannel::Sender> completions_tx_;
  std::optional<CompletionChannel::Receiver> completions_rx_;
  runtime::Notify capacity_;
};

}  // namespace quorva::isolate
