#include "common/http/service.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/sentry/client.h"
#include "common/http/client_version.h"
#include "common/http/h2_connection.h"
#include "common/http/http_response_error.h"
#include "common/http/middleware.h"
#include "common/http/reporting_hub.h"
#include "common/http/transfer_encoding.h"
#include "common/knobs/knobs.h"
#include "common/metrics/shared_metrics.h"
#include "common/runtime/async_semaphore.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/runtime/worker_threads.h"
#include "errors/error_chain.h"
#include "metrics/eviction.h"
#include "metrics/reporting.h"

namespace quorva::common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
namespace tn = runtime::task_names;
namespace m = ::quorva::metrics;

namespace {

// Unread request body bytes a connection reads and drops after the response before it gives up
// and closes instead.
constexpr uint64_t kDrainLimit = 1 << 20;
constexpr size_t kBodyChunk = 16384;
// How long, and for how many bytes, a refused connection's further bytes are read and dropped
// before it closes.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerLimit = 1 << 16;

// "{service}_http_service_concurrent_requests": permits in use, read on every scrape.
class ConcurrencyGauge final : public m::Collector {
 public:
  ConcurrencyGauge(std::string name, std::shared_ptr<runtime::AsyncSemaphore> semaphore,
                   uint64_t max_concurrency)
      : name_(std::move(name)), semaphore_(std::move(semaphore)), max_(max_concurrency) {}
  std::vector<std::string> family_names() const override { return {name_}; }
  std::vector<m::MetricFamily> collect() const override {
    m::MetricFamily f;
    f.name = name_;
    f.help = "The number of currently outstanding requests on the QuorvaHttpService";
    f.type = m::MetricType::gauge;
    const uint64_t available = semaphore_->available();
    f.samples.push_back(
        m::Sample{"", {}, static_cast<double>(max_ - std::min<uint64_t>(available, max_))});
    return {f};
  }

