#include "isolate/scheduler.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <limits>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "isolate/metrics.h"

namespace quorva::isolate {

namespace asio = boost::asio;
namespace knobs = common::knobs;
using runtime::Future;
using runtime::Instant;

namespace {

constexpr std::string_view kTarget = "isolate::client";
// How long, in all, a request the pool would refuse waits for busy workers' idle reports.
constexpr int kIdleReportWaits = 5;
constexpr runtime::Duration kIdleReportWait = std::chrono::milliseconds(1);

std::atomic<size_t> g_live_worker_threads{0};

// Counts one worker thread from before it starts until its last owner (on the thread, once the
// worker's loop and its isolates are gone) lets go.
struct LiveWorkerThread {
  LiveWorkerThread() { g_live_worker_threads.fetch_add(1); }
  ~LiveWorkerThread() { g_live_worker_threads.fetch_sub(1); }
  LiveWorkerThread(const LiveWorkerThread&) = delete;
  LiveWorkerThread& operator=(const LiveWorkerThread&) = delete;
};

Future<void> serve_counted(std::shared_ptr<FunctionRunnerIsolateWorker> worker,
                           WorkChannel::Receiver rx, std::shared_ptr<SharedIsolateHeapStats> stats,
                           std::shared_ptr<LiveWorkerThread> live) {
  co_await worker->service_requests(std::move(rx), std::move(stats));
  worker.reset();
  live.reset();
}

Future<void> acquire_into(ConcurrencyLimiter limiter, SharedClientId client,
                          std::optional<ConcurrencyPermit>& out) {
  out.emplace(co_await limiter.acquire(std::move(client), /*high_priority=*/false));
}

}  // namespace

size_t live_worker_threads() { return g_live_worker_threads.load(); }

Future<bool> wait_for_worker_threads(runtime::RuntimePtr rt, runtime::Duration limit) {
  const Instant deadline = rt->monotonic_now() + limit;
  while (live_worker_threads() > 0) {
    if (rt->monotonic_now() >= deadline) co_return false;
    co_await rt->wait(std::chrono::milliseconds(10));
  }
  co_return true;
}

// ---- WorkerHandles

WorkerHandles::~WorkerHandles() {
  for (IsolateWorkerHandle& h : handles_) {
    if (h.thread) h.thread->detach();
  }
}

void WorkerHandles::push(IsolateWorkerHandle handle) {
  std::lock_guard lock(mu_);
  handles_.push_back(std::move(handle));
}

size_t WorkerHandles::size() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

IsolateHeapStats WorkerHandles::aggregate() const {
  std::lock_guard lock(mu_);
  IsolateHeapStats sum;
  for (const IsolateWorkerHandle& h : handles_) sum += h.heap_stats->get();
  return sum;
}

Future<void> WorkerHandles::join_all() {
  std::vector<std::unique_ptr<runtime::SpawnHandle>> threads;
  {
    std::lock_guard lock(mu_);
    for (IsolateWorkerHandle& h : handles_) {
      if (h.thread) threads.push_back(std::move(h.thread));
    }
  }
  for (auto& t : threads) {
    try {
      co_await t->join();
    } catch (const errors::Error& e) {
      // A thread that was asked to stop.
      if (!e.is<runtime::JoinError>()) throw;
    }
  }
}

void WorkerHandles::stop_all() {
  std::lock_guard lock(mu_);
  for (IsolateWorkerHandle& h : handles_) {
    if (h.thread) h.thread->shutdown();
  }
}

void PoolState::drain() {
  std::vector<Request> dropped;
  {
    std::lock_guard lock(mu);
    if (!leftover) return;
    while (auto item = leftover->try_next()) dropped.push_back(std::move(item->item));
  }
}

// ---- Scheduler

size_t SharedIsolateScheduler::per_client_limit(size_t worker_limit, size_t per_client_share) {
  size_t product;
  if (__builtin_mul_overflow(worker_limit, per_client_share, &product)) {
    throw errors::Error("per-client share of the isolate workers overflows");
  }
  size_t limit = product / 100 + (product % 100 != 0 ? 1 : 0);
  return std::max<size_t>(1, limit);
}

SharedIsolateScheduler::SharedIsolateScheduler(runtime::RuntimePtr rt,
                                               FunctionRunnerIsolateWorker worker_template,
                                               size_t worker_limit,
                                               std::shared_ptr<WorkerHandles> worker_handles,
                                               size_t per_client_share,
                                               std::shared_ptr<std::atomic<size_t>> busy_workers)
    : rt_(std::move(rt)),
      template_(std::move(worker_template)),
      name_(template_.config().name),
      worker_limit_(worker_limit),
      per_client_limit_(per_client_limit(worker_limit, per_client_share)),
      worker_handles_(std::move(worker_handles)),
      busy_(std::move(busy_workers)) {
  auto [tx, rx] = CompletionChannel::make();
  completions_tx_.emplace(std::move(tx));
  completions_rx_.emplace(std::move(rx));
}

Future<void> SharedIsolateScheduler::run(runtime::CoDelQueueReceiver<Request> queue,
                                         Mpsc<Request>::Receiver high_priority,
                                         std::shared_ptr<PoolState> pool) {
  log_pool_max(name_, worker_limit_);
  runtime::CoDelQueueExpiredReceiver<Request> expired = queue.expired_receiver();
  queue_.emplace(std::move(queue));
  {
    auto ex = co_await asio::this_coro::executor;
    // Each loop returns only when the scheduler is to end; the others are cancelled then.
    auto [order, e0, e1, e2, e3] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, completions_loop(), asio::deferred),
            asio::co_spawn(ex, expired_loop(std::move(expired)), asio::deferred),
            asio::co_spawn(ex, intake_loop(high_priority), asio::deferred),
            asio::co_spawn(ex, heap_report_loop(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    std::exception_ptr first = order[0] == 0 ? e0 : order[0] == 1 ? e1 : order[0] == 2 ? e2 : e3;
    if (first) {
      try {
        std::rethrow_exception(first);
      } catch (...) {
        log::error(kTarget, "{} scheduler failed: {}", name_,
                   errors::current_exception_as_error().chain());
      }
    }
  }
  // The end: nested calls still waiting and later ones fail; the workers end after their current
  // request; requests still queued, and later ones, fail at once.
  high_priority.close();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    workers_.clear();
    idle_workers_.clear();
  }
  completions_rx_.reset();
  completions_tx_.reset();
  {
    std::lock_guard lock(pool->mu);
    pool->leftover = std::move(queue_);
    queue_.reset();
  }
  pool->scheduler_ended.store(true);
  pool->drain();
}

Future<void> SharedIsolateScheduler::completions_loop() {
  for (;;) {
    std::optional<Completion> done = co_await completions_rx_->recv();
    if (!done) co_return;
    if (!done->info) {
      log::warn(kTarget, "Worker has shut down uncleanly. Shutting down {} scheduler.", name_);
      co_return;
    }
    handle_completed_worker(done->state, std::move(*done->info));
  }
}

Future<void> SharedIsolateScheduler::expired_loop(runtime::CoDelQueueExpiredReceiver<Request> expired) {
  for (;;) {
    std::optional<Request> request = co_await expired.next();
    if (!request) {
      log::warn(kTarget, "Request sender went away; {} scheduler shutting down", name_);
      co_return;
    }
    expire(std::move(*request));
  }
}

Future<void> SharedIsolateScheduler::heap_report_loop() {
  auto interval = std::chrono::duration_cast<runtime::Duration>(
      knobs::HEAP_WORKER_REPORT_INTERVAL_SECONDS.get());
  for (;;) {
    co_await rt_->wait(interval);
    log_aggregated_heap_stats(aggregate_heap_stats());
  }
}

Future<std::optional<SharedIsolateScheduler::Next>> SharedIsolateScheduler::next_request(
    Mpsc<Request>::Receiver& high_priority) {
  const ConcurrencyLimiter& limiter = template_.config().limiter;
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> hp_event = high_priority.event();
    if (std::optional<Request> r = high_priority.try_recv()) {
      ConcurrencyPermit permit = co_await limiter.acquire(r->client_id, /*high_priority=*/true);
      co_return Next{std::move(*r), std::move(permit)};
    }
    auto polled = queue_->poll_with_expiration();
    if (polled.item) {
      Request request = std::move(polled.item->item);
      if (!polled.item->deadline) {
        expire(std::move(request));
        continue;
      }
      if (std::optional<ConcurrencyPermit> p = limiter.try_acquire(request.client_id, false)) {
        co_return Next{std::move(request), std::move(*p)};
      }
      // The permit against the deadline; a permit that arrives with the deadline still wins.
      Instant now = rt_->monotonic_now();
      runtime::Duration left =
          *polled.item->deadline > now ? *polled.item->deadline - now : runtime::Duration::zero();
      std::optional<ConcurrencyPermit> permit;
      co_await runtime::first_of(acquire_into(limiter, request.client_id, permit), rt_->wait(left));
      if (permit) co_return Next{std::move(request), std::move(*permit)};
      reject(std::move(request), RejectionReason::InitialPermitTimeout);
      continue;
    }
    bool hp_ended = high_priority.ended();
    if (polled.ended && hp_ended) co_return std::nullopt;
    std::vector<std::shared_ptr<runtime::AsyncEvent>> events;
    if (!hp_ended) events.push_back(hp_event);
    if (polled.wakeup) events.push_back(polled.wakeup);
    set_intake_waiting(true);
    co_await runtime::AsyncEvent::wait_any(std::move(events));
    set_intake_waiting(false);
    high_priority.consume(hp_event);
  }
}

