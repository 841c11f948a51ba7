#pragma once
// The application assembly: `make_app` turns the parsed configuration and the opened persistence
// into one running deployment, and `LocalAppState` is what the main-port routes that act on the
// whole application receive with every request.
//
// `make_app` builds every long-lived component in a fixed order (key broker, searcher, the
// deleted-tablet channel, usage logger, virtual system mapping, index cache, retention rate
// limiter), loads the database, creates the application system tables (committed as
// "init_app_system_tables"), settles where blobs are stored (committed as "init_storage"), builds
// the file storage, Node actions, the outbound clients and the function runner, then the
// `Application` with its background workers, and finally starts the beacon task unless it is
// switched off. Nothing is served while it runs; any error aborts the start. A restart repeats
// every step: the two initialisation transactions change nothing when the tables, their rows and
// the storage tag are already in place.
#include <string>

#include "application/application.h"
#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "common/runtime/shutdown.h"
#include "database/database.h"
#include "local_backend/config.h"
#include "local_backend/open_sessions.h"
#include "local_backend/shutdown_broadcast.h"

namespace quorva::local_backend {

// How long the server's stop waits for open sync sessions to close before it shuts the
// application down regardless: a session gets its closing limits twice (the client's answer to
// the close frame, then the closing steps) and some slack.
inline constexpr runtime::Duration kSyncSessionsClosing = std::chrono::seconds(15);

// Cloned into every request: a field-by-field copy; the application's copies share everything.
struct LocalAppState {
  application::Application application;
  // The public API origin URL (`LocalConfig::quorva_origin_url`).
  std::string origin;
  // The HTTP-actions origin URL (`LocalConfig::quorva_site_url`).
  std::string site_origin;
  std::string instance_name;
  // Fires once the server begins to shut down.
  ShutdownBroadcast shutdown_rx;
  // The sync sessions of the main port (which close once `shutdown_rx` fires).
  std::shared_ptr<OpenSessions> sync_sessions = OpenSessions::make();

  // Waits for the sync sessions to close (at most kSyncSessionsClosing), then awaits the
  // application's shutdown and returns its result. Works on a copy of the state, so the caller
  // may release its own at once. Called once by the server, after both listeners have drained.
  runtime::Future<void> shutdown() const;
};

// Assembles the deployment (see above). `fatal_error_signal` goes to the database load and to the
// application's workers; `shutdown_rx` becomes the state's receiver.
runtime::Future<LocalAppState> make_app(runtime::RuntimePtr rt, LocalConfig config,
                                        common::persistence::PersistencePtr persistence,
                                        ShutdownBroadcast shutdown_rx,
                                        runtime::ShutdownSignal fatal_error_signal);

}  // namespace quorva::local_backend
