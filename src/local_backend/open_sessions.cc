#include "local_backend/open_sessions.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::local_backend {

OpenSessions::OpenSessions() : none_open_(runtime::AsyncEvent::make()) { none_open_->set(); }

std::shared_ptr<void> OpenSessions::enter() {
  {
    std::lock_guard lock(mu_);
    if (open_++ == 0) none_open_ = runtime::AsyncEvent::make();
  }
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->leave(); });
}

void OpenSessions::leave() {
  std::shared_ptr<runtime::AsyncEvent> none;
  {
    std::lock_guard lock(mu_);
    if (--open_ == 0) none = none_open_;
  }
  if (none) none->set();
}

size_t OpenSessions::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

runtime::Future<void> OpenSessions::all_closed() {
  while (true) {
    std::shared_ptr<runtime::AsyncEvent> none;
    {
      std::lock_guard lock(mu_);
      if (open_ == 0) co_return;
      none = none_open_;
    }
    co_await none->wait();
  }
}

}  // namespace quorva::local_backend
