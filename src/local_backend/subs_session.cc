#include "local_backend/subs.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/json/json.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/http/client_version.h"
#include "common/http/extract/extract.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/runtime/worker_threads.h"
#include "common/version/version_knobs.h"
#include "errors/error_chain.h"
#include "local_backend/subs_metrics.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "sync_types/transition_chunks.h"

namespace quorva::local_backend {
namespace {

namespace asio = boost::asio;
using common::http::Message;
using common::http::WebSocket;
using errors::ErrorMetadata;

constexpr std::string_view kLogTarget = "local_backend::subs";

errors::Error client_disconnected() {
  return errors::into_error(
      ErrorMetadata::client_disconnect("ClientDisconnected", "Client disconnected"));
}

// The state the three parts of one session share.
struct Session {
  runtime::RuntimePtr rt;
  std::shared_ptr<WebSocket> socket;
  SyncSessionLimits limits;
  bool supports_transition_chunks = false;
  std::string partition;
  // Set once reading found the connection gone: the closing steps' failures then only say so.
  std::atomic<bool> connection_gone{false};

  std::mutex received_mu;
  runtime::Instant last_received;
  std::mutex ping_mu;
  runtime::Instant last_ping_sent;

  void touch_received() {
    std::lock_guard lock(received_mu);
    last_received = rt->monotonic_now();
  }
  void pong_received() {
    std::lock_guard lock(ping_mu);
    quorva::metrics::log_counter(*subs_metrics::BACKEND_PONG_TOTAL, 1);
    quorva::metrics::log_distribution(
        *subs_metrics::BACKEND_PING_PONG_SECONDS,
        std::chrono::duration<double>(rt->monotonic_now() - last_ping_sent).count());
  }
  runtime::Duration silent_for() {
    std::lock_guard lock(received_mu);
    return rt->monotonic_now() - last_received;
  }