 private:
  std::string name_;
  std::shared_ptr<runtime::AsyncSemaphore> semaphore_;
  uint64_t max_;
};

// The outermost layer: the request's own error-reporting hub (reporting_hub.h), and its handling measured
// under the task monitor "http_handler". An HTTP/1.1 connection starts each request as such a
// task on its own strand already (`answer`): the layer then adds nothing.
bool in_request_task() {
  const runtime::TaskContext* task = runtime::current_task();
  return task != nullptr && task->name == tn::kHttpHandler;
}

runtime::Future<Response> in_own_request_task(runtime::Future<Response> inner) {
  auto caller = co_await asio::this_coro::executor;
  auto base = runtime::base_executor(caller);
  auto ctx = runtime::make_task_context(tn::kHttpHandler, base);
  ctx->error_context = request_hub(std::move(ctx->error_context));
  struct Dropped {
    std::shared_ptr<runtime::TaskContext> c;
    ~Dropped() { c->monitor.on_dropped(); }
  } dropped{ctx};
  runtime::TaskExecutor ex(runtime::make_task_strand(base), ctx);
  co_return co_await asio::co_spawn(ex, std::move(inner), asio::use_awaitable);
}

// How the body of a connection's current request failed, when it failed in a way that leaves the
// connection unusable: it stopped arriving (408, answered with an empty body) or its framing is
// malformed (400). The request is answered with that status whatever its handler made of the
// failed read (a forwarded request, a buffered body, an HTTP action that caught the error), and
// the connection closes after the answer.
struct BodyFault {
  Status status;
  std::string message;
};

// The connection's body-fault mark when `body` is an HTTP/1.1 request body not yet taken; null
// otherwise.
const std::optional<BodyFault>* body_fault_of(const BodyStream* body);

// `res`, or the answer `fault` calls for in its place: a handler's answer that already carries the
// fault's status is kept (it says more), an upgrade is left alone.
void answer_body_fault(std::optional<Response>& res, const BodyFault& fault) {
  if (res && (res->upgrade || res->status == fault.status)) return;
  if (fault.status == Status::bad_request) {
    res.emplace(error_response(::quorva::errors::into_error(
        ::quorva::errors::ErrorMetadata::bad_request("MalformedRequestBody", fault.message))));
    return;
  }
  res.emplace(fault.status);
}

// Gives the permit back when the response head exists (or the request was dropped). The
// semaphore belongs to the service's layers, which outlive every request.
struct PermitGuard {
  runtime::AsyncSemaphore* semaphore;
  ~PermitGuard() {
    if (semaphore) semaphore->release();
  }
};

// Awaits `op`, puts its answer in `out` and marks `done` the moment it has it (a failure leaves
// both unset). A coroutine spawned on its own hands its answer back this way rather than as its
// value, which Asio's spawning would move several times over on its way to the awaiter. `first`
// runs as the coroutine starts, before `op`.
struct NothingFirst {
  void operator()() const {}
};
template <typename First = NothingFirst>
runtime::Future<void> answer_into(runtime::Future<Response> op, std::optional<Response>* out,
                                  bool* done, First first = {}) {
  first();
  Response res = co_await std::move(op);
  out->emplace(std::move(res));
  *done = true;
}

// What the task an HTTP/1.1 connection starts for a request (`answer`) lends the time-out layer
// inside it: the signal that task was started with, and the connection's mark of a client that
// went away. The layer then cancels the request's own task at the deadline instead of starting the
// handler as a coroutine of its own to cancel. Lent on the connection's thread as the task starts,
// taken by the layer of the same request in that turn; the lender takes it back when the task ends.
struct LentCancel {
  const Request* request;
  asio::cancellation_signal* signal;
  const bool* gone;
};
thread_local LentCancel* t_lent_cancel = nullptr;

// The lent signal of `request`'s task, when its connection lent one; taken once.
LentCancel* take_lent_cancel(const Request& request) {
  LentCancel* lent = t_lent_cancel;
  if (lent == nullptr || lent->request != &request) return nullptr;
  t_lent_cancel = nullptr;
  return lent;
}

// The time-out of one request: the alarm and what the request and the alarm tell each other.
// Shared with the posts that arm the alarm, which may run after the request has ended.
struct RequestDeadline {
  asio::cancellation_signal own_signal;
  // What the alarm emits: `own_signal`, or the signal of the request's task when it was lent.
  asio::cancellation_signal* signal = &own_signal;
  bool answered = false;
  bool timed_out = false;
  bool ended = false;
  std::unique_ptr<runtime::Alarm> alarm;
};

// The executor a request's small handlers (the gone-away watch, the time-out's alarm) run on
// without a task's wrapping, given the task's strand `strand`. On a runtime of worker threads
// every io_context has one thread of its own, which runs everything queued on it one handler at a
// time: a strand over it orders nothing more, and the io_context's own executor is a small object
// that `any_io_executor` holds in place (a strand is not: wrapping one, and each property asked
// of the wrapper, is a heap object). Elsewhere the strand itself.
asio::any_io_executor plain_executor(bool one_thread_contexts, const runtime::TaskExecutor::Inner& strand) {
  if (one_thread_contexts) {
    asio::any_io_executor inner = strand.get_inner_executor().executor();
    if (inner.target<asio::io_context::executor_type>() != nullptr) return inner;
  }
  return asio::any_io_executor(strand);
}

// Arms `deadline`'s alarm for `at` after `turns` turns of `ex` (each a post to the back of its
// queue), unless the request has ended by then: a request answered within them (most are) costs
// no timer, no cancelled wait and no completion of one.
void arm_deadline_later(runtime::Runtime* rt, asio::any_io_executor ex,
                        std::shared_ptr<RequestDeadline> deadline, runtime::Instant at, int turns) {
  asio::post(ex, [rt, ex, deadline = std::move(deadline), at, turns]() mutable {
    if (deadline->ended || deadline->answered) return;
    if (turns > 1) {
      arm_deadline_later(rt, std::move(ex), std::move(deadline), at, turns - 1);
      return;
    }
    deadline->alarm = runtime::make_alarm(*rt, ex);
    // The alarm belongs to the deadline, and is cancelled before the request ends: the plain
    // pointer never outlives what it points to.
    RequestDeadline* d = deadline.get();
    deadline->alarm->arm(std::max(at - rt->monotonic_now(), runtime::Duration::zero()), [d] {
      if (d->answered) return;
      d->timed_out = true;
      d->signal->emit(asio::cancellation_type::terminal);
    });
  });
}

// Runs `op` until `at`, on the caller's strand: as a coroutine of its own that an
// alarm cancels at the deadline (no timer task, no exception unless the deadline passes; the
// alarm is armed only once the request has had its first turns). None when it had not answered by
// then, whatever it made of its cancellation afterwards (an error answer, say). An answer that was
// ready when the alarm went off wins. The caller's own cancellation reaches `op` too.
//
// With `lent` (the request's own task started by its connection), `op` runs in place and the
// alarm cancels that task: no coroutine of its own, and the alarm is armed once the request has
// had its first turn. The client leaving cancels that same task; it then wins over the deadline.
runtime::Future<std::optional<Response>> within_request_timeout(runtime::Runtime& rt,
                                                                runtime::Instant at,
                                                                runtime::Future<Response> op,
                                                                LentCancel* lent) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<RequestDeadline>();
  // The alarm's handler only cancels the operation: on a production worker it runs on the
  // request's thread without the task's executor, which would measure it as a step of the task
  // (clock readings, the task's figures).
  const auto* task_ex = ex.target<runtime::TaskExecutor>();
  const asio::any_io_executor alarm_ex =
      task_ex != nullptr && dynamic_cast<runtime::WorkerThreads*>(&rt) != nullptr
          ? plain_executor(true, task_ex->inner())
          : ex;
  if (lent != nullptr) {
    deadline->signal = lent->signal;
    arm_deadline_later(&rt, alarm_ex, deadline, at, 1);
    std::optional<Response> out;
    std::exception_ptr error;
    try {
      Response res = co_await std::move(op);
      deadline->answered = true;
      out.emplace(std::move(res));
    } catch (...) {
      error = std::current_exception();
    }
    deadline->ended = true;
    if (deadline->alarm) deadline->alarm->cancel();
    if (deadline->timed_out && !*lent->gone) co_return std::nullopt;
    if (out) co_return out;
    std::rethrow_exception(error);
  }
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  // Two turns: this one, and the one in which `op` starts as a coroutine of its own.
  arm_deadline_later(&rt, alarm_ex, deadline, at, 2);
  asio::cancellation_slot caller_slot = caller.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([d = deadline.get()](asio::cancellation_type type) { d->own_signal.emit(type); });
  }
  std::optional<Response> out;
  std::exception_ptr error;
  try {
    co_await asio::co_spawn(
        ex, answer_into(std::move(op), &out, &deadline->answered),
        asio::bind_cancellation_slot(deadline->own_signal.slot(), asio::use_awaitable));
  } catch (...) {
    error = std::current_exception();
    out.reset();
  }
  deadline->ended = true;
  if (deadline->alarm) deadline->alarm->cancel();
  if (caller_slot.is_connected()) caller_slot.clear();
  const bool caller_cancelled = caller.cancelled() != asio::cancellation_type::none;
  if (deadline->timed_out && !caller_cancelled) co_return std::nullopt;
  if (out) co_return out;
  std::rethrow_exception(error);
}

// The layers every request of a service passes, outermost first: its own task (above), the
// access log, the request-duration metric, the client-version check, the concurrency limit, the
// cookie jar and the request time-out. They run in one coroutine frame rather than a frame (and a
// moved response) per layer; each layer answers its own failures where the layer alone would, so
// the layers outside it see an ordinary response.
//
// The concurrency limit and the time-out both count from the request's arrival: a request that
// gets no permit within the time-out is answered 503 "Overloaded"; a handler that has not
// answered by then, 408 with an empty body.
class ServiceLayers {
 public:
  ServiceLayers(runtime::RuntimePtr rt, std::shared_ptr<runtime::AsyncSemaphore> semaphore,
                runtime::Duration timeout, RouteMapperPtr route_mapper)
      : rt_(std::move(rt)),
        semaphore_(std::move(semaphore)),
        timeout_(timeout),
        route_mapper_(std::move(route_mapper)) {}

  static Middleware middleware(std::shared_ptr<const ServiceLayers> layers) {
    return [layers = std::move(layers)](Request& request,
                                        const Handler& next) -> runtime::Future<Response> {
      runtime::Future<Response> inner = layers->run(request, next);
      if (in_request_task()) return inner;
      return in_own_request_task(std::move(inner));
    };
  }

