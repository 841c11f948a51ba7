#include "node_executor/local.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "isolate/bundled_js.h"
#include "node_executor/execute_response.h"
#include "node_executor/response_stream.h"

namespace quorva::node_executor {

namespace {

constexpr std::string_view kTarget = "node_executor::local";
constexpr int kHealthAttempts = 50;
constexpr auto kHealthLimit = std::chrono::seconds(1);
constexpr auto kHealthSleep = std::chrono::milliseconds(100);
// `node --version` prints at once; a "node" that hangs is not one we can use.
constexpr auto kVersionLimit = std::chrono::seconds(30);

using common::http::curl::ExchangeFailure;
using common::http::curl::SocketRequest;
using common::http::curl::SocketResponse;
using common::http::curl::UnixSocketClient;

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw errors::Error(fmt::format("Failed to write {}: {}", path, std::strerror(errno)));
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<TempDir> TempDir::make(const std::string& pattern) {
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) {
    throw errors::Error(
        fmt::format("Failed to create a temporary directory: {}", std::strerror(errno)));
  }
  return std::unique_ptr<TempDir>(new TempDir(std::move(path)));
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) log::warn(kTarget, "Failed to delete {}: {}", path_, ec.message());
}

std::string choose_node_executable(const std::optional<std::string>& home) {
  if (home) {
    const std::string candidate =
        fmt::format("{}/.nvm/versions/node/v{}/bin/node", *home, kPreferredNodeVersion);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
      return text::replace_invalid_utf8(candidate);
    }
  }
  return "node";
}

void check_node_version(std::string_view version) {
  if (version.starts_with("v20.") || version.starts_with("v22.") || version.starts_with("v24.")) {
    return;
  }
  throw errors::Error(errors::ErrorMetadata::bad_request(
      "DeploymentNotConfiguredForNodeActions", std::string(kDeploymentNotConfiguredMessage)));
}

runtime::Future<bool> health_check(const UnixSocketClient& client) {
  SocketRequest request;
  request.method = "GET";
  request.path = "/health";
  request.time_limit = kHealthLimit;
  try {
    SocketResponse response = co_await client.send(request);
    co_return response.status() >= 200 && response.status() < 300;
  } catch (const errors::Error&) {
    co_return false;
  }
}

runtime::Future<std::unique_ptr<InnerLocalNodeExecutor>> InnerLocalNodeExecutor::start(
    runtime::RuntimePtr rt, std::optional<runtime::Duration> callback_initial_backoff) {
  log::info(kTarget, "Initializing inner local node executor");
  // Under /tmp itself: Node.js cuts socket paths beyond 107 bytes without a word, and a long
  // TMPDIR would take the socket's path past that.
  std::unique_ptr<TempDir> dir = TempDir::make("/tmp/qnx-XXXXXX");
  std::optional<isolate::SystemModule> program = isolate::bundled_js::node_executor_file("local.cjs");
  if (!program) throw errors::Error("Missing local.cjs");
  if (!program->source_map) throw errors::Error("Missing local.cjs.map");
  const std::string source_path = dir->path() + "/local.cjs";
  write_file(source_path, program->source);
  write_file(dir->path() + "/local.cjs.map", *program->source_map);
  log::info(kTarget, "Using local node executor. Source: {}", source_path);
  const std::string socket_path = dir->path() + "/.executor.sock";

  const std::string node = choose_node_executable(home_dir());
  ProcessSpec version_spec;
  version_spec.program = node;
  version_spec.args = {"--version"};
  const std::string version = co_await run_for_output(version_spec, kVersionLimit);
  check_node_version(version);

  ProcessSpec spec;
  spec.program = node;
  spec.args = {source_path, "--ipc-path", socket_path, "--tempdir", dir->path()};
  if (callback_initial_backoff) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*callback_initial_backoff);
    spec.extra_env.emplace_back("CALLBACK_INITIAL_BACKOFF_MS", std::to_string(ms.count()));
  }
  std::unique_ptr<ChildProcess> process = co_await ChildProcess::spawn(spec);
  UnixSocketClient client(socket_path);
  std::unique_ptr<InnerLocalNodeExecutor> inner(
      new InnerLocalNodeExecutor(std::move(dir), std::move(process), std::move(client)));
  for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
    if (co_await health_check(inner->client_)) co_return inner;
    co_await rt->wait(kHealthSleep);
  }
  throw errors::Error("Node executor server failed to start and become healthy");
}

std::shared_ptr<NodeActions> make_local_node_actions(runtime::RuntimePtr rt,
                                                     std::string backend_address,
                                                     DeploymentMetadata deployment) {
  constexpr std::chrono::seconds kLongest = std::chrono::hours(24 * 365);
  const runtime::Duration user_timeout =
      std::min<std::chrono::seconds>(common::knobs::NODE_ACTION_USER_TIMEOUT.get(), kLongest);
  auto executor = LocalNodeExecutor::make(rt, user_timeout + std::chrono::seconds(5));
  return std::make_shared<NodeActions>(std::move(executor), std::move(backend_address),
                                       std::move(deployment), user_timeout, std::move(rt));
}

