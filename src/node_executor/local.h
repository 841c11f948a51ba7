#pragma once
// The local Node executor: the executor program (`local.cjs`, built into the server) running in
// one Node.js child process, reached over HTTP on a Unix domain socket.
//
// No process exists until the first request needs one. The process slot is guarded by an
// asynchronous lock that is held only to look at the slot, to start a process into it, or to
// empty it; requests themselves run without it, overlapping freely on the one process. A
// process is replaced when it cannot be reached, when it announces that it is exiting, or when
// a request timed out before any reply and the process no longer answers its health check (a
// program stuck in a synchronous loop would otherwise never be replaced). The slot is emptied
// only while it still holds the process that failed, so a newer process started meanwhile by
// another request is kept.
//
// The process is killed, and its directory deleted, when it is dropped from the slot or when
// the last reference to the executor goes; the kernel kills it too if the server dies.
//
// The program runs confined (sandbox.h): an allow-list environment, and bubblewrap namespaces
// in which only its own directory is writable. Local files a request names are copied in first
// (staging.h).
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/http/curl/socket_client.h"
#include "common/runtime/async_mutex.h"
#include "common/runtime/runtime.h"
#include "node_executor/child_process.h"
#include "node_executor/executor.h"
#include "node_executor/node_actions.h"
#include "node_executor/sandbox.h"
#include "node_executor/staging.h"

namespace quorva::node_executor {

// The Node.js version looked for first in the per-user nvm layout.
inline constexpr std::string_view kPreferredNodeVersion = "22.22.2";

inline constexpr std::string_view kDeploymentNotConfiguredMessage =
    "Deployment is not configured to deploy \"use node\" actions. Node.js v20, 22, or 24 is not "
    "installed. Install a supported Node.js version with nvm to deploy Node.js actions.";
inline constexpr std::string_view kArgsTooLargeMessage =
    "Node actions arguments size is too large. The maximum size is 5 MiB. Reduce the size of the "
    "arguments or consider using Quorva runtime actions instead, which have a 16 MiB limit.";

// A directory made with mkdtemp and deleted with all its contents when released.
class TempDir {
 public:
  // Throws the operating-system error.
  static std::unique_ptr<TempDir> make(const std::string& pattern);
  // Owns the folder at `path` (made by the caller).
  static std::unique_ptr<TempDir> adopt(std::string path) {
    return std::unique_ptr<TempDir>(new TempDir(std::move(path)));
  }
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// One running executor program.
class InnerLocalNodeExecutor {
 public:
  // Writes the program into a fresh directory, checks the Node.js installation, starts the
  // program and waits until it answers its health check. Whatever was made is released on
  // failure.
  // Under bubblewrap unless `mode` says otherwise; the environment is the allow-list of
  // sandbox.h either way, and the working directory the process's own.
  static runtime::Future<std::unique_ptr<InnerLocalNodeExecutor>> start(
      runtime::RuntimePtr rt, std::optional<runtime::Duration> callback_initial_backoff,
      SandboxMode mode);

  const common::http::curl::UnixSocketClient& client() const { return client_; }
  // What brings a request's local files into the sandbox; none without one.
  const std::shared_ptr<RequestStaging>& staging() const { return staging_; }
  pid_t pid() const { return process_->pid(); }
  const std::string& dir() const { return dir_->path(); }

 private:
  InnerLocalNodeExecutor(std::unique_ptr<TempDir> dir, std::unique_ptr<ChildProcess> process,
                         common::http::curl::UnixSocketClient client,
                         std::shared_ptr<RequestStaging> staging)
      : dir_(std::move(dir)),
        process_(std::move(process)),
        client_(std::move(client)),
        staging_(std::move(staging)) {}

  // Released in reverse: the process is killed before its directory goes.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  common::http::curl::UnixSocketClient client_;
  std::shared_ptr<RequestStaging> staging_;
};

// The Node.js executable to run: the nvm path of the preferred version under `home` when
// something exists there, else "node" from the search path.
std::string choose_node_executable(const std::optional<std::string>& home);

// Fails with "DeploymentNotConfiguredForNodeActions" unless `version` (the output of
// `node --version`) names Node.js 20, 22 or 24.
void check_node_version(std::string_view version);

// One health check of at most a second: whether the program answered with a 2xx status.
runtime::Future<bool> health_check(const common::http::curl::UnixSocketClient& client);

class LocalNodeExecutor final : public NodeExecutor,
                                public std::enable_shared_from_this<LocalNodeExecutor> {
 public:
  // Starts nothing: the first `invoke` starts the process, in the sandbox unless `mode` says
  // otherwise (the server's start-up reads NODE_ACTIONS_UNSANDBOXED for it).
  static std::shared_ptr<LocalNodeExecutor> make(
      runtime::RuntimePtr rt, runtime::Duration invoke_timeout,
      std::optional<runtime::Duration> callback_initial_backoff = std::nullopt,
      SandboxMode mode = SandboxMode::Bubblewrap);

  runtime::Future<void> enable() override;
  runtime::Future<InvokeResponse> invoke(ExecutorRequest request,
                                         LogLineSender log_line_sender) override;
  void shutdown() override {}

  // The running process, if any (diagnostics and tests).
  struct ProcessInfo {
    pid_t pid;
    std::string dir;
  };
  runtime::Future<std::optional<ProcessInfo>> current_process();

 private:
  LocalNodeExecutor(runtime::RuntimePtr rt, runtime::Duration invoke_timeout,
                    std::optional<runtime::Duration> callback_initial_backoff, SandboxMode mode)
      : rt_(std::move(rt)),
        invoke_timeout_(invoke_timeout),
        callback_initial_backoff_(callback_initial_backoff),
        mode_(mode) {}

  struct Slot {
    uint64_t number;
    common::http::curl::UnixSocketClient client;
    std::shared_ptr<RequestStaging> staging;
  };
  // The running process (started when the slot is empty): its number, a copy of its client and
  // its staging.
  runtime::Future<Slot> process();
  // Sends the (already staged) request to process `which` and reads its reply.
  runtime::Future<InvokeResponse> send(uint64_t which, common::http::curl::UnixSocketClient client,
                                       ExecutorRequest request, LogLineSender& log_line_sender);
  // Empties the slot if it still holds the process of that number.
  runtime::Future<void> drop(uint64_t which);

  runtime::RuntimePtr rt_;
  runtime::Duration invoke_timeout_;
  std::optional<runtime::Duration> callback_initial_backoff_;
  SandboxMode mode_;
  runtime::AsyncMutex slot_mu_;
  // Guarded by `slot_mu_`. Every process started gets the next number, so a request can tell
  // its own process from a later one.
  std::unique_ptr<InnerLocalNodeExecutor> slot_;
  uint64_t slot_number_ = 0;
};

// The server's one `NodeActions`, over a new local executor: actions may run for
// NODE_ACTION_USER_TIMEOUT (held to a year, so that adding the margin cannot overflow), and the
// executor waits 5 s longer for a reply, so the program's own time-out answers first.
std::shared_ptr<NodeActions> make_local_node_actions(runtime::RuntimePtr rt,
                                                     std::string backend_address,
                                                     DeploymentMetadata deployment);

}  // namespace quorva::node_executor
