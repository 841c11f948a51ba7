#include "runtime/prod.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/blocking_work.h"

namespace quorva::runtime {

namespace {

// OpenSSL frees its process-wide state from an exit handler of its own unless told not to. That
// handler runs while task threads (the runtime's workers, the HTTP clients' threads) may still be
// alive and using OpenSSL, and it deletes the per-thread key first, so a worker that ends after it
// never frees its own error state. Its state is kept to the end of the process instead. The first
// initialisation decides this, so it is done as this library loads, before any other OpenSSL call.
__attribute__((constructor)) void keep_openssl_state_until_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

constexpr std::string_view kLogTarget = "runtime::prod";
// How long shutting the executor down waits for work running on pool threads.
constexpr std::chrono::seconds kBlockingWorkGrace{60};

// Long-work workers beside `serving` serving ones: one per eight, at least two (an import and an
// index build at once do not take turns) and at most four.
size_t long_work_workers(size_t serving) { return std::clamp<size_t>(serving / 8, 2, 4); }

thread_local bool t_in_executor = false;
// The executor whose worker the calling thread is, and that worker's io_context (none on other
// threads).
thread_local const void* t_worker_of = nullptr;
thread_local asio::io_context* t_worker_context = nullptr;
thread_local bool t_long_work_worker = false;

struct ExecutorScope {
  bool previous = t_in_executor;
  ExecutorScope() { t_in_executor = true; }
  ~ExecutorScope() { t_in_executor = previous; }
};

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

pthread_t start_thread_or_error(const std::string& name, size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      throw errors::Error(fmt::format("invalid thread stack size {}: {}", stack_size, std::strerror(rc)));
    }
  }
  auto* start = new ThreadStart{name, std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    throw errors::Error(std::strerror(rc));
  }
  return tid;
}

// A handle on the calling thread's own generator: OpenSSL's DRBG, which keeps a generator per
// thread seeded from the operating system. Each call reaches the generator of the thread it runs
// on, so a handle can be carried across threads safely. Small draws are served from a per-thread
// block of the generator's output: every call into OpenSSL costs about a microsecond whatever its
// size, and calls from many threads at once contend. Bytes leave the block once, and are wiped
// there as they go; a forked child starts with an empty block, so that it never repeats its
// parent's bytes.
class OsRng final : public Rng {
 public:
  uint32_t next_u32() override {
    uint32_t v;
    fill(&v, sizeof v);
    return v;
  }
  uint64_t next_u64() override {
    uint64_t v;
    fill(&v, sizeof v);
    return v;
  }
  void fill_bytes(std::span<uint8_t> out) override { fill(out.data(), out.size()); }

 private:
  static constexpr size_t kBlock = 4096;
  struct Block {
    std::array<unsigned char, kBlock> bytes{};
    size_t next = kBlock;  // the first byte not handed out yet
  };
  static Block& block() {
    static thread_local Block b;
    return b;
  }
  static void empty_block_in_child() {
    Block& b = block();
    OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
    b.next = kBlock;
  }

  static void fill(void* p, size_t n) {
    static const bool registered = [] {
      QUORVA_CHECK(pthread_atfork(nullptr, nullptr, &OsRng::empty_block_in_child) == 0,
                   "could not register the random generator's fork handler");
      return true;
    }();
    (void)registered;
    auto* bytes = static_cast<unsigned char*>(p);
    if (n <= kBlock / 16) {
      Block& b = block();
      if (b.next + n > kBlock) {
        QUORVA_CHECK(RAND_bytes(b.bytes.data(), static_cast<int>(kBlock)) == 1,
                     "the operating system's random generator failed");
        b.next = 0;
      }
      std::memcpy(bytes, b.bytes.data() + b.next, n);
      OPENSSL_cleanse(b.bytes.data() + b.next, n);
      b.next += n;
      return;
    }
    while (n > 0) {
      int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
      QUORVA_CHECK(RAND_bytes(bytes, chunk) == 1, "the operating system's random generator failed");
      bytes += chunk;
      n -= static_cast<size_t>(chunk);
    }
  }
};

Future<void> wait_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

bool in_executor_context() { return t_in_executor; }