Future<void> SharedIsolateScheduler::intake_loop(Mpsc<Request>::Receiver& high_priority) {
  for (;;) {
    // Requests are taken only while a worker can take them: the waiting happens in the queue.
    for (;;) {
      std::shared_ptr<runtime::AsyncEvent> ev = capacity_.event();
      if (busy_->load() < worker_limit_) break;
      co_await ev->wait();
      capacity_.consume(ev);
    }
    std::optional<Next> next = co_await next_request(high_priority);
    if (!next) {
      log::warn(kTarget, "Request sender went away; {} scheduler shutting down", name_);
      co_return;
    }
    // A caller that stopped waiting: the request is dropped unrun, its permit released.
    if (is_response_closed(next->request)) continue;
    std::optional<RejectionReason> rejected;
    for (int attempt = 0;; ++attempt) {
      bool report_pending = false;
      {
        std::lock_guard lock(mu_);
        // Workers that are free again but whose reports still wait for the completions loop count
        // as idle for this choice: a report that lost the race with the next request would
        // otherwise start a worker that nobody needs.
        while (std::optional<Completion> done = completions_rx_->try_recv()) {
          if (!done->info) {
            log::warn(kTarget, "Worker has shut down uncleanly. Shutting down {} scheduler.",
                      name_);
            co_return;
          }
          handle_completed_worker_locked(done->state, std::move(*done->info));
        }
        // A worker replies before it reports itself idle: a request that finds the client's
        // workers (or the pool's) all busy waits briefly for such reports before it is refused.
        report_pending =
            attempt < kIdleReportWaits && busy_->load() > 0 && would_refuse_locked(next->request);
        if (!report_pending) {
          std::variant<size_t, RejectionReason> chosen = get_worker_locked(next->request);
          if (auto* reason = std::get_if<RejectionReason>(&chosen)) {
            rejected = *reason;
          } else if (!dispatch_locked(std::move(*next), std::get<size_t>(chosen))) {
            log::warn(kTarget, "Worker died or dropped channel. Shutting down {} scheduler.",
                      name_);
            co_return;
          }
        }
      }
      if (!report_pending) break;
      co_await rt_->wait(kIdleReportWait);
    }
    if (rejected) reject(std::move(next->request), *rejected);
  }
}