  // Queues one frame and waits until it is written; a write that makes no progress for
  // `limits.write_stall` fails with ClientNotReading "ClientNotReading". The stall is watched by an
  // alarm that cuts the connection, which fails the flush: a timer raced against every write
  // would cost each Transition the exception of the timer's cancellation.
  runtime::Future<void> write(Message frame) {
    socket->send(std::move(frame));
    auto stalled = std::make_shared<bool>(false);
    std::unique_ptr<runtime::Alarm> watchdog =
        runtime::make_alarm(*rt, co_await asio::this_coro::executor);
    watchdog->arm(limits.write_stall, [stalled, socket = socket] {
      *stalled = true;
      socket->abort();
    });
    std::optional<errors::Error> failure;
    try {
      co_await socket->flush();
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    watchdog->cancel();
    if (*stalled) {
      const errors::Error timeout =
          runtime::TimeoutError("websocket write", limits.write_stall).to_error();
      throw errors::into_error_with_context(
          ErrorMetadata::client_disconnect("ClientNotReading",
                                           "Client stopped reading from the WebSocket"),
          timeout.display());
    }
    if (failure) throw std::move(*failure);
  }
};

std::string_view client_message_kind(const sync_types::ClientMessage& m) {
  static constexpr std::string_view kNames[] = {"Connect", "ModifyQuerySet", "Mutation",
                                                "Action",  "Authenticate",   "Event"};
  return kNames[m.kind.index()];
}

// ---- the receive loop

runtime::Future<void> receive_loop(std::shared_ptr<Session> s, sync::ClientMessageSender tx) {
  while (true) {
    std::optional<Message> frame;
    try {
      frame = co_await s->socket->next();
    } catch (errors::Error& e) {
      if (!common::http::is_connection_closed_error(e)) throw;
      s->connection_gone = true;
      quorva::metrics::log_counter(*subs_metrics::WEBSOCKET_CONNECTION_RESET_TOTAL, 1);
      e.context(ErrorMetadata::client_disconnect("ClientDisconnected", "Client disconnected"));
      throw;
    }
    if (!frame) co_return;
    s->touch_received();
    switch (frame->kind) {
      case Message::Kind::Text: {
        std::optional<sync_types::ClientMessage> message;
        try {
          json::Value v = json::parse(frame->data);
          message.emplace(sync_types::ClientMessage::try_from(std::move(v)));
        } catch (const errors::Error& e) {
          throw errors::into_error(ErrorMetadata::bad_request(
              "WSMessageInvalidJson",
              fmt::format("Received Invalid JSON on websocket: {}", e.display())));
        }
        subs_metrics::log_websocket_client_message_bytes(
            frame->data.size(), std::string(client_message_kind(*message)));
        quorva::metrics::log_counter(*subs_metrics::BACKEND_WS_IN_TOTAL, 1);
        sync::ReceivedClientMessage item{std::move(*message), s->rt->monotonic_now()};
        // The worker has stopped: nothing more to read for.
        std::optional<sync::ReceivedClientMessage> refused =
            co_await tx.send(std::move(item), frame->data.size());
        if (refused) co_return;
        break;
      }
      case Message::Kind::Binary:
        throw errors::Error(fmt::format("Unexpected message type: {}", frame->debug_string()));
      case Message::Kind::Ping:
        break;
      case Message::Kind::Pong:
        s->pong_received();
        break;
      case Message::Kind::Close:
        co_return;
    }
  }
}

// ---- the send loop

// The heartbeat of the send loop: a Ping every `limits.heartbeat` (the first at once), and the
// silence check before each.
runtime::Future<void> heartbeat(std::shared_ptr<Session> s) {
  while (true) {
    if (s->silent_for() > s->limits.silence) {
      subs_metrics::log_websocket_client_timeout();
      throw client_disconnected().context("Websocket ping/pong timeout");
    }
    {
      std::lock_guard lock(s->ping_mu);
      s->last_ping_sent = s->rt->monotonic_now();
    }
    quorva::metrics::log_counter(*subs_metrics::BACKEND_PING_TOTAL, 1);
    try {
      co_await s->write(Message::ping(""));
    } catch (errors::Error& e) {
      if (errors::is_client_disconnect(e)) throw;
      // Writing failed: the read side or the worker ends the session.
      co_return;
    }
    co_await s->rt->wait(s->limits.heartbeat);
  }
}

runtime::Future<void> send_messages(std::shared_ptr<Session> s, sync::SingleFlightReceiver rx) {
  while (true) {
    std::optional<sync::QueuedMessage> item = co_await rx.next();
    if (!item) co_return;
    auto& [message, queued_at] = *item;
    if (auto* t = std::get_if<sync_types::Transition>(&message.kind)) {
      t->server_ts = sync_types::Timestamp::from_system_time(s->rt->system_time());
    }
    std::vector<sync_types::ServerMessage> pieces =
        sync_types::maybe_split_transition(std::move(message), s->supports_transition_chunks);
    for (sync_types::ServerMessage& piece : pieces) {
      subs_metrics::log_websocket_message_out(piece.type_name(),
                                              s->rt->monotonic_now() - queued_at);
      std::string text = sync_types::to_json_text(piece);
      try {
        co_await s->write(Message::text(std::move(text)));
      } catch (errors::Error& e) {
        if (errors::is_client_disconnect(e)) throw;
        co_return;
      }
    }
  }
}

// The send loop: the worker's messages with the heartbeat beside them. A heartbeat that could
// not write ends the loop (without error); the end of the messages stops the heartbeat.
runtime::Future<void> send_loop(std::shared_ptr<Session> s, sync::SingleFlightReceiver rx) {
  runtime::Future<void> messages = send_messages(s, std::move(rx));
  runtime::Future<void> beats = heartbeat(s);
  co_await runtime::first_of(std::move(messages), std::move(beats));
}

// ---- running the parts together

// The outcome of the parts of a session: each part reports its end here.
struct Parts {
  std::mutex mu;
  size_t running = 0;
  std::optional<errors::Error> error;
  std::shared_ptr<runtime::AsyncEvent> changed = runtime::AsyncEvent::make();
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;

