#include "sync/worker_channels.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>
#include <mutex>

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

namespace quorva::sync {
namespace worker_channels_detail {

struct ClientMessageQueue {
  explicit ClientMessageQueue(uint64_t max) : max_bytes(max) {}
  const uint64_t max_bytes;
  std::mutex mu;
  std::deque<std::pair<ReceivedClientMessage, uint64_t>> items;
  uint64_t bytes = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  runtime::Notify item_or_end;  // an item was queued, or the sender left
  runtime::Notify room;         // an item was taken, or the receiver left
};

}  // namespace worker_channels_detail

std::pair<ClientMessageSender, ClientMessageReceiver> client_message_channel(
    uint64_t max_queued_bytes) {
  auto q = std::make_shared<worker_channels_detail::ClientMessageQueue>(max_queued_bytes);
  return {ClientMessageSender(q), ClientMessageReceiver(q)};
}

ClientMessageSender& ClientMessageSender::operator=(ClientMessageSender&& o) noexcept {
  if (this != &o) {
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}

ClientMessageSender::~ClientMessageSender() { close(); }

void ClientMessageSender::close() {
  auto q = std::move(q_);
  if (!q) return;
  {
    std::lock_guard lock(q->mu);
    q->sender_gone = true;
  }
  q->item_or_end.notify();
}

runtime::Future<std::optional<ReceivedClientMessage>> ClientMessageSender::send(
    ReceivedClientMessage message, uint64_t text_bytes) {
  if (!q_) co_return std::optional<ReceivedClientMessage>(std::move(message));
  std::shared_ptr<worker_channels_detail::ClientMessageQueue> q = q_;
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> room = q->room.event();
    {
      std::lock_guard lock(q->mu);
      if (q->receiver_gone) co_return std::optional<ReceivedClientMessage>(std::move(message));
      if (q->items.empty() || q->bytes + text_bytes <= q->max_bytes) {
        q->items.emplace_back(std::move(message), text_bytes);
        q->bytes += text_bytes;
        break;
      }
    }
    co_await room->wait();
    q->room.consume(room);
  }
  q->item_or_end.notify();
  co_return std::nullopt;
}

ClientMessageReceiver& ClientMessageReceiver::operator=(ClientMessageReceiver&& o) noexcept {
  if (this != &o) {
    if (q_) {
      {
        std::lock_guard lock(q_->mu);
        q_->receiver_gone = true;
      }
      q_->room.notify();
    }
    q_ = std::move(o.q_);
  }
  return *this;
}

ClientMessageReceiver::~ClientMessageReceiver() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    q_->receiver_gone = true;
    q_->items.clear();
    q_->bytes = 0;
  }
  q_->room.notify();
}

std::optional<ReceivedClientMessage> ClientMessageReceiver::try_next() {
  std::optional<ReceivedClientMessage> out;
  {
    std::lock_guard lock(q_->mu);
    if (q_->items.empty()) return std::nullopt;
    out.emplace(std::move(q_->items.front().first));
    q_->bytes -= q_->items.front().second;
    q_->items.pop_front();
  }
  q_->room.notify();
  return out;
}

runtime::Future<std::optional<ReceivedClientMessage>> ClientMessageReceiver::next() {
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> item = q_->item_or_end.event();
    if (std::optional<ReceivedClientMessage> m = try_next()) co_return m;
    {
      std::lock_guard lock(q_->mu);
      if (q_->sender_gone && q_->items.empty()) co_return std::nullopt;
    }
    co_await item->wait();
    q_->item_or_end.consume(item);
  }
}

uint64_t ClientMessageReceiver::queued_bytes() const {
  std::lock_guard lock(q_->mu);
  return q_->bytes;
}

}  // namespace quorva::sync