void start_os_thread(const std::string& name, size_t stack_size, std::function<void()> body) {
  pthread_detach(start_thread_or_error(name, stack_size, std::move(body)));
}

// ---------------------------------------------------------------------------------------------
// Executor

Executor::~Executor() {
  shutdown();
  // A handler still queued on one worker's context may hold I/O objects of another's (a socket,
  // a channel): every context's handlers go first, while all their services are still there, as
  // one io_context does it within itself.
  sigusr1_.reset();
  for (auto& w : workers_) w->ctx.shutdown_services();
}

asio::io_context* Executor::current_context() const {
  return t_worker_of == this ? t_worker_context : nullptr;
}

asio::io_context& Executor::next_context() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return workers_[i % serving_]->ctx;
}

asio::io_context& Executor::next_long_work_context() {
  const size_t i = next_long_.fetch_add(1, std::memory_order_relaxed);
  return workers_[serving_ + i % (workers_.size() - serving_)]->ctx;
}

asio::io_context& Executor::long_work_local_or_next() {
  if (t_worker_of == this && t_long_work_worker) return *t_worker_context;
  return next_long_work_context();
}

bool Executor::stopped() const {
  for (const auto& w : workers_) {
    if (!w->ctx.stopped()) return false;
  }
  return true;
}

void Executor::stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->ctx.stop();
  }
}

void Executor::shutdown() {
  if (stopped_.exchange(true)) return;
  // Work still running on pool threads (a merge whose caller was cancelled) ends first, while the
  // executor it may still await is running: the program's end must not come in the middle of it.
  if (!wait_for_blocking_work(kBlockingWorkGrace)) {
    log::warn(kLogTarget, "Shutting down with {} pieces of blocking work still running",
              blocking_work_running());
  }
  stop();
  for (auto& w : workers_) {
    if (w->thread) pthread_join(*w->thread, nullptr);
    w->thread.reset();
  }
}

std::shared_ptr<Executor> init_executor() {
  if (in_executor_context()) {
    QUORVA_PANIC(
        "Attempted to create a ProdRuntime from within an executor context. Are you using an executor "
        "entry point or a test attribute that already runs one?");
  }
  size_t stack_size = common::knobs::RUNTIME_STACK_SIZE.get();
  size_t workers = common::knobs::RUNTIME_WORKER_THREADS.get();
  bool disable_lifo = common::knobs::RUNTIME_DISABLE_LIFO_SLOT.get();
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // A worker's io_context queues every woken handler in order; there is no LIFO slot to turn on
  // or off.
  log::debug(kLogTarget, "executor: {} workers and {} long-work workers, stack {} bytes, LIFO slot disabled: {}",
             workers, long_work_workers(workers), stack_size, disable_lifo);

  // The last reference can go on one of the executor's own workers (a task that held the runtime
  // ends there): that thread can neither join itself nor free the io_context it is still running.
  // The executor is then stopped and freed from a thread of its own once every worker has returned.
  std::shared_ptr<Executor> exec(new Executor(), [](Executor* e) {
    if (t_worker_of != e) {
      delete e;
      return;
    }
    try {
      start_os_thread("quorva-exec-end", 0, [e] { delete e; });
    } catch (const errors::Error& err) {
      // Without a thread to free it the executor is only stopped, and its memory stays.
      log::error(kLogTarget, "could not start the thread that frees the executor: {}", err.what());
      e->stop();
    }
  });
  // Every worker's context exists before the first thread starts: a task may spread work to any.
  exec->serving_ = workers;
  for (size_t i = 0; i < workers + long_work_workers(workers); ++i) {
    exec->workers_.push_back(std::make_unique<Executor::Worker>());
  }
  {
    boost::system::error_code ec;
    exec->sigusr1_ = std::make_unique<asio::signal_set>(exec->workers_[0]->ctx);
    exec->sigusr1_->add(SIGUSR1, ec);
    if (ec) QUORVA_PANIC("Failed to register SIGUSR1 handler: " + ec.message());
  }
  for (size_t i = 0; i < exec->workers_.size(); ++i) {
    auto& worker = exec->workers_[i];
    auto* ctx = &worker->ctx;
    const bool long_work = i >= exec->serving_;
    try {
      worker->thread = start_thread_or_error(long_work ? "quorva-longwork" : "quorva-worker", stack_size,
                                             [ctx, long_work, owner = exec.get()] {
        ExecutorScope scope;
        t_worker_of = owner;
        t_worker_context = ctx;
        t_long_work_worker = long_work;
        ctx->run();
      });
    } catch (const errors::Error&) {
      exec->shutdown();
      throw;
    }
  }
  return exec;
}