  void ended(std::exception_ptr e) {
    std::shared_ptr<runtime::AsyncEvent> ev;
    {
      std::lock_guard lock(mu);
      --running;
      if (e && !error) {
        try {
          std::rethrow_exception(e);
        } catch (const errors::Error& err) {
          error.emplace(err);
        } catch (const boost::system::system_error& err) {
          // Cancelled parts end with operation_aborted; only the first error counts.
          error.emplace(errors::Error(err.what()));
        } catch (const std::exception& err) {
          error.emplace(errors::Error(err.what()));
        }
      }
      ev = std::move(changed);
      changed = runtime::AsyncEvent::make();
    }
    ev->set();
  }
};

// Starts `part` on the session's strand; its end (or failure) is reported to `parts`. A part
// that is not `cancellable` is left running when the session ends early: the receive loop, whose
// pending read must not be cut (a cancelled read leaves the codec unable to send the close
// frame); it ends with the connection.
void start_part(const asio::any_io_executor& strand, const std::shared_ptr<Parts>& parts,
                runtime::Future<void> part, bool cancellable) {
  {
    std::lock_guard lock(parts->mu);
    ++parts->running;
  }
  auto done = [parts](std::exception_ptr e) { parts->ended(e); };
  if (!cancellable) {
    asio::co_spawn(strand, std::move(part), std::move(done));
    return;
  }
  parts->signals.push_back(std::make_unique<asio::cancellation_signal>());
  asio::co_spawn(strand, std::move(part),
                 asio::bind_cancellation_slot(parts->signals.back()->slot(), std::move(done)));
}

// Waits until every part has ended, or one failed; the ones still running are cancelled then
// and left to wind down on their own. The first error, if any.
runtime::Future<std::optional<errors::Error>> await_parts(std::shared_ptr<Parts> parts) {
  while (true) {
    std::shared_ptr<runtime::AsyncEvent> ev;
    {
      std::lock_guard lock(parts->mu);
      if (parts->error || parts->running == 0) break;
      ev = parts->changed;
    }
    co_await ev->wait();
  }
  std::optional<errors::Error> error;
  {
    std::lock_guard lock(parts->mu);
    error = parts->error;
  }
  // On the strand that started them: cancellation signals are not thread-safe.
  for (auto& signal : parts->signals) signal->emit(asio::cancellation_type::terminal);
  co_return error;
}

// ---- closing

runtime::Future<void> report_after_yield(errors::Error e, std::shared_ptr<sentry::Hub> hub) {
  errors::log_error(e);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  sentry::HubGuard guard(hub);
  errors::report_to_error_tracker(e);
}

// A failed send of the last message or the close frame: a closed connection is only counted.
runtime::Future<void> closing_send_failed(Session& s, errors::Error e,
                                          std::shared_ptr<sentry::Hub> hub, std::string_view what) {
  if (s.connection_gone || common::http::is_connection_closed_error(e)) {
    subs_metrics::log_websocket_closed_error_not_reported(s.partition);
    co_return;
  }
  errors::Error failure =
      what.empty() ? std::move(e) : errors::Error(fmt::format("{}: {}", what, e.display()));
  co_await report_after_yield(std::move(failure), std::move(hub));
}

std::optional<sync_types::ServerMessage> last_message(
    const errors::Error& error, const std::optional<sync_types::IdentityVersion>& identity) {
  const ErrorMetadata* md = errors::find_metadata(error);
  if (md == nullptr) return std::nullopt;
  const bool auth_update = md->code.is(errors::ErrorCode::Kind::AuthUpdateFailed);
  if (auth_update || md->code.is(errors::ErrorCode::Kind::Unauthenticated)) {
    return sync_types::ServerMessage(
        sync_types::AuthError{std::string(md->msg.str()), identity, auth_update});
  }
  if (errors::is_deterministic_user_error(error)) {
    return sync_types::ServerMessage(sync_types::FatalError{std::string(md->msg.str())});
  }
  return std::nullopt;
}

// Steps 2 to 5 of closing for a session that ended with `error`.
runtime::Future<void> close_for_error(std::shared_ptr<Session> s, errors::Error error,
                                      std::optional<sync_types::IdentityVersion> identity,
                                      std::shared_ptr<sentry::Hub> hub) {
  if (std::optional<sync_types::ServerMessage> m = last_message(error, identity)) {
    std::optional<errors::Error> failed;
    try {
      co_await s->write(Message::text(sync_types::to_json_text(*m)));
    } catch (const errors::Error& e) {
      failed.emplace(e);
    }
    if (failed) co_await closing_send_failed(*s, std::move(*failed), hub, "");
  }
  {
    sentry::HubGuard guard(hub);
    errors::report_error_sync(error);
  }
  if (std::optional<quorva::metrics::MetricLabel> label =
          errors::metric_server_error_label(error)) {
    subs_metrics::log_websocket_server_error(std::move(*label), s->partition);
  }
  std::optional<common::http::CloseFrame> frame;
  if (std::optional<errors::CloseFrame> f = errors::close_frame(error)) {
    frame = common::http::CloseFrame{f->code, f->reason};
  }
  std::optional<errors::Error> failed;
  try {
    co_await s->write(Message::close_with(std::move(frame)));
  } catch (const errors::Error& e) {
    failed.emplace(e);
  }
  if (failed) {
    co_await closing_send_failed(*s, std::move(*failed), hub,
                                 "Failed to gracefully close WebSocket");
  }
}

runtime::Future<void> closing_steps(std::shared_ptr<Session> s, std::optional<errors::Error> error,
                                    std::optional<sync_types::IdentityVersion> identity,
                                    std::shared_ptr<sentry::Hub> hub) {
  if (error) co_await close_for_error(s, std::move(*error), identity, hub);
  std::optional<errors::Error> failed;
  try {
    co_await s->socket->flush();
  } catch (const errors::Error& e) {
    if (!s->connection_gone && !common::http::is_connection_closed_error(e)) {
      failed.emplace(fmt::format("Failed to flush WebSocket: {}", e.display()));
    }
  }
  if (failed) co_await report_after_yield(std::move(*failed), hub);
}

// The open-socket gauge of a session: raised once, lowered exactly once, also when the session's
// coroutine is destroyed before its end.
class OpenSocketGauge {
 public:
  explicit OpenSocketGauge(std::string partition) : partition_(std::move(partition)) {
    subs_metrics::log_sync_protocol_websockets_total(partition_, 1);
  }
  ~OpenSocketGauge() { subs_metrics::log_sync_protocol_websockets_total(partition_, -1); }
  OpenSocketGauge(const OpenSocketGauge&) = delete;
  OpenSocketGauge& operator=(const OpenSocketGauge&) = delete;