 private:
  // Answers every failure itself (the service's router takes it with `layer_answering`).
  runtime::Future<Response> run(Request& request, const Handler& next) const {
    runtime::Runtime& rt = *rt_;
    std::optional<AccessLogRecord> access_log;
    Response res;
    try {
      access_log.emplace(rt, request);
      RequestStatsRecord stats(*route_mapper_, rt, request);
      try {
        const version::ClientVersionState state = stats.client_version().current_state();
        if (std::optional<Response> refusal = client_version_refusal(stats.client_version(), state)) {
          res = std::move(*refusal);
        } else {
          try {
            const runtime::Instant arrival = rt.monotonic_now();
            bool got = semaphore_->try_acquire();
            if (!got) got = co_await semaphore_->acquire_for(rt, timeout_);
            if (!got) {
              throw ::quorva::errors::into_error(::quorva::errors::ErrorMetadata::overloaded(
                  "Overloaded", "The server is handling too many requests. Try again later."));
            }
            PermitGuard permit{semaphore_.get()};
            std::shared_ptr<Cookies> jar = give_cookie_jar(request);
            // Set when this request's body stopped arriving or turned out malformed: the
            // request is then answered as the fault says, however the handler answered its failed
            // read (the head of its answer has not gone out yet).
            const std::optional<BodyFault>* fault = body_fault_of(request.body.get());
            LentCancel* lent = take_lent_cancel(request);
            std::optional<Response> timed =
                co_await within_request_timeout(rt, arrival + timeout_, next(request), lent);
            if (!timed) timed.emplace(Status::request_timeout);
            if (fault != nullptr && *fault) answer_body_fault(timed, **fault);
            res = std::move(*timed);
            add_cookie_changes(*jar, res);
          } catch (::quorva::errors::Error& e) {
            res = error_response(std::move(e));
          }
        }
        mark_client_version_state(state, res);
      } catch (::quorva::errors::Error& e) {
        res = error_response(std::move(e));
      }
      stats.finish(request, res);
    } catch (::quorva::errors::Error& e) {
      res = error_response(std::move(e));
    }
    if (access_log) access_log->finish(res);
    co_return res;
  }

  runtime::RuntimePtr rt_;
  std::shared_ptr<runtime::AsyncSemaphore> semaphore_;
  runtime::Duration timeout_;
  RouteMapperPtr route_mapper_;
};

std::string service_gauge_name(std::string_view service_name) {
  std::string name(service_name);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name + "_http_service_concurrent_requests";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct QuorvaHttpService::State {
  runtime::RuntimePtr rt;
  std::string service_name;
  std::string version;
  Router router;  // layered, meta routes not yet merged
  std::shared_ptr<m::Collector> gauge;
  runtime::Duration header_read_timeout = kHeaderReadTimeout;
};

QuorvaHttpService::QuorvaHttpService(runtime::RuntimePtr rt, Router router,
                                     std::string_view service_name, std::string version,
                                     uint64_t max_concurrency, runtime::Duration request_timeout,
                                     RouteMapperPtr route_mapper)
    : state_(std::make_shared<State>()) {
  state_->rt = rt;
  state_->service_name = std::string(service_name);
  state_->version = std::move(version);
  metrics::log_http_service_max_concurrent_requests(service_name,
                                                    static_cast<int64_t>(max_concurrency));
  auto semaphore = std::make_shared<runtime::AsyncSemaphore>(max_concurrency);
  state_->gauge = std::make_shared<ConcurrencyGauge>(service_gauge_name(service_name), semaphore,
                                                     max_concurrency);
  try {
    m::QUORVA_METRICS_REGISTRY->register_collector(state_->gauge);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Failed to register request concurrency gauge for {}: {}", service_name,
               e.what());
  }
  router.layer_answering(ServiceLayers::middleware(std::make_shared<const ServiceLayers>(
      rt, std::move(semaphore), request_timeout, std::move(route_mapper))));
  state_->router = std::move(router);
}

QuorvaHttpService::~QuorvaHttpService() = default;
QuorvaHttpService::QuorvaHttpService(QuorvaHttpService&&) noexcept = default;

const Router& QuorvaHttpService::layered_router() const { return state_->router; }

void QuorvaHttpService::set_header_read_timeout(runtime::Duration timeout) {
  state_->header_read_timeout = timeout;
}

Router QuorvaHttpService::meta_routes(std::string version, runtime::RuntimePtr rt) {
  Router r;
  r.get("/version",
        [version](Request&) -> runtime::Future<Response> { co_return Response::text(version); });
  r.get("/metrics", [rt](Request&) -> runtime::Future<Response> {
    if (*common::knobs::DISABLE_METRICS_ENDPOINT) {
      co_return error_response(
          ::quorva::errors::into_error(::quorva::errors::ErrorMetadata::not_found(
              "MetricsDisabled", "/metrics endpoint disabled")));
    }
    m::spawn_sweep_task([rt](std::chrono::seconds period, std::function<void()> tick) {
      rt->spawn_background(tn::kMetricsEvictionSweep,
                           [rt, period, tick]() -> runtime::Future<void> {
                             for (;;) {
                               tick();
                               co_await rt->wait(period);
                             }
                           });
    });
    std::string text;
    try {
      text = m::QUORVA_METRICS_REGISTRY->gather_text();
    } catch (::quorva::errors::Error& e) {
      co_return error_response(std::move(e));
    }
    co_return Response(Status::ok, "text/plain; version=0.0.4; charset=utf-8", std::move(text));
  });
  return r;
}

// ---------------------------------------------------------------------------------------------
// Sockets.

tcp::acceptor server_socket(asio::any_io_executor ex, const tcp::endpoint& address) {
  tcp::acceptor acceptor(ex);
  acceptor.open(tcp::v4());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.set_option(asio::ip::tcp::no_delay(true));
  acceptor.bind(address);
  return acceptor;
}

// ---------------------------------------------------------------------------------------------
// Connections.