// ---------------------------------------------------------------------------------------------
// ProdRuntime

std::shared_ptr<ProdRuntime> ProdRuntime::make(std::shared_ptr<Executor> executor) {
  // OpenSSL sets itself up (reading its configuration, keeping that step's error state in the
  // calling thread) on first use: done here, on the thread that makes the runtime, it is not left
  // to whichever task thread draws the first random bytes.
  QUORVA_CHECK(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1,
               "could not initialise OpenSSL");
  std::shared_ptr<ProdRuntime> rt(new ProdRuntime(executor, false));
  rt->self_ = rt;
  rt->long_twin_ = std::shared_ptr<ProdRuntime>(new ProdRuntime(std::move(executor), true));
  rt->long_twin_->self_ = rt->long_twin_;
  return rt;
}

RuntimePtr ProdRuntime::long_work_runtime() {
  if (long_twin_) return long_twin_;
  return self_.lock();
}

std::unique_ptr<SpawnHandle> ProdRuntime::spawn(TaskName name, Future<void> future) {
  return spawn_named(executor(), name, std::move(future));
}

namespace {

// An alarm on an Asio timer: a cancelled wait completes with an error code, which the handler
// drops, and a superseded one is told apart by its generation.
class TimerAlarm final : public Alarm {
 public:
  explicit TimerAlarm(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  ~TimerAlarm() override { cancel(); }
  void arm(Duration d, std::function<void()> fire) override {
    const uint64_t gen = ++state_->gen;
    state_->timer.expires_after(std::max(d, Duration::zero()));
    state_->timer.async_wait([state = state_, gen, fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec && state->gen == gen) fire();
    });
  }
  void cancel() override {
    ++state_->gen;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    uint64_t gen = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Alarm> ProdRuntime::make_alarm(const asio::any_io_executor& ex) {
  return std::make_unique<TimerAlarm>(ex);
}

Future<void> ProdRuntime::wait(Duration d) {
  // The deadline is fixed now, not when the future first runs.
  return wait_until(std::chrono::steady_clock::now() + std::max(d, Duration::zero()));
}

SystemTime ProdRuntime::system_time() { return std::chrono::system_clock::now(); }

Instant ProdRuntime::monotonic_now() { return std::chrono::steady_clock::now(); }

std::unique_ptr<Rng> ProdRuntime::rng() { return std::make_unique<OsRng>(); }

Future<void> ProdRuntime::settle() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void ProdRuntime::wait_for(Waiter& waiter) {
  // The calling thread only waits: every io_context has its one worker thread. It still counts as
  // inside the executor, so that the future cannot build another executor.
  ExecutorScope scope;
  std::unique_lock lock(waiter.mu);
  while (!waiter.done) {
    // The bound lets it notice an executor that stopped before the future ended.
    if (waiter.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return waiter.done; })) break;
    if (executor_->stopped()) {
      lock.unlock();
      QUORVA_CHECK(false, "block_on: the executor stopped before the future ended");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Dedicated threads

namespace {

struct ThreadOutcome {
  std::mutex mu;
  bool finished = false;
  bool stopped = false;
};

Future<void> run_thread_future(std::function<Future<void>()> make) { co_await make(); }

// Waits for the shutdown message; a message (not a dropped sender) stops the thread's future.
Future<void> watch_shutdown(OneShotReceiver<std::monostate> rx, std::shared_ptr<detail::TaskShared<void>> task,
                            std::shared_ptr<ThreadOutcome> outcome) {
  auto msg = co_await rx.recv();
  if (!msg) co_return;  // detached: run on to the end
  {
    std::lock_guard lock(outcome->mu);
    if (outcome->finished) co_return;
    outcome->stopped = true;
  }
  task->abort();
}

}  // namespace

std::unique_ptr<SpawnHandle> ProdRuntime::spawn_thread(std::string name, std::function<Future<void>()> make) {
  auto [shutdown_tx, shutdown_rx] = oneshot<std::monostate>();
  auto [completion_tx, completion_rx] = oneshot<bool>();
  auto base = executor();
  auto span = log::current_span();
  auto hub = sentry::current_hub();
  size_t stack_size = common::knobs::RUNTIME_STACK_SIZE.get();

  auto body = [base, span, hub, make = std::move(make), rx = std::make_shared<OneShotReceiver<std::monostate>>(std::move(shutdown_rx)),
               tx = std::make_shared<OneShotSender<bool>>(std::move(completion_tx))]() mutable {
    ExecutorScope scope;
    asio::io_context local;
    // The thread's future runs on this thread's own context, wrapped like a task: inside the
    // spawner's span and error-tracking context; tasks it spawns go to the main executor.
    auto ctx = std::make_shared<TaskContext>("dedicated_thread", TaskMonitor());
    ctx->span = span;
    ctx->error_context = hub;
    ctx->base = base;
    ctx->instrumented_at = std::chrono::steady_clock::now();
    TaskExecutor ex(make_task_strand(local.get_executor()), ctx);
    auto task = std::make_shared<detail::TaskShared<void>>(ex);
    auto outcome = std::make_shared<ThreadOutcome>();
    auto stop_watch = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, detail::run_task<void>(task, run_thread_future(std::move(make))),
                   asio::bind_cancellation_slot(task->signal.slot(), [task, outcome, tx, stop_watch](std::exception_ptr) {
                     bool stopped;
                     {
                       std::lock_guard lock(outcome->mu);
                       outcome->finished = true;
                       std::lock_guard tlock(task->mu);
                       stopped = task->canceled;
                     }
                     if (!stopped) {
                       std::lock_guard tlock(task->mu);
                       if (task->error) {
                         std::string text;
                         try {
                           std::rethrow_exception(task->error);
                         } catch (...) {
                           text = errors::current_exception_as_error().chain();
                         }
                         QUORVA_PANIC(fmt::format("dedicated thread failed: {}", text));
                       }
                     }
                     // The outcome is sent before the stopped future is released.
                     tx->send(stopped);
                     task->done->set();
                     // Everything here runs on this thread: ending the watcher lets `run` return.
                     stop_watch->emit(asio::cancellation_type::terminal);
                   }));
    asio::co_spawn(local, watch_shutdown(std::move(*rx), task, outcome),
                   asio::bind_cancellation_slot(stop_watch->slot(), asio::detached));
    local.run();
  };
  try {
    start_os_thread(name, stack_size, std::move(body));
  } catch (const errors::Error& e) {
    QUORVA_PANIC(std::string("Failed to start thread: ") + e.what());
  }
  return std::make_unique<ThreadHandle>(std::move(shutdown_tx), std::move(completion_rx));
}

ThreadHandle::~ThreadHandle() {
  if (!detached_ && shutdown_sender_) shutdown_sender_->send(std::monostate{});
}

void ThreadHandle::shutdown() {
  QUORVA_CHECK(!detached_, "shutdown after detach");
  if (!shutdown_sender_) return;
  auto tx = std::move(*shutdown_sender_);
  shutdown_sender_.reset();
  tx.send(std::monostate{});
}

Future<void> ThreadHandle::join() {
  QUORVA_CHECK(!detached_, "poll after detach");
  if (!completion_receiver_) co_return;
  auto outcome = co_await completion_receiver_->recv();
  completion_receiver_.reset();
  if (outcome.value_or(false)) throw JoinError::canceled().to_error();
}

bool ThreadHandle::is_finished() const {
  return !completion_receiver_ || completion_receiver_->ready();
}

void ThreadHandle::detach() {
  detached_ = true;
  // Dropping the sender without a message lets the future run on to its end.
  shutdown_sender_.reset();
  completion_receiver_.reset();
}

}  // namespace quorva::runtime