std::shared_ptr<LocalNodeExecutor> LocalNodeExecutor::make(
    runtime::RuntimePtr rt, runtime::Duration invoke_timeout,
    std::optional<runtime::Duration> callback_initial_backoff) {
  return std::shared_ptr<LocalNodeExecutor>(
      new LocalNodeExecutor(std::move(rt), invoke_timeout, callback_initial_backoff));
}

runtime::Future<void> LocalNodeExecutor::enable() { co_return; }

runtime::Future<std::pair<uint64_t, UnixSocketClient>> LocalNodeExecutor::process() {
  runtime::AsyncMutex::Guard guard = co_await slot_mu_.lock();
  if (!slot_) {
    try {
      std::unique_ptr<InnerLocalNodeExecutor> started =
          co_await InnerLocalNodeExecutor::start(rt_, callback_initial_backoff_);
      slot_ = std::move(started);
      ++slot_number_;
    } catch (errors::Error& e) {
      throw std::move(e).context("Failed to create inner local node executor");
    }
  }
  co_return std::pair<uint64_t, UnixSocketClient>(slot_number_, slot_->client());
}

runtime::Future<void> LocalNodeExecutor::drop(uint64_t which) {
  std::unique_ptr<InnerLocalNodeExecutor> dropped;
  {
    runtime::AsyncMutex::Guard guard = co_await slot_mu_.lock();
    if (slot_ && slot_number_ == which) dropped = std::move(slot_);
  }
  // Killed and deleted here, with the lock already free.
  dropped.reset();
}

runtime::Future<std::optional<LocalNodeExecutor::ProcessInfo>> LocalNodeExecutor::current_process() {
  runtime::AsyncMutex::Guard guard = co_await slot_mu_.lock();
  if (!slot_) co_return std::nullopt;
  co_return ProcessInfo{slot_->pid(), slot_->dir()};
}

runtime::Future<InvokeResponse> LocalNodeExecutor::invoke(ExecutorRequest request,
                                                         LogLineSender log_line_sender) {
  auto [which, client] = co_await process();
  SocketRequest post;
  post.method = "POST";
  post.path = "/invoke";
  post.headers = {{"Content-Type", "application/json"}};
  // Built in place: the arguments alone may be several megabytes.
  post.body = json::to_string(request.to_json());
  post.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(invoke_timeout_);
  std::optional<SocketResponse> response;
  std::optional<errors::Error> failure;
  try {
    SocketResponse got = co_await client.send(post);
    response.emplace(std::move(got));
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure) {
    const auto* kind = failure->find<ExchangeFailure>();
    if (kind != nullptr && kind->kind() == ExchangeFailure::Kind::TimedOut) {
      // A program stuck in a synchronous loop never answers again: replace it, or every later
      // request would wait out the whole limit as well.
      if (!co_await health_check(client)) {
        log::warn(kTarget, "Node server failed its health check after a timeout, dropping server");
        co_await drop(which);
      }
      co_return InvokeResponse{execute_timeout_response_json(), std::nullopt};
    }
    if (kind != nullptr && kind->kind() == ExchangeFailure::Kind::ConnectFailed) {
      log::warn(kTarget, "Node server connection failed, dropping server: {}", failure->chain());
      co_await drop(which);
    }
    throw std::move(*failure).context("Node server request failed");
  }

  const uint16_t status = response->status();
  if (status == 413) {
    throw errors::Error("HTTP status client error (413 Payload Too Large)")
        .context(errors::ErrorMetadata::bad_request("ArgsTooLarge",
                                                    std::string(kArgsTooLargeMessage)));
  }
  if (status < 200 || status >= 300) {
    std::string text = co_await response->read_all();
    throw errors::Error(fmt::format("Node executor server returned error: {}",
                                    text::replace_invalid_utf8(text)));
  }

  SocketResponse& reply = *response;
  // Named before the wait: g++ 12 mishandles temporaries of an expression with a co_await.
  NextChunk next_chunk = [&reply] { return reply.next_chunk(); };
  runtime::Future<json::Value> reading =
      handle_node_executor_stream(std::move(next_chunk), log_line_sender);
  json::Value result = co_await std::move(reading);
  if (const json::Value* exiting = result.find("exitingProcess");
      exiting != nullptr && exiting->is_bool() && exiting->as_bool()) {
    co_await drop(which);
  }
  co_return InvokeResponse{std::move(result), std::nullopt};
}

}  // namespace quorva::node_executor