namespace {

using Parser = beast_http::request_parser<beast_http::buffer_body>;

// What the serving loop and its connection tasks share.
struct Serving {
  std::mutex mu;
  // Set under `mu`; read without it by connections between requests.
  std::atomic<bool> shutting_down = false;
  size_t open = 0;
  std::shared_ptr<runtime::AsyncEvent> all_closed = runtime::AsyncEvent::make();
  // Per open connection, registered once: closes it if it is idle (waiting for a request head).
  std::map<uint64_t, std::function<void()>> idle_closers;
  uint64_t next_id = 0;
};

struct Connection {
  Connection(tcp::socket socket, runtime::Duration io_timeout, bool one_thread_contexts)
      : stream(std::move(socket)), io_timeout(io_timeout), one_thread_contexts(one_thread_contexts) {}
  beast::tcp_stream stream;
  // The time allowed for reading a request head, each piece of a body, and each write.
  runtime::Duration io_timeout;
  // Served by a runtime whose io_contexts each have one thread (`plain_executor`).
  bool one_thread_contexts;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  bool expect_continue = false;
  // The current request's body stopped arriving (no piece within `io_timeout`) or is malformed.
  std::optional<BodyFault> body_fault;
  // Waiting for a request head. Read and written only on the connection's own strand, where its
  // idle closer runs too.
  bool idle = false;
  // The current request's task is cancelled through it when the client goes away (`answer`).
  asio::cancellation_signal request_cancel;
  // The gone-away watch of the current request: its generation (a watch of an earlier one does
  // nothing), whether its socket wait was started, and whether it found the client gone. On the
  // connection's strand.
  uint64_t watch_gen = 0;
  bool watching = false;
  bool gone = false;
};

// Ends a connection whose client may still be sending (a body that was not read): its sending
// side is shut down first, then what the client still sends is read and dropped for a moment, so
// that closing with unread bytes does not reset the connection under the answer just written.
runtime::Future<void> linger(Connection& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(kLingerTime);
  size_t dropped = 0;
  char sink[4096];
  while (dropped < kLingerLimit) {
    auto [rec, rn] = co_await c.stream.async_read_some(asio::buffer(sink),
                                                       asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    dropped += rn;
  }
}

// Answers `status` with an empty body and ends the connection (`linger`).
runtime::Future<void> refuse_and_close(Connection& c, Status status) {
  const std::string answer =
      fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                  static_cast<unsigned>(status), std::string_view(beast_http::obsolete_reason(status)));
  c.stream.expires_after(c.io_timeout);
  // Best effort: the connection closes whatever the write gives.
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(answer),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await linger(c);
}

// Answers a client waiting for "100 Continue" (once), so that it sends its body.
runtime::Future<void> send_continue(Connection& c) {
  if (!c.expect_continue) co_return;
  c.expect_continue = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  c.stream.expires_after(c.io_timeout);
  auto [ec, n] =
      co_await asio::async_write(c.stream, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::as_tuple(asio::use_awaitable));
  if (ec) throw ::quorva::errors::Error(ec.message());
}

// Reads what has arrived of the current request's body into the parser. A client silent for the
// read time-out fails the read and marks the connection (a 408 fault): the layers then answer 408
// whatever the handler made of the failure. Unlike the stream's own time-out, which closes the
// socket, this leaves it open for that answer.
runtime::Future<boost::system::error_code> read_some_body(Connection& c) {
  c.stream.expires_never();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, c.io_timeout);
  auto [order, ec, n, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          beast_http::async_read_some(c.stream, c.buffer, *c.parser, asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1) {
    c.body_fault = BodyFault{Status::request_timeout, "The request body stopped arriving"};
    throw ::quorva::errors::into_error(::quorva::errors::ErrorMetadata::client_disconnect(
        "RequestBodyTimeout", "The request body stopped arriving"));
  }
  co_return ec;
}

// A failed read of the current request's body. The parser's own errors (a malformed chunk, a
// body that ended before its declared length) mark the connection with a 400 fault; anything
// else is the connection itself failing (its client went away), which leaves nobody to answer.
[[noreturn]] void fail_read(Connection& c, const boost::system::error_code& ec) {
  static const boost::system::error_category& parser_errors =
      beast_http::make_error_code(beast_http::error::bad_chunk).category();
  if (ec.category() != parser_errors) throw ::quorva::errors::Error(ec.message());
  std::string message = fmt::format("The request body is malformed: {}", ec.message());
  c.body_fault = BodyFault{Status::bad_request, message};
  throw ::quorva::errors::into_error(
      ::quorva::errors::ErrorMetadata::bad_request("MalformedRequestBody", std::move(message)));
}

// Reads the body of the connection's current request.
class ConnectionBody final : public BodyStream {
 public:
  explicit ConnectionBody(Connection& c) : c_(c) {}
  const Connection& connection() const { return c_; }
  runtime::Future<std::optional<std::string>> next() override { co_return co_await read_chunk(c_); }

  static runtime::Future<std::optional<std::string>> read_chunk(Connection& c) {
    if (!c.parser || c.parser->is_done()) co_return std::nullopt;
    co_await send_continue(c);
    std::string chunk(kBodyChunk, '\0');
    for (;;) {
      auto& body = c.parser->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      boost::system::error_code ec = co_await read_some_body(c);
      if (ec == beast_http::error::need_buffer) ec = {};
      if (ec) fail_read(c, ec);
      const size_t got = chunk.size() - c.parser->get().body().size;
      if (got > 0) {
        chunk.resize(got);
        co_return chunk;
      }
      if (c.parser->is_done()) co_return std::nullopt;
    }
  }

 private:
  Connection& c_;
};

const std::optional<BodyFault>* body_fault_of(const BodyStream* body) {
  const auto* connection_body = dynamic_cast<const ConnectionBody*>(body);
  return connection_body != nullptr ? &connection_body->connection().body_fault : nullptr;
}

// Completes when the peer has closed its end while no more request bytes are pending; waits
// forever when it sends more (a pipelined request) instead. Cancelled (the answer came first, as
// on nearly every request), it just ends: no exception is thrown and caught for it.
//
// The peek never blocks: the reactor is edge-triggered, so a readiness event can be stale (its
// bytes were already taken by a speculative read of the request), and a blocking peek would then
// hold an executor thread until the client sends again, which a client waiting for its answer
// never does.
runtime::Future<void> peer_gone(tcp::socket& socket) {
  for (;;) {
    auto [ec] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      auto never = runtime::AsyncEvent::make();
      co_await never->wait();
    }
    if (n == 0) co_return;  // the peer closed its end
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;  // reset
    // A stale readiness event: wait again.
  }
}

// What a readiness event on a connection waiting for its answer means.
enum class PeerState { gone, pipelined, stale };

