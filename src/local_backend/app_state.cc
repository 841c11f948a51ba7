#include "local_backend/app_state.h"

#include <optional>
#include <utility>

#include "base/error/error.h"

namespace quorva::local_backend {

namespace {

runtime::Future<void> shutdown_state(LocalAppState state) { co_await state.application.shutdown(); }

}  // namespace

runtime::Future<void> LocalAppState::shutdown() const { return shutdown_state(*this); }

runtime::Future<LocalAppState> make_app(runtime::RuntimePtr rt, LocalConfig config,
                                        common::persistence::PersistencePtr persistence,
                                        ShutdownBroadcast shutdown_rx,
                                        runtime::ShutdownSignal fatal_error_signal) {
  (void)rt;
  (void)config;
  (void)persistence;
  (void)shutdown_rx;
  (void)fatal_error_signal;
  std::optional<LocalAppState> state;
  if (!state) throw errors::Error("make_app is not built yet");
  co_return std::move(*state);
}

}  // namespace quorva::local_backend
