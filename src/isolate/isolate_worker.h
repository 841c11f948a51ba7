#pragma once
// An isolate worker: one thread owning one V8 isolate, serving one request at a time from its
// channel. It keeps its isolate while the same client keeps sending, the idle timeout has not
// fired and the health checks pass; otherwise it replaces it. After each request it reports itself
// idle to the scheduler, then prepares a fresh context and publishes its heap figures.
//
// Everything here runs on the worker's thread: the isolate, its context cache and all
// per-request state are touched by no other.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/runtime/runtime.h"
#include "isolate/channels.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/context_cache.h"
#include "isolate/environment.h"
#include "isolate/heap_stats.h"
#include "isolate/isolate.h"
#include "isolate/request.h"

namespace quorva::isolate {

// What a worker tells the scheduler when it is ready for the next request.
struct IdleWorkerInfo {
  std::shared_ptr<CachedContexts> cached_contexts;
};

// A busy worker, as the scheduler knows it.
struct ActiveWorkerState {
  SharedClientId client_id;
  size_t worker_id = 0;
};

// A worker's report on one request: its idle info, or none when it dropped the report unsent.
struct Completion {
  ActiveWorkerState state;
  std::optional<IdleWorkerInfo> info;
};
using CompletionChannel = Mpsc<Completion>;

// The one-shot "done" report of one request. Dropped unsent, it reports the worker gone.
class DoneSender {
 public:
  DoneSender(CompletionChannel::Sender tx, ActiveWorkerState state)
      : tx_(std::move(tx)), state_(std::move(state)) {}
  DoneSender(DoneSender&& o) noexcept : tx_(std::move(o.tx_)), state_(std::move(o.state_)), done_(o.done_) {
    o.done_ = true;
  }
  DoneSender& operator=(DoneSender&& o) noexcept {
    if (this != &o) {
      report_gone();
      tx_ = std::move(o.tx_);
      state_ = std::move(o.state_);
      done_ = o.done_;
      o.done_ = true;
    }
    return *this;
  }
  DoneSender(const DoneSender&) = delete;
  ~DoneSender() { report_gone(); }
  // A report the scheduler no longer reads is dropped.
  void send(IdleWorkerInfo info) {
    done_ = true;
    (void)tx_.send(Completion{std::move(state_), std::move(info)});
  }

 private:
  void report_gone() {
    if (!done_) (void)tx_.send(Completion{std::move(state_), std::nullopt});
    done_ = true;
  }
  CompletionChannel::Sender tx_;
  ActiveWorkerState state_;
  bool done_ = false;
};

struct WorkItem {
  Request request;
  ConcurrencyPermit permit;
  DoneSender done;
};
using WorkChannel = WorkerChannel<WorkItem>;

struct IsolateConfig {
  // The pool's name, used in messages and metric labels ("ostrel" for the function runner).
  std::string name;
  // A cap on the user time budget of every request.
  std::optional<runtime::Duration> max_user_timeout;
  ConcurrencyLimiter limiter;
  Environments environments;
};

class IsolateWorker {
 public:
  virtual ~IsolateWorker() = default;
  // The worker loop; returns once the channel is closed and empty.
  virtual runtime::Future<void> service_requests(WorkChannel::Receiver rx,
                                                 std::shared_ptr<SharedIsolateHeapStats> heap_stats) = 0;
};

class FunctionRunnerIsolateWorker final : public IsolateWorker {
 public:
  FunctionRunnerIsolateWorker(runtime::RuntimePtr rt, IsolateConfig config)
      : rt_(std::move(rt)), config_(std::move(config)) {}

  runtime::Future<void> service_requests(WorkChannel::Receiver rx,
                                         std::shared_ptr<SharedIsolateHeapStats> heap_stats) override;

  const IsolateConfig& config() const { return config_; }
  const runtime::RuntimePtr& runtime() const { return rt_; }

  // One request, traced: gives what ran (`last_executed`) and whether the isolate may be kept.
  runtime::Future<std::pair<std::string, bool>> handle_request(Isolate& isolate, ContextCache& cache,
                                                               Request request,
                                                               ConcurrencyPermit permit);
  // The dispatch by kind. Never fails: every failure goes to the requester as the reply.
  runtime::Future<std::pair<std::string, bool>> handle_request_inner(Isolate& isolate,
                                                                     ContextCache& cache,
                                                                     Request request,
                                                                     ConcurrencyPermit permit);

 private:
  runtime::RuntimePtr rt_;
  IsolateConfig config_;
};

// Whether a worker must discard its isolate after a request: isolate reuse switched off, the
// isolate not clean, or older than ISOLATE_MAX_LIFETIME_SECONDS. Records the reason.
bool should_recreate_isolate(Isolate& isolate, ContextCache& cache, std::string_view last_executed);

}  // namespace quorva::isolate