PeerState peek_peer(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::pipelined;
  if (n == 0) return PeerState::gone;  // the peer closed its end
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return PeerState::gone;  // reset
  return PeerState::stale;
}

// The gone-away watch of a request, as a plain wait on the socket whose handler runs on the
// connection's thread on `ex` (no task of its own): a client that closes its end while its answer
// is being made cancels the request's task. Ended by `end_watch`; a cancelled wait completes with
// an error code.
void watch_peer(std::shared_ptr<Connection> c, asio::any_io_executor ex, uint64_t gen) {
  tcp::socket& socket = c->stream.socket();
  socket.async_wait(tcp::socket::wait_read,
                    asio::bind_executor(ex, [c = std::move(c), ex, gen](const boost::system::error_code& ec) mutable {
                      if (ec || c->watch_gen != gen) return;
                      switch (peek_peer(c->stream.socket())) {
                        case PeerState::gone:
                          c->gone = true;
                          c->request_cancel.emit(asio::cancellation_type::terminal);
                          return;
                        case PeerState::pipelined:
                          return;  // the next request is there: nothing more to watch
                        case PeerState::stale:
                          watch_peer(std::move(c), std::move(ex), gen);
                          return;
                      }
                    }));
}

// Starts the watch of generation `gen` after `turns` turns of `ex` (the connection's thread; each
// a post to the back of its queue): a request answered within them (most are: the handler chain
// starts in the first turn, and only a time-out layer without its request's signal starts it as
// a coroutine of its own, in the next) ends first, and costs no socket wait, no change of the socket's readiness registration and no
// cancelled wait. A client that left meanwhile is still seen: starting the wait re-reads the
// socket's readiness.
void watch_peer_later(std::shared_ptr<Connection> c, asio::any_io_executor ex, uint64_t gen,
                      int turns) {
  asio::post(ex, [c = std::move(c), ex, gen, turns]() mutable {
    if (c->watch_gen != gen) return;  // answered already
    if (turns > 1) {
      watch_peer_later(std::move(c), std::move(ex), gen, turns - 1);
      return;
    }
    c->watching = true;
    watch_peer(std::move(c), std::move(ex), gen);
  });
}

void end_watch(Connection& c) {
  ++c.watch_gen;
  if (!std::exchange(c.watching, false)) return;
  boost::system::error_code ignored;
  c.stream.socket().cancel(ignored);
}

// Answers one request in a task of its own ("http_handler", with its own error-reporting hub) on
// the connection's strand, so that none of it leaves the connection's thread unless a handler
// sends it elsewhere. A bodyless request is dropped when its client goes away first.
runtime::Future<std::optional<Response>> answer(const Router& router, std::shared_ptr<Connection> c,
                                                Request& request, bool watch) {
  auto caller = co_await asio::this_coro::executor;
  auto base = runtime::base_executor(caller);
  auto ctx = runtime::make_task_context(tn::kHttpHandler, base);
  ctx->error_context = request_hub(std::move(ctx->error_context));
  struct Dropped {
    std::shared_ptr<runtime::TaskContext> c;
    ~Dropped() { c->monitor.on_dropped(); }
  } dropped{ctx};
  const auto* own = caller.target<runtime::TaskExecutor>();
  runtime::TaskExecutor ex(own != nullptr ? own->inner() : runtime::make_task_strand(base), ctx);
  c->gone = false;
  // The watch's handler runs on the connection's thread without the task's wrapping: it only
  // looks at the socket and cancels the request, and a cancelled watch then costs no measured
  // task step. It is asked for as the request's task starts, so that it comes after the task's
  // first turn.
  LentCancel lent{&request, &c->request_cancel, &c->gone};
  auto start_watch = [watch, &c, own, &caller, &lent] {
    t_lent_cancel = &lent;
    if (!watch) return;
    watch_peer_later(c, own != nullptr ? plain_executor(c->one_thread_contexts, own->inner()) : caller,
                     c->watch_gen, 2);
  };
  std::optional<Response> out;
  std::exception_ptr error;
  bool answered = false;
  try {
    co_await asio::co_spawn(
        ex, answer_into(router.dispatch(request), &out, &answered, std::move(start_watch)),
        asio::bind_cancellation_slot(c->request_cancel.slot(), asio::use_awaitable));
  } catch (...) {
    error = std::current_exception();
    out.reset();
  }
  if (t_lent_cancel == &lent) t_lent_cancel = nullptr;
  if (watch) end_watch(*c);
  if (out) co_return out;
  if (c->gone) co_return std::nullopt;  // the peer went away; the handler was dropped
  std::rethrow_exception(error);
}

// The next piece of a streamed body. With `watch_peer` the client is watched meanwhile: when it
// goes away first, the read is dropped and `gone` set (a producer that waits, such as an HTTP
// action streaming its answer, learns of it by the end of its stream instead of at its next
// write). Only watched once the request body is read: a body still being read may be mid-read.
runtime::Future<std::optional<std::string>> next_piece(Connection& c, BodyStream& stream,
                                                       bool watch_peer, bool& gone) {
  if (!watch_peer) {
    std::optional<std::string> piece = co_await stream.next();
    co_return piece;
  }
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::string> out;
  auto read = [&stream, &out]() -> runtime::Future<void> { out = co_await stream.next(); };
  auto read_future = read();
  auto gone_future = peer_gone(c.stream.socket());
  auto [order, read_error, gone_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(read_future), asio::deferred),
          asio::co_spawn(ex, std::move(gone_future), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (read_error) std::rethrow_exception(read_error);
    co_return out;
  }
  gone = true;
  co_return std::nullopt;
}

// The response's status and headers become the head's; the headers are moved, not copied field by
// field (the response needs them no more).
void set_head(beast_http::response_header<>& head, Response& res) {
  static_cast<Fields&>(head) = std::move(res.headers);
  head.result(res.status);
}