 private:
  std::string partition_;
};

runtime::Future<void> worker_part(SyncWorkerPart worker, SyncWorkerPartInputs inputs,
                                  std::variant<uint64_t, errors::Error> partition_id) {
  if (auto* e = std::get_if<errors::Error>(&partition_id)) throw *e;
  inputs.partition_id = std::get<uint64_t>(partition_id);
  co_await worker(std::move(inputs));
}

// Beside the parts, not one of them (the session ends without it): once the server begins to
// stop, the client is told it is going away; its answering close ends the receive loop, and the
// rest of the session winds down from there. A client that does not answer loses the connection.
runtime::Future<void> close_when_stopping(std::shared_ptr<Session> s,
                                          std::shared_ptr<runtime::AsyncEvent> stopping) {
  co_await stopping->wait();
  // Queued, not awaited: the close's write ends only with the peer's answer.
  std::optional<errors::Error> failed;
  try {
    s->socket->send(Message::close_with(common::http::CloseFrame{1001, "Server shutting down"}));
  } catch (const errors::Error& e) {
    // The connection is gone or closing already: the receive loop sees that.
    failed.emplace(e);
  }
  if (!failed) co_await s->rt->wait(s->limits.closing);
  s->socket->abort();
}

runtime::Future<void> session_body(runtime::RuntimePtr rt, std::shared_ptr<WebSocket> socket,
                                   std::variant<uint64_t, errors::Error> partition_id,
                                   bool supports_transition_chunks,
                                   std::shared_ptr<sentry::Hub> report_hub, SyncWorkerPart worker,
                                   SyncSessionLimits limits,
                                   std::shared_ptr<runtime::AsyncEvent> stopping) {
  auto s = std::make_shared<Session>();
  s->rt = rt;
  s->socket = socket;
  s->limits = limits;
  s->supports_transition_chunks = supports_transition_chunks;
  s->partition = std::holds_alternative<uint64_t>(partition_id)
                     ? std::to_string(std::get<uint64_t>(partition_id))
                     : std::string("unknown");
  OpenSocketGauge gauge(s->partition);
  s->last_received = rt->monotonic_now();
  s->last_ping_sent = s->last_received;

  auto [client_tx, client_rx] = sync::client_message_channel();
  auto [outgoing_tx, outgoing_rx] = sync::measurable_unbounded_channel();
  auto identity = std::make_shared<std::optional<sync_types::IdentityVersion>>();
  SyncWorkerPartInputs inputs{std::move(client_rx), std::move(outgoing_tx), 0, identity};

  // Pings and pongs count as they arrive, not when the next data message comes.
  socket->observe_control_frames([weak = std::weak_ptr<Session>(s)](const Message& frame) {
    std::shared_ptr<Session> session = weak.lock();
    if (!session) return;
    session->touch_received();
    if (frame.kind == Message::Kind::Pong) session->pong_received();
  });

  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto parts = std::make_shared<Parts>();
  start_part(strand, parts, receive_loop(s, std::move(client_tx)), /*cancellable=*/false);
  start_part(strand, parts, send_loop(s, std::move(outgoing_rx)), true);
  start_part(strand, parts, worker_part(std::move(worker), std::move(inputs), partition_id), true);
  // The signal lives as long as the watch's completion, which holds it.
  auto stop_watch = std::make_shared<asio::cancellation_signal>();
  if (stopping) {
    asio::co_spawn(
        strand, close_when_stopping(s, std::move(stopping)),
        asio::bind_cancellation_slot(stop_watch->slot(), [stop_watch](std::exception_ptr) {}));
  }
  std::optional<errors::Error> error = co_await await_parts(parts);
  // On the strand, like the parts' signals.
  stop_watch->emit(asio::cancellation_type::terminal);

  std::optional<sync_types::IdentityVersion> identity_version = *identity;
  runtime::Future<void> closing = closing_steps(s, std::move(error), identity_version, report_hub);
  try {
    co_await runtime::with_timeout(*rt, "websocket closing", limits.closing, std::move(closing));
  } catch (const errors::Error& e) {
    log::warn(kLogTarget, "Sync socket closing cut short: {}", e.display());
  }
  subs_metrics::log_websocket_closed(s->partition);
  // Whatever the peer does now, the connection goes.
  socket->abort();
}

}  // namespace

runtime::Future<void> run_sync_session(runtime::RuntimePtr rt, std::shared_ptr<WebSocket> socket,
                                       std::variant<uint64_t, errors::Error> partition_id,
                                       bool supports_transition_chunks,
                                       std::shared_ptr<sentry::Hub> report_hub,
                                       SyncWorkerPart worker, SyncSessionLimits limits,
                                       std::shared_ptr<runtime::AsyncEvent> stopping) {
  // One task, on a strand of its own, whose parts run on that strand.
  runtime::JoinHandle<void> task = runtime::executor_spawn(
      rt->executor(), runtime::task_names::kSyncSocket,
      session_body(rt, std::move(socket), std::move(partition_id), supports_transition_chunks,
                   std::move(report_hub), std::move(worker), limits, std::move(stopping)));
  co_await task.join();
}

}  // namespace quorva::local_backend
