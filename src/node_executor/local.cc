#include "node_executor/local.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/temp_dir/temp_dir.h"
#include "base/text/utf8.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "isolate/bundled_js.h"
#include "node_executor/execute_response.h"
#include "node_executor/response_stream.h"
#include "node_executor/sandbox.h"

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

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    throw errors::Error(fmt::format("Failed to create {}: {}", path, std::strerror(errno)));
  }
}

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
    runtime::RuntimePtr rt, std::optional<runtime::Duration> callback_initial_backoff,
    SandboxMode mode) {
  log::info(kTarget, "Initializing inner local node executor");
  // Under /tmp itself: Node.js cuts socket paths beyond 107 bytes without a word, and a long
  // TMPDIR would take the socket's path past that. The directory (mode 0700) holds `work`, the
  // program's own (writable in the sandbox), and `staged`, the server's copies of what the
  // program reads from outside (read-only in the sandbox).
  // The folders of executors whose server was killed are removed first.
  (void)base::temp_dir::remove_stale("/tmp", "qnx-");
  std::unique_ptr<TempDir> dir = TempDir::adopt(base::temp_dir::make_owned("/tmp", "qnx-"));
  const std::string work = dir->path() + "/work";
  const std::string staged = dir->path() + "/staged";
  for (const std::string& d : {work, staged, work + "/home"}) make_dir(d);
  std::optional<isolate::SystemModule> program = isolate::bundled_js::node_executor_file("local.cjs");
  if (!program) throw errors::Error("Missing local.cjs");
  if (!program->source_map) throw errors::Error("Missing local.cjs.map");
  const std::string source_path = work + "/local.cjs";
  write_file(source_path, program->source);
  write_file(work + "/local.cjs.map", *program->source_map);
  log::info(kTarget, "Using local node executor. Source: {}", source_path);
  const std::string socket_path = work + "/.executor.sock";

  const std::string chosen = choose_node_executable(home_dir());
  // Resolved here, with the server's search path: the sandbox runs it by its absolute path.
  std::optional<std::string> node = resolve_program(chosen);
  if (!node) {
    throw errors::Error(fmt::format("cannot start {}: {}", chosen, std::strerror(ENOENT)));
  }
  std::error_code ec;
  node = std::filesystem::absolute(*node, ec).lexically_normal().string();
  std::string real = std::filesystem::canonical(*node, ec).string();
  if (ec) real = *node;
  std::optional<long long> backoff_ms;
  if (callback_initial_backoff) {
    backoff_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*callback_initial_backoff).count();
  }
  const EnvList env = child_environment(
      work, std::filesystem::path(*node).parent_path().string(), backoff_ms);

  // The same confinement for the version check as for the program: a sandbox that cannot be
  // made shows here, with bubblewrap's own words.
  std::optional<std::string> bwrap;
  SandboxSpec sandbox;
  if (mode == SandboxMode::Bubblewrap) {
    bwrap = find_bubblewrap();
    if (!bwrap) {
      throw errors::Error(sandbox_unavailable("bwrap was not found on the search path"));
    }
    sandbox.work_dir = work;
    sandbox.read_only = node_install_dirs(*node, real);
    sandbox.read_only.push_back(staged);
    for (const auto& [name, value] : env) {
      if (name == "NODE_EXTRA_CA_CERTS" && value.starts_with("/") &&
          std::filesystem::exists(value, ec)) {
        sandbox.read_only.push_back(value);
      }
    }
  }
  static const HostLayout host = HostLayout::probe();
  const auto spec_for = [&](std::vector<std::string> command) {
    ProcessSpec spec;
    spec.env = env;
    spec.cwd = work;
    if (bwrap) {
      sandbox.command = std::move(command);
      spec.program = *bwrap;
      spec.args = bubblewrap_args(sandbox, host);
    } else {
      spec.program = command.front();
      spec.args.assign(command.begin() + 1, command.end());
    }
    return spec;
  };

  // Named before the wait: g++ 12 mishandles temporaries of an expression with a co_await.
  runtime::Future<CommandOutput> checking = run_command(spec_for({*node, "--version"}), kVersionLimit);
  const CommandOutput version = co_await std::move(checking);
  if (bwrap && version.status != 0 && version.out.empty()) {
    std::string cause(version.err.substr(0, version.err.find('\n')));
    while (!cause.empty() && std::isspace(static_cast<unsigned char>(cause.back()))) cause.pop_back();
    if (cause.empty()) cause = fmt::format("{} ended with status {}", *bwrap, version.status);
    log::warn(kTarget, "The Node executor's sandbox could not be set up: {}", cause);
    throw errors::Error(sandbox_unavailable(cause));
  }
  check_node_version(version.out);

  runtime::Future<std::unique_ptr<ChildProcess>> spawning = ChildProcess::spawn(
      spec_for({*node, source_path, "--ipc-path", socket_path, "--tempdir", work}));
  std::unique_ptr<ChildProcess> process = co_await std::move(spawning);
  UnixSocketClient client(socket_path);
  std::shared_ptr<RequestStaging> staging;
  if (bwrap) staging = std::make_shared<RequestStaging>(staged, work + "/uploads");
  std::unique_ptr<InnerLocalNodeExecutor> inner(new InnerLocalNodeExecutor(
      std::move(dir), std::move(process), std::move(client), std::move(staging)));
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
  const SandboxMode mode =
      NODE_ACTIONS_UNSANDBOXED.get() ? SandboxMode::Unsandboxed : SandboxMode::Bubblewrap;
  if (mode == SandboxMode::Unsandboxed) {
    log::warn(kTarget,
              "NODE_ACTIONS_UNSANDBOXED is set: Node actions run without the sandbox, as the "
              "server's user, and their code can read every file the server's user can");
  }
  auto executor =
      LocalNodeExecutor::make(rt, user_timeout + std::chrono::seconds(5), std::nullopt, mode);
  return std::make_shared<NodeActions>(std::move(executor), std::move(backend_address),
                                       std::move(deployment), user_timeout, std::move(rt));
}

