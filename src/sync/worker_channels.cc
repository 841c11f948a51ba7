#include "sync/worker_channels.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::sync {
namespace {

bool is_transition(const sync_types::ServerMessage& m) {
  return std::holds_alternative<sync_types::Transition>(m.kind);
}

uint64_t queued_bytes(const sync_types::ServerMessage& m) {
  return m.heap_size() + sizeof(QueuedMessage);
}

}  // namespace

std::pair<SingleFlightSender, SingleFlightReceiver> measurable_unbounded_channel() {
  auto counters = std::make_shared<worker_channels_detail::Counters>();
  auto [wake_tx, wake_rx] = runtime::bounded_channel<std::monostate>(1);
  auto [tx, rx] = runtime::unbounded_channel<QueuedMessage>();
  return {SingleFlightSender(std::move(tx), counters, std::move(wake_rx)),
          SingleFlightReceiver(std::move(rx), counters, std::move(wake_tx))};
}

std::optional<QueuedMessage> SingleFlightSender::send(QueuedMessage message) {
  uint64_t bytes = 0;
  if (is_transition(message.first)) {
    counters_->transitions.fetch_add(1);
  } else {
    bytes = queued_bytes(message.first);
    if (counters_->response_bytes.load() + bytes > kMaxQueuedResponseBytes) {
      throw errors::Error(errors::ErrorMetadata::client_disconnect(
          "ClientNotReading", "The client is not reading the messages sent to it"));
    }
    counters_->response_bytes.fetch_add(bytes);
  }
  if (queue_.try_send(message) != runtime::TrySendStatus::Sent) {
    if (bytes > 0) counters_->response_bytes.fetch_sub(bytes);
    return message;
  }
  return std::nullopt;
}

uint64_t SingleFlightSender::transition_count() const { return counters_->transitions.load(); }

runtime::Future<void> SingleFlightSender::transition_consumed() { (void)co_await woken_.recv(); }

runtime::Future<bool> SingleFlightSender::next_transition_consumed() {
  std::optional<std::monostate> woken = co_await woken_.recv();
  co_return woken.has_value();
}

runtime::Future<std::optional<QueuedMessage>> SingleFlightReceiver::next() {
  std::optional<QueuedMessage> message = co_await queue_.recv();
  if (message) {
    if (is_transition(message->first)) {
      counters_->transitions.fetch_sub(1);
    } else {
      counters_->response_bytes.fetch_sub(queued_bytes(message->first));
    }
    std::monostate token;
    (void)wake_.try_send(token);
  }
  co_return message;
}

bool is_retriable_sync_worker_error(const errors::Error& error) {
  const errors::ErrorMetadata* md = errors::find_metadata(error);
  if (md == nullptr) return false;
  switch (md->code.kind()) {
    case errors::ErrorCode::Kind::MisdirectedRequest:
    case errors::ErrorCode::Kind::OperationalInternalServerError:
    case errors::ErrorCode::Kind::Overloaded:
    case errors::ErrorCode::Kind::RejectedBeforeExecution:
      return true;
    default:
      return false;
  }
}

}  // namespace quorva::sync