// Writes a streamed body after its head: chunked; or as it is, at a declared `Content-Length`
// (a forwarded answer) or, before HTTP/1.1, until the connection closes. A stream that fails,
// or does not add up to its declared length, closes the connection, so that the client sees the
// body incomplete rather than complete. False when the connection must close after it.
runtime::Future<bool> write_streamed(Connection& c, const Request& request, Response& res,
                                     bool keep_alive) {
  std::optional<uint64_t> declared;
  if (auto it = res.headers.find(Field::content_length); it != res.headers.end()) {
    uint64_t n = 0;
    const std::string_view text = it->value();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
      declared = n;
    } else {
      res.headers.erase(Field::content_length);
    }
  }
  const bool chunked = !declared && request.version >= 11;
  if (!declared && !chunked) keep_alive = false;
  beast_http::response<beast_http::empty_body> head;
  set_head(head, res);
  head.version(request.version);
  head.keep_alive(keep_alive);
  if (chunked) head.chunked(true);
  beast_http::response_serializer<beast_http::empty_body> sr(head);
  auto [ec, n] =
      co_await beast_http::async_write_header(c.stream, sr, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  uint64_t sent = 0;
  std::optional<std::string> piece = res.body.empty() ? std::nullopt : std::optional(res.body);
  const bool watch_peer = !c.parser || c.parser->is_done();
  bool gone = false;
  for (;;) {
    if (!piece) {
      try {
        piece = co_await next_piece(c, *res.stream, watch_peer, gone);
      } catch (const std::exception& e) {
        log::debug(kLogTarget, "response body stream failed: {}", e.what());
        co_return false;
      }
      if (gone) co_return false;
    }
    if (!piece) break;
    if (declared && piece->size() > *declared - sent) co_return false;
    sent += piece->size();
    c.stream.expires_after(c.io_timeout);
    boost::system::error_code wec;
    if (chunked) {
      auto [e, wn] =
          co_await asio::async_write(c.stream, beast_http::make_chunk(asio::buffer(*piece)),
                                     asio::as_tuple(asio::use_awaitable));
      wec = e;
    } else {
      auto [e, wn] = co_await asio::async_write(c.stream, asio::buffer(*piece),
                                                asio::as_tuple(asio::use_awaitable));
      wec = e;
    }
    if (wec) co_return false;
    piece.reset();
  }
  if (chunked) {
    auto [lec, ln] = co_await asio::async_write(c.stream, beast_http::make_chunk_last(),
                                                asio::as_tuple(asio::use_awaitable));
    if (lec) co_return false;
  }
  if (declared && sent != *declared) co_return false;
  co_return keep_alive;
}

// Sends what `sr` serializes (its head alone when `head_only`) with non-blocking sends from the
// connection's thread while the socket takes the bytes. True when all of it went out; false when
// the socket's buffer is full (the rest is left in `sr`) or the send failed (`ec` set).
template <typename Serializer>
bool send_now(tcp::socket& socket, Serializer& sr, bool head_only, boost::system::error_code& ec) {
  constexpr size_t kMaxPieces = 16;
  if (head_only) sr.split(true);
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    size_t sent = 0;
    bool full = false;
    sr.next(ec, [&](boost::system::error_code& next_ec, const auto& buffers) {
      std::array<iovec, kMaxPieces> pieces;
      size_t count = 0;
      for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        if (count == kMaxPieces) break;
        pieces[count].iov_base = const_cast<void*>(b.data());
        pieces[count].iov_len = b.size();
        ++count;
      }
      msghdr msg{};
      msg.msg_iov = pieces.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        full = true;
      } else {
        next_ec.assign(errno, boost::system::system_category());
      }
    });
    if (ec) return false;
    if (sent > 0) sr.consume(sent);
    if (full) return false;
  }
  return true;
}