std::shared_ptr<LocalNodeExecutor> LocalNodeExecutor::make(
    runtime::RuntimePtr rt, runtime::Duration invoke_timeout,
    std::optional<runtime::Duration> callback_initial_backoff, SandboxMode mode) {
  return std::shared_ptr<LocalNodeExecutor>(
      new LocalNodeExecutor(std::move(rt), invoke_timeout, callback_initial_backoff, mode));
}

runtime::Future<void> LocalNodeExecutor::enable() { co_return; }

runtime::Future<LocalNodeExecutor::Slot> LocalNodeExecutor::process() {
  runtime::AsyncMutex::Guard guard = co_await slot_mu_.lock();
  if (!slot_) {
    try {
      std::unique_ptr<InnerLocalNodeExecutor> started =
          co_await InnerLocalNodeExecutor::start(rt_, callback_initial_backoff_, mode_);
      slot_ = std::move(started);
      ++slot_number_;
    } catch (errors::Error& e) {
      throw std::move(e).context("Failed to create inner local node executor");
    }
  }
  co_return Slot{slot_number_, slot_->client(), slot_->staging()};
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
  Slot slot = co_await process();
  // Named before the wait: g++ 12 mishandles temporaries of an expression with a co_await.
  if (!slot.staging) {
    runtime::Future<InvokeResponse> sending =
        send(slot.number, slot.client, std::move(request), log_line_sender);
    co_return co_await std::move(sending);
  }
  // A warm call finds its copies in memory; file work runs off the executor.
  RequestStaging::Pending pending;
  if (!slot.staging->stage_from_memory(request)) {
    RequestStaging* staging = slot.staging.get();
    std::function<void()> copy = [staging, &request, &pending] {
      pending = staging->stage(request);
    };
    co_await run_blocking(std::move(copy));
  }
  if (!pending.upload && !pending.deps_dir) {
    runtime::Future<InvokeResponse> sending =
        send(slot.number, slot.client, std::move(request), log_line_sender);
    co_return co_await std::move(sending);
  }
  std::optional<InvokeResponse> response;
  std::exception_ptr failure;
  try {
    runtime::Future<InvokeResponse> sending =
        send(slot.number, slot.client, std::move(request), log_line_sender);
    InvokeResponse got = co_await std::move(sending);
    response.emplace(std::move(got));
  } catch (...) {
    failure = std::current_exception();
  }
  RequestStaging* staging = slot.staging.get();
  const json::Value none;
  const json::Value& result = response ? response->response : none;
  std::function<void()> store = [staging, &pending, &result] { staging->finish(pending, result); };
  co_await run_blocking(std::move(store));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*response);
}

runtime::Future<InvokeResponse> LocalNodeExecutor::send(uint64_t which, UnixSocketClient client,
                                                       ExecutorRequest request,
                                                       LogLineSender& log_line_sender) {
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
