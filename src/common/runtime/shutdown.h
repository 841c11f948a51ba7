#pragma once
// common::shutdown: how a background component that meets an error it cannot recover from asks
// the whole server to shut down. Start-up code makes one signal over a one-shot channel, hands
// copies to the components and shuts the server down when an error arrives on the receiving end.
// Only the first error reaches the server; every error is logged and reported.
#include <memory>
#include <mutex>
#include <optional>

#include "base/error/error.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

class ShutdownSignal {
 public:
  // A signal whose first error goes to `sender`.
  explicit ShutdownSignal(OneShotSender<errors::Error> sender);
  // The empty signal: signalling it ends the process at once ("Shutting down due to fatal
  // error: {}"). For tools and tests that run components without a server around them.
  static ShutdownSignal empty() { return ShutdownSignal(); }

  // Logs and reports `error`; the first call of any copy sends it to the server, later ones drop
  // it. Never fails, also when the server has stopped listening. Any thread or task.
  void signal(errors::Error error) const;

 private:
  ShutdownSignal() = default;
  struct Slot {
    std::mutex mu;
    std::optional<OneShotSender<errors::Error>> sender;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace quorva::runtime