// Writes a whole response: at once while the socket takes it (nearly every answer: no queued
// completion, no write timer), the rest as an asynchronous write under the write time-out.
// False when the write failed.
template <typename Serializer>
runtime::Future<bool> send_response(Connection& c, Serializer& sr, bool head_only) {
  boost::system::error_code ec;
  if (send_now(c.stream.socket(), sr, head_only, ec)) co_return true;
  if (ec) co_return false;
  c.stream.expires_after(c.io_timeout);
  if (head_only) {
    auto [wec, n] =
        co_await beast_http::async_write_header(c.stream, sr, asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  }
  auto [wec, n] = co_await beast_http::async_write(c.stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return !wec;
}

// Writes the response; false when the connection must close after it.
runtime::Future<bool> write_response(Connection& c, const Request& request, Response& res,
                                     bool keep_alive) {
  const bool head_only = request.method == Verb::head;
  const bool no_body =
      head_only || res.status_code() == 204 || res.status_code() == 304 || res.status_code() < 200;
  if (res.stream && !no_body) {
    c.stream.expires_after(c.io_timeout);
    co_return co_await write_streamed(c, request, res, keep_alive);
  }
  if (head_only || no_body) {
    beast_http::response<beast_http::empty_body> out;
    set_head(out, res);
    out.version(request.version);
    out.keep_alive(keep_alive);
    if (head_only && !res.stream && out.find(Field::content_length) == out.end() &&
        out.result_int() >= 200 && out.result_int() != 204 && out.result_int() != 304) {
      out.content_length(res.body.size());
    }
    beast_http::response_serializer<beast_http::empty_body> sr(out);
    const bool sent = co_await send_response(c, sr, /*head_only=*/true);
    co_return sent && keep_alive;
  }
  beast_http::response<beast_http::string_body> out;
  set_head(out, res);
  out.version(request.version);
  out.keep_alive(keep_alive);
  out.body() = std::move(res.body);
  out.prepare_payload();
  beast_http::response_serializer<beast_http::string_body> sr(out);
  const bool sent = co_await send_response(c, sr, /*head_only=*/false);
  co_return sent && keep_alive;
}

// Whether what is left of the request body is little enough to read and drop after the answer:
// a declared length at most `kDrainLimit` (chunked bodies are tried, up to as much), and no client
// waiting for "100 Continue".
bool drainable(const Connection& c) {
  if (c.expect_continue) return false;
  const boost::optional<uint64_t> left = c.parser->content_length_remaining();
  return !left || *left <= kDrainLimit;
}

// Reads and drops what is left of the request body; false when it could not (or too much was
// left), so that the connection closes instead.
runtime::Future<bool> drain_body(Connection& c) {
  // A client waiting for "100 Continue" has sent no body: answer and close instead of asking
  // for a body only to drop it.
  if (c.expect_continue) co_return false;
  uint64_t drained = 0;
  try {
    while (c.parser && !c.parser->is_done()) {
      auto piece = co_await ConnectionBody::read_chunk(c);
      if (!piece) break;
      drained += piece->size();
      if (drained > kDrainLimit) co_return false;
    }
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// Reads the first bytes of a connection as far as they can be the HTTP/2 preface: true when they
// are, false as soon as they cannot be (the bytes stay in the buffer for the HTTP/1.1 parser),
// none when the connection ended or timed out first.
runtime::Future<std::optional<bool>> starts_with_h2_preface(Connection& c) {
  for (;;) {
    const auto data = c.buffer.data();
    const std::string_view have(static_cast<const char*>(data.data()),
                                std::min(data.size(), kH2Preface.size()));
    if (!kH2Preface.starts_with(have)) co_return false;
    if (have.size() == kH2Preface.size()) co_return true;
    c.stream.expires_after(c.io_timeout);
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    c.buffer.commit(n);
  }
}

// Serves a connection that opened with the HTTP/2 preface; a shutdown announces the end.
runtime::Future<void> serve_h2(std::shared_ptr<const Router> router,
                               std::shared_ptr<Serving> serving, uint64_t id, Connection& c,
                               const tcp::endpoint& peer) {
  c.stream.expires_never();
  const auto data = c.buffer.data();
  std::string already_read(static_cast<const char*>(data.data()), data.size());
  c.buffer.consume(data.size());
  tcp::socket socket = c.stream.release_socket();
  auto h2 =
      std::make_shared<H2Connection>(std::move(router), std::move(socket), peer, c.io_timeout);
  bool shutting_down;
  {
    std::lock_guard lock(serving->mu);
    shutting_down = serving->shutting_down;
    if (!shutting_down) {
      std::weak_ptr<H2Connection> weak = h2;
      serving->idle_closers[id] = [weak] {
        if (auto conn = weak.lock()) conn->shutdown();
      };
    }
  }
  if (shutting_down) h2->shutdown();
  co_await h2->run(std::move(already_read));
  std::lock_guard lock(serving->mu);
  serving->idle_closers.erase(id);
}

std::string format_endpoint(const tcp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

runtime::Future<void> serve_connection(std::shared_ptr<const Router> router,
                                       std::shared_ptr<Serving> serving,
                                       std::shared_ptr<Connection> c, tcp::endpoint peer) {
  auto ex = co_await asio::this_coro::executor;
  uint64_t id;
  bool registered;
  {
    // While idle (waiting for a request head), a shutdown closes the connection. The closer is
    // registered once per connection and looks at the idle flag on the connection's strand: a
    // closer that finds it busy leaves it, and it sees the shutdown before its next request.
    std::weak_ptr<Connection> weak = c;
    std::lock_guard lock(serving->mu);
    id = serving->next_id++;
    registered = !serving->shutting_down;
    if (registered) {
      serving->idle_closers[id] = [ex, weak] {
        asio::post(ex, [weak] {
          auto conn = weak.lock();
          if (conn && conn->idle) {
            boost::system::error_code ignored;
            conn->stream.socket().cancel(ignored);
          }
        });
      };
    }
  }
  auto set_idle = [&](bool idle) -> bool {
    c->idle = idle;
    return !idle || (registered && !serving->shutting_down);
  };
  bool upgraded = false;
  bool first = true;
  try {
    for (;;) {
      if (!set_idle(true)) break;
      if (first) {
        // HTTP/1.1 or HTTP/2, told apart by the HTTP/2 preface.
        first = false;
        const std::optional<bool> h2 = co_await starts_with_h2_preface(*c);
        set_idle(false);
        if (!h2) break;
        if (*h2) {
          co_await serve_h2(router, serving, id, *c, peer);
          break;
        }
        if (!set_idle(true)) break;
      }
      c->parser.emplace();
      c->parser->body_limit(boost::none);
      c->parser->header_limit(64 * 1024);
      c->stream.expires_after(c->io_timeout);
      auto [ec, n] = co_await beast_http::async_read_header(c->stream, c->buffer, *c->parser,
                                                            asio::as_tuple(asio::use_awaitable));
      set_idle(false);
      if (ec) {
        if (ec != beast_http::error::end_of_stream && ec != asio::error::operation_aborted) {
          log::trace(kLogTarget, "failed to serve connection: {}", ec.message());
          if (ec != beast::error::timeout && ec != asio::error::eof &&
              ec != asio::error::connection_reset && c->buffer.size() > 0) {
            // A malformed head: say so before closing.
            co_await refuse_and_close(*c, Status::bad_request);
          }
        }
        break;
      }
      c->stream.expires_never();
      auto& head = c->parser->get();
      // A body whose end this server and a proxy in front of it could see differently: nothing
      // after this head is read, not even as a next request.
      std::optional<Status> refusal = transfer_encoding_refusal(head, head.version());
      if (!refusal && head.find(Field::transfer_encoding) != head.end() && !c->parser->chunked()) {
        refusal = Status::bad_request;
      }
      if (refusal) {
        log::trace(kLogTarget, "refused a request framed by Transfer-Encoding: {}",
                   static_cast<unsigned>(*refusal));
        co_await refuse_and_close(*c, *refusal);
        break;
      }
      c->body_fault.reset();
      Request request;
      request.method = head.method();
      request.method_name = std::string(head.method_string());
      request.target = std::string(head.target());
      request.version = head.version();
      request.peer = peer;
      const bool has_body = !c->parser->is_done();
      if (has_body) {
        auto expect = head.find(Field::expect);
        c->expect_continue =
            expect != head.end() && beast::iequals(expect->value(), "100-continue");
        request.body = std::make_unique<ConnectionBody>(*c);
      }
      bool keep_alive = head.keep_alive();
      // The parsed head's fields become the request's, moved rather than copied field by field:
      // the parser needs nothing more of them (what it reads of a body's framing it has kept, and
      // trailers land in the emptied fields).
      request.headers = std::move(static_cast<Fields&>(head));

      std::optional<Response> res;
      try {
        res = co_await answer(*router, c, request, /*watch=*/!has_body);
      } catch (const std::exception& e) {
        log::error(kLogTarget, "request failed outside the error answers: {}", e.what());
        res = error_response(::quorva::errors::Error(e.what()));
      }
      if (!res) break;  // the client went away
      // A body that stopped arriving or is malformed is answered as such whatever the handler
      // made of its failed read (a forwarded request, for example), and so is one that failed
      // outside the layers.
      if (c->body_fault) answer_body_fault(res, *c->body_fault);
      if (res->upgrade) {
        UpgradeHandler upgrade = std::move(res->upgrade);
        request.body.reset();
        upgraded = true;
        UpgradedConnection conn{std::move(c->stream), std::move(c->buffer), std::nullopt};
        upgrade(std::move(conn));
        break;
      }
      request.body.reset();
      if (serving->shutting_down) keep_alive = false;
      // What the handler left of the body is read and dropped after the answer, so that the
      // connection can serve its next request, when little of it is left. The answer never waits
      // for it: a client may send the head alone and wait, or a body far over the route's limit.
      // A streamed answer may still be reading the body (an echo): what it leaves is dropped
      // after it.
      const bool streamed = res->stream != nullptr;
      const bool unread = c->parser && !c->parser->is_done();
      if (unread && (c->body_fault || res->status == Status::request_timeout ||
                     res->status == Status::payload_too_large)) {
        // The rest may never come (a stalled client, a request that timed out), cannot be parsed,
        // or was refused for its size: nothing more is read.
        keep_alive = false;
        c->parser.reset();
      } else if (unread && !streamed && !drainable(*c)) {
        keep_alive = false;
      }
      // A client still waiting to send the body that a streamed answer reads is told to go on
      // before the answer's head: "100 Continue" may not follow it.
      if (streamed && c->parser && !c->parser->is_done()) co_await send_continue(*c);
      bool again = co_await write_response(*c, request, *res, keep_alive);
      res.reset();
      if (again && c->parser && !c->parser->is_done()) again = co_await drain_body(*c);
      if (!again) {
        // The client may still be sending what was not read: it must see the answer, not a
        // reset.
        if (unread && (!c->parser || !c->parser->is_done())) co_await linger(*c);
        break;
      }
    }
  } catch (const std::exception& e) {
    log::trace(kLogTarget, "failed to serve connection: {}", e.what());
  }
  set_idle(false);
  if (!upgraded) {
    boost::system::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.close();
  }
  log::trace(kLogTarget, "connection {} closed", format_endpoint(peer));
  std::lock_guard lock(serving->mu);
  serving->idle_closers.erase(id);
  if (--serving->open == 0 && serving->shutting_down) serving->all_closed->set();
}

bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

runtime::Future<void> QuorvaHttpService::serve(const MakeSocket& address,
                                               runtime::Future<void> shutdown,
                                               std::function<void(tcp::endpoint)> on_listening) && {
  std::shared_ptr<State> state = std::move(state_);
  runtime::RuntimePtr rt = state->rt;
  auto ex = co_await asio::this_coro::executor;
  auto router = std::make_shared<Router>(std::move(state->router));
  router->merge(meta_routes(state->version, rt));

  tcp::acceptor acceptor = address.make_socket(ex);
  tcp::endpoint local;
  try {
    local = acceptor.local_endpoint();
  } catch (...) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw;
  }
  const std::string local_text = format_endpoint(local);
  try {
    acceptor.listen(static_cast<int>(*common::knobs::HTTP_SERVER_TCP_BACKLOG));
  } catch (const std::exception& e) {
    throw ::quorva::errors::Error(e.what()).context(
        fmt::format("Could not start {} on {}", state->service_name, local_text));
  }
  log::info(kLogTarget, "{} listening on {}", state->service_name, local_text);
  if (on_listening) on_listening(local);

  auto serving = std::make_shared<Serving>();
  const bool one_thread_contexts = dynamic_cast<runtime::WorkerThreads*>(rt.get()) != nullptr;
  auto stop_accepting = runtime::AsyncEvent::make();
  // Waits for the shutdown, then stops the accept loop and closes the idle connections.
  rt->spawn_background(
      tn::kAwaitGracefulShutdown,
      [serving, stop_accepting, shutdown = std::move(shutdown)]() mutable -> runtime::Future<void> {
        co_await std::move(shutdown);
        log::trace(kLogTarget, "received graceful shutdown signal. Telling tasks to shutdown");
        std::vector<std::function<void()>> closers;
        {
          std::lock_guard lock(serving->mu);
          serving->shutting_down = true;
          for (auto& [id, close] : serving->idle_closers) closers.push_back(close);
          serving->idle_closers.clear();
        }
        for (auto& close : closers) close();
        stop_accepting->set();
      });

  for (;;) {
    // Connections spread over the worker threads: each is served on the thread it lands on,
    // from its first byte to its close, its I/O and its strand on that thread's executor.
    tcp::socket socket(runtime::next_executor(*rt));
    tcp::endpoint peer;
    auto accept_op = [&]() -> runtime::Future<void> {
      auto [ec] = co_await acceptor.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    };
    size_t winner;
    boost::system::error_code accept_ec;
    try {
      auto accept_future = accept_op();
      auto stop_future = stop_accepting->wait();
      winner = co_await runtime::first_of(std::move(stop_future), std::move(accept_future));
    } catch (const boost::system::system_error& e) {
      winner = 1;
      accept_ec = e.code();
    }
    if (winner == 0) {
      log::trace(kLogTarget, "signal received, not accepting new connections");
      break;
    }
    if (accept_ec) {
      if (!is_connection_error(accept_ec)) {
        log::error(kLogTarget, "accept error: {}", accept_ec.message());
        co_await rt->wait(std::chrono::seconds(1));
      }
      continue;
    }
    log::trace(kLogTarget, "connection {} accepted", format_endpoint(peer));
    {
      std::lock_guard lock(serving->mu);
      ++serving->open;
    }
    auto conn_ex = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket), state->header_read_timeout,
                                             one_thread_contexts);
    auto task = serve_connection(router, serving, std::move(conn), peer);
    {
      // The connection task carries an error-reporting hub of its own (a copy of the current
      // one): every step of the task makes its hub current, and the process-wide hub's reference
      // count would otherwise be touched by every worker on every step.
      std::optional<sentry::HubGuard> own_hub;
      if (auto hub = sentry::current_hub()) own_hub.emplace(hub->fork());
      runtime::detach(runtime::spawn_named(conn_ex, tn::kHttpServeConn, std::move(task)));
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  bool wait = false;
  {
    std::lock_guard lock(serving->mu);
    log::trace(kLogTarget, "waiting for {} task(s) to finish", serving->open);
    wait = serving->open > 0;
  }
  if (wait) co_await serving->all_closed->wait();
  // The access-log lines of the last requests are written before the service counts as ended.
  flush_access_log();
}

}  // namespace quorva::common::http
