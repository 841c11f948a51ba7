#pragma once
// The outgoing channel of a sync session: every server message from the worker to the session's
// send loop, in order, with the instant the worker queued it.
//
// Two additions let the worker pace itself. A shared count of the Transitions in the queue: the
// worker starts no update round while enough of them wait. And a one-place wake-up in the other
// direction: each message the send loop takes fills the place if it is free, so any number of
// takes wake the worker once.
//
// Transitions are bounded by that pacing; every other message (responses, pings) is bounded by
// the memory it holds: while more than `kMaxQueuedResponseBytes` of them wait, `send` refuses with
// ClientDisconnect "ClientNotReading", which ends the session of a client that never reads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "sync_types/client_messages.h"
#include "sync_types/server_messages.h"

namespace quorva::sync {

inline constexpr uint64_t kMaxQueuedResponseBytes = 64ull << 20;

using QueuedMessage = std::pair<sync_types::ServerMessage, runtime::Instant>;

namespace worker_channels_detail {
struct Counters {
  std::atomic<uint64_t> transitions{0};
  // Heap bytes (plus the message itself) of the queued messages that are not Transitions.
  std::atomic<uint64_t> response_bytes{0};
};
}  // namespace worker_channels_detail

class SingleFlightSender {
 public:
  // Queues the message; never waits. Gives the pair back when the receiving end is gone (a
  // Transition still counts then: the session ends right after). Throws ClientDisconnect
  // "ClientNotReading" when the message would take the waiting responses past their bound.
  std::optional<QueuedMessage> send(QueuedMessage message);
  uint64_t transition_count() const;
  // Completes when the receiver has taken a message since the last completion, and at once on
  // every call once the receiver is gone.
  runtime::Future<void> transition_consumed();
  // The same, answering false (at once, every time) once the receiver is gone.
  runtime::Future<bool> next_transition_consumed();

 private:
  friend std::pair<SingleFlightSender, class SingleFlightReceiver> measurable_unbounded_channel();
  SingleFlightSender(runtime::BoundedSender<QueuedMessage> queue,
                     std::shared_ptr<worker_channels_detail::Counters> counters,
                     runtime::BoundedReceiver<std::monostate> woken)
      : queue_(std::move(queue)), counters_(std::move(counters)), woken_(std::move(woken)) {}
  runtime::BoundedSender<QueuedMessage> queue_;
  std::shared_ptr<worker_channels_detail::Counters> counters_;
  runtime::BoundedReceiver<std::monostate> woken_;
};

class SingleFlightReceiver {
 public:
  // The next message, or none once the sender is gone and the queue is drained.
  runtime::Future<std::optional<QueuedMessage>> next();

 private:
  friend std::pair<SingleFlightSender, SingleFlightReceiver> measurable_unbounded_channel();
  SingleFlightReceiver(runtime::BoundedReceiver<QueuedMessage> queue,
                       std::shared_ptr<worker_channels_detail::Counters> counters,
                       runtime::BoundedSender<std::monostate> wake)
      : queue_(std::move(queue)), counters_(std::move(counters)), wake_(std::move(wake)) {}
  runtime::BoundedReceiver<QueuedMessage> queue_;
  std::shared_ptr<worker_channels_detail::Counters> counters_;
  runtime::BoundedSender<std::monostate> wake_;
};

std::pair<SingleFlightSender, SingleFlightReceiver> measurable_unbounded_channel();

// The incoming channel of a sync session: the client messages the receive loop has read, in order,
// each with the instant its frame arrived. It is bounded by the text the queued messages came in:
// while the queued frames hold more than the bound, `send` waits, so a client that writes faster
// than its worker handles is slowed down to the worker's pace instead of growing the queue. A
// message always gets in when the queue is empty, however large its frame.
inline constexpr uint64_t kMaxQueuedClientMessageBytes = 64ull << 20;

using ReceivedClientMessage = std::pair<sync_types::ClientMessage, runtime::Instant>;

namespace worker_channels_detail {
struct ClientMessageQueue;
}

class ClientMessageSender {
 public:
  ClientMessageSender(ClientMessageSender&&) noexcept = default;
  ClientMessageSender& operator=(ClientMessageSender&&) noexcept;
  ~ClientMessageSender();
  // Queues the message, read from a frame of `text_bytes` bytes, waiting while the queue is full.
  // Gives the pair back when the receiver is gone. Cancellable (nothing is queued then).
  runtime::Future<std::optional<ReceivedClientMessage>> send(ReceivedClientMessage message,
                                                             uint64_t text_bytes);
  // Ends the stream: the receiver takes what was queued, then the end.
  void close();

 private:
  friend std::pair<ClientMessageSender, class ClientMessageReceiver> client_message_channel(
      uint64_t max_queued_bytes);
  explicit ClientMessageSender(std::shared_ptr<worker_channels_detail::ClientMessageQueue> q)
      : q_(std::move(q)) {}
  std::shared_ptr<worker_channels_detail::ClientMessageQueue> q_;
};

class ClientMessageReceiver {
 public:
  ClientMessageReceiver(ClientMessageReceiver&&) noexcept = default;
  ClientMessageReceiver& operator=(ClientMessageReceiver&&) noexcept;
  ~ClientMessageReceiver();
  // The next message, or none once the sender is gone and the queue is drained. Cancellable.
  runtime::Future<std::optional<ReceivedClientMessage>> next();
  // The next message if one is queued.
  std::optional<ReceivedClientMessage> try_next();
  // Bytes of frame text now queued.
  uint64_t queued_bytes() const;

 private:
  friend std::pair<ClientMessageSender, ClientMessageReceiver> client_message_channel(
      uint64_t max_queued_bytes);
  explicit ClientMessageReceiver(std::shared_ptr<worker_channels_detail::ClientMessageQueue> q)
      : q_(std::move(q)) {}
  std::shared_ptr<worker_channels_detail::ClientMessageQueue> q_;
};

std::pair<ClientMessageSender, ClientMessageReceiver> client_message_channel(
    uint64_t max_queued_bytes = kMaxQueuedClientMessageBytes);

// The query failures the worker retries: MisdirectedRequest, OperationalInternalServerError,
// Overloaded and RejectedBeforeExecution; never an error without metadata.
bool is_retriable_sync_worker_error(const errors::Error& error);

}  // namespace quorva::sync
