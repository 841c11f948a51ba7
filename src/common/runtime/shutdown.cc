#include "common/runtime/shutdown.h"

#include "base/error/panic.h"
#include "common/errors/report.h"

namespace quorva::runtime {

ShutdownSignal::ShutdownSignal(OneShotSender<errors::Error> sender) : slot_(std::make_shared<Slot>()) {
  slot_->sender.emplace(std::move(sender));
}

void ShutdownSignal::signal(errors::Error error) const {
  // Logged and reported outside the slot's lock, every time.
  errors::log_error(error);
  errors::report_to_error_tracker(error);
  if (!slot_) QUORVA_PANIC("Shutting down due to fatal error: " + error.display());
  std::optional<OneShotSender<errors::Error>> sender;
  {
    std::lock_guard lock(slot_->mu);
    sender.swap(slot_->sender);
  }
  // A receiver that is gone, or an earlier signal that took the sender, drops the error.
  if (sender) sender->send(std::move(error));
}

}  // namespace quorva::runtime