bool SharedIsolateScheduler::would_refuse_locked(const Request& request) const {
  auto count_it = in_progress_count_.find(*request.client_id);
  if (count_it != in_progress_count_.end() && count_it->second >= per_client_limit_) return true;
  return workers_.size() >= worker_limit_ && idle_workers_.empty();
}

void SharedIsolateScheduler::set_intake_waiting(bool waiting) {
  std::lock_guard lock(mu_);
  intake_waiting_ = waiting;
}

bool SharedIsolateScheduler::dispatch_locked(Next next, size_t id) {
  SharedClientId client = next.request.client_id;
  size_t count = ++in_progress_count_[*client];
  busy_->fetch_add(1);
  log_pool_running_count(name_, count, *client);
  WorkItem item{std::move(next.request), std::move(next.permit),
                DoneSender(*completions_tx_, ActiveWorkerState{client, id})};
  return workers_[id].try_send(item) == WorkChannel::SendResult::Sent;
}

std::optional<Request> SharedIsolateScheduler::try_hand_off(Request request) {
  std::lock_guard lock(mu_);
  if (ended_ || !intake_waiting_ || !completions_tx_) return request;
  auto count_it = in_progress_count_.find(*request.client_id);
  if (count_it != in_progress_count_.end() && count_it->second >= per_client_limit_) {
    return request;  // the scheduler refuses it, with its message
  }
  std::optional<ConcurrencyPermit> permit =
      template_.config().limiter.try_acquire(request.client_id, /*high_priority=*/false);
  if (!permit) return request;
  std::optional<size_t> id = take_idle_worker_locked(request, /*or_preparing=*/false);
  if (!id) return request;  // the permit goes back as it is dropped
  const size_t worker = *id;
  Next next{std::move(request), std::move(*permit)};
  const SharedClientId client = next.request.client_id;
  if (!dispatch_locked(std::move(next), worker)) {
    // A worker that went away: its caller sees the reply channel close, and the scheduler ends
    // when its own next send finds a worker gone.
    log::warn(kTarget, "Worker died or dropped channel; a request handed to it is lost");
    if (--in_progress_count_[*client] == 0) in_progress_count_.erase(*client);
    busy_->fetch_sub(1);
  }
  return std::nullopt;
}

