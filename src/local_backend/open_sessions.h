#pragma once
// The sync sessions still open. The server's stop tells them to close (the shutdown broadcast)
// and waits for them here before it shuts the application down: a session left running would
// call into a stopped application and keep it, and its isolates, alive past the end.
#include <cstddef>
#include <memory>
#include <mutex>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::local_backend {

class OpenSessions : public std::enable_shared_from_this<OpenSessions> {
 public:
  static std::shared_ptr<OpenSessions> make() {
    return std::shared_ptr<OpenSessions>(new OpenSessions());
  }
  // Counts one session for as long as the returned handle lives.
  std::shared_ptr<void> enter();
  size_t open() const;
  // Completes once no session is open (at once when none is). Cancellable.
  runtime::Future<void> all_closed();

 private:
  OpenSessions();
  void leave();

  mutable std::mutex mu_;
  size_t open_ = 0;
  // Set while none is open; replaced by an unset one when the first opens.
  std::shared_ptr<runtime::AsyncEvent> none_open_;
};

}  // namespace quorva::local_backend
