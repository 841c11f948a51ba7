#pragma once
// The process shell of `quorva-backend`: the entry routine (a key printed, or the server run on
// the executor), the server's top-level task and the serving lifecycle that ties shutdown
// together.
//
// Shutdown. Ctrl-C logs "Received Ctrl-C signal!", sends the shutdown broadcast (both listeners
// and the application state hold receivers), then the drain logs "Shutdown initiated, draining
// existing requests...", waits for both listeners to finish their open requests, logs "Shutting
// down application...", awaits the application's shutdown and logs "Server successfully shut
// down."; the server task then logs "Done". There is no cool-down after Ctrl-C: a second Ctrl-C
// during the drain logs "Forcibly shutting down!" and stops at once. A fatal error signalled by a
// worker logs "Received a fatal error. Shutting down immediately" and sets a zero cool-down, so
// the server stops ("Cool down expired. Shutting down") without waiting for open requests or for
// the application.
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "common/runtime/sync.h"
#include "local_backend/config.h"
#include "local_backend/shutdown_broadcast.h"

namespace quorva::local_backend {

inline constexpr std::string_view kLogTarget = "local_backend";

// Where interrupt signals (Ctrl-C) come from.
class InterruptSource {
 public:
  virtual ~InterruptSource() = default;
  // Completes at the next interrupt; throws when waiting for it failed.
  virtual runtime::Future<void> next() = 0;
};

// SIGINT on the given executor. Installing the handler takes SIGINT away from its default action
// for the life of the source.
std::unique_ptr<InterruptSource> ctrl_c_source(runtime::asio::any_io_executor executor);

// What the serving lifecycle runs, built by `run_server_inner` from the listeners and the
// application.
struct ServingSession {
  // Both listeners joined: completes after each has stopped accepting (on the shutdown broadcast)
  // and finished its open requests; throws the first error of either (a bind failure, say).
  std::function<runtime::Future<void>()> serve;
  // The application's shutdown (run once, after the listeners are done).
  std::function<runtime::Future<void>()> shutdown_application;
  ShutdownBroadcast broadcast;
  // The receiving end of the fatal-error signal.
  std::optional<runtime::OneShotReceiver<errors::Error>> fatal_errors;
};

// The main port: `router` inside the HTTP service "backend" (the server version, at most 128
// requests at once, HTTP_SERVER_TIMEOUT_SECONDS per request, "/http/" routes folded into one
// metric label) on (`interface`, `port`), until the broadcast. `on_listening` learns the bound
// address. The returned function starts serving when called (once).
std::function<runtime::Future<void>()> main_listener(
    runtime::RuntimePtr rt, const LocalConfig& config, common::http::Router router,
    ShutdownBroadcast broadcast,
    std::function<void(boost::asio::ip::tcp::endpoint)> on_listening = nullptr);

// Serves until a serve error, a fatal error or Ctrl-C, then drains as described above. Returns
// normally after a stop (also a forced or cooled-down one); throws a serve, drain or signal
// error.
runtime::Future<void> serve_until_stopped(runtime::RuntimePtr rt, ServingSession session,
                                          std::shared_ptr<InterruptSource> interrupts);

// The server task: `run_server_inner`, its error reported once (`report_error_sync`) and
// rethrown, or "Done" logged.
runtime::Future<void> run_server(runtime::RuntimePtr rt, LocalConfig config);
// Connects persistence, assembles the application, serves both ports and stops as above.
runtime::Future<void> run_server_inner(runtime::RuntimePtr rt, LocalConfig config);

// `keygen admin-key`: the key for the instance, or the secret's / broker's error (reported).
std::string issue_admin_key(const AdminKeyArgs& args);

// The process entry: parses the command line and either prints an admin key or runs the server.
// The exit status: 0 after a stop, 1 when the server or the key path ends with an error (printed
// to standard error), 2 on a usage error.
int backend_main(int argc, char** argv);

}  // namespace quorva::local_backend
