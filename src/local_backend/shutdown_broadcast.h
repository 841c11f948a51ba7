#pragma once
// The server's shutdown broadcast: one message, sent at most once when the server begins to stop,
// seen by every receiver (the listeners, the site proxy and the application state).
#include <memory>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::local_backend {

// Copies share the channel: each copy is an independent receiver that sees the one message, also
// when it starts waiting after the message was sent.
class ShutdownBroadcast {
 public:
  ShutdownBroadcast() : event_(runtime::AsyncEvent::make()) {}
  // Sends the message; later sends do nothing.
  void send() const { event_->set(); }
  bool sent() const { return event_->is_set(); }
  // Completes once the message has been sent. Cancellable.
  runtime::Future<void> recv() const { co_await event_->wait(); }
  const std::shared_ptr<runtime::AsyncEvent>& event() const { return event_; }

 private:
  std::shared_ptr<runtime::AsyncEvent> event_;
};

}  // namespace quorva::local_backend