size_t SharedIsolateScheduler::start_worker() {
  auto stats = SharedIsolateHeapStats::make();
  auto [tx, rx] = WorkChannel::make();
  auto worker = std::make_shared<FunctionRunnerIsolateWorker>(template_);
  auto live = std::make_shared<LiveWorkerThread>();
  auto thread = rt_->spawn_thread(
      "isolate", [worker, rx = std::move(rx), stats, live = std::move(live)]() mutable {
        return serve_counted(std::move(worker), std::move(rx), std::move(stats), std::move(live));
      });
  size_t id = workers_.size();
  workers_.push_back(std::move(tx));
  worker_handles_->push(IsolateWorkerHandle{std::move(thread), std::move(stats)});
  log::info(kTarget, "Created {} isolate worker {}", name_, id);
  return id;
}

std::variant<size_t, RejectionReason> SharedIsolateScheduler::get_worker(const Request& request) {
  std::lock_guard lock(mu_);
  return get_worker_locked(request);
}

std::optional<size_t> SharedIsolateScheduler::take_idle_worker_locked(const Request& request,
                                                                      bool or_preparing) {
  auto it = idle_workers_.find(*request.client_id);
  if (it == idle_workers_.end()) return std::nullopt;
  std::deque<IdleWorkerState>& queue = it->second;
  std::optional<SavedContextKey> key = context_reuse_key(request);
  auto preparing = queue.end();
  auto chosen = queue.end();
  for (auto w = queue.begin(); w != queue.end(); ++w) {
    CachedContexts::Fit fit = w->cached_contexts->fit_for(key);
    if (!fit.suits) continue;
    if (fit.ready) {
      chosen = w;
      break;
    }
    if (preparing == queue.end()) preparing = w;
  }
  if (chosen == queue.end() && or_preparing) chosen = preparing;
  if (chosen == queue.end()) return std::nullopt;
  size_t id = chosen->worker_id;
  queue.erase(chosen);
  if (queue.empty()) idle_workers_.erase(it);
  return id;
}

std::variant<size_t, RejectionReason> SharedIsolateScheduler::get_worker_locked(
    const Request& request) {
  const std::string& client = *request.client_id;
  auto count_it = in_progress_count_.find(client);
  if (count_it != in_progress_count_.end() && count_it->second >= per_client_limit_) {
    log::warn(kTarget, "Client {} is using >= {} of scheduler capacity; rejecting new request",
              client, per_client_limit_);
    return RejectionReason::PerClientWorkerOverloaded;
  }
  // An idle worker that suits the request and has its context ready, the most recently idle
  // first; else a new worker while the pool has room (the pool grows as it did when workers
  // counted as idle only once their context was made); else a suitable one still making its
  // context, which serves the request as soon as the context is made.
  if (std::optional<size_t> id =
          take_idle_worker_locked(request, /*or_preparing=*/workers_.size() >= worker_limit_)) {
    return *id;
  }
  if (workers_.size() < worker_limit_) return start_worker();
  // Steal the pool's least recently idle worker.
  std::unordered_map<std::string, std::deque<IdleWorkerState>>::iterator oldest = idle_workers_.end();
  for (auto it = idle_workers_.begin(); it != idle_workers_.end(); ++it) {
    if (oldest == idle_workers_.end() || it->second.back().since < oldest->second.back().since) {
      oldest = it;
    }
  }
  if (oldest != idle_workers_.end()) {
    IdleWorkerState stolen = std::move(oldest->second.back());
    oldest->second.pop_back();
    if (oldest->second.empty()) idle_workers_.erase(oldest);
    Instant now = rt_->monotonic_now();
    log_worker_stolen(now > stolen.since ? now - stolen.since : runtime::Duration::zero());
    return stolen.worker_id;
  }
  log::error(kTarget, "unexpected: couldn't find a worker?");
  return RejectionReason::WorkerPoolOverloaded;
}

void SharedIsolateScheduler::handle_completed_worker(const ActiveWorkerState& state, IdleWorkerInfo info) {
  std::lock_guard lock(mu_);
  handle_completed_worker_locked(state, std::move(info));
}

void SharedIsolateScheduler::handle_completed_worker_locked(const ActiveWorkerState& state,
                                                            IdleWorkerInfo info) {
  const std::string& client = *state.client_id;
  auto it = in_progress_count_.find(client);
  QUORVA_CHECK(it != in_progress_count_.end() && it->second >= 1,
               fmt::format("Inconsistent state in `in_progress_count` map; the count of active "
                           "workers for client {} must be >= 1",
                           client));
  size_t count = --it->second;
  if (count == 0) in_progress_count_.erase(it);
  busy_->fetch_sub(1);
  log_pool_running_count(name_, count, client);
  idle_workers_[client].push_front(
      IdleWorkerState{state.worker_id, std::move(info.cached_contexts), rt_->monotonic_now()});
  capacity_.notify();
}

}  // namespace quorva::isolate
