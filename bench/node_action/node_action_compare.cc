// NodeActions::execute of a trivial action (the committed test package's `pid`) through the
// local executor, against the same Unix-socket client posting the same request body to a bare
// Node.js HTTP server (peer.mjs) that answers with a fixed reply: calls per second with 1 and 16
// callers, each for the same time. Then the executor in its sandbox against the same executor
// without it: warm calls per second, and the first call on a new executor (process start).
//   node_action_compare <actions.zip> <peer socket> [seconds]
// The lines: "node action <n> caller(s): ours <calls/s>, peer <calls/s>, ratio <ours/peer>
// (calls per second, higher is better)", then "sandboxed vs unsandboxed <n> caller(s): ..." and
// "sandboxed vs unsandboxed first call after start: ..." (starts per second).

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/log/log.h"
#include "common/http/curl/socket_client.h"
#include "common/runtime/sync.h"
#include "node_executor/local.h"
#include "node_executor/node_actions.h"
#include "runtime/prod.h"
#include "value/sha256.h"

namespace quorva::node_executor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (!in) throw errors::Error("cannot read " + path);
  return s.str();
}

ExecuteRequest trivial_request(runtime::Runtime& rt, const SourcePackage& package) {
  return ExecuteRequest{
      common::components::ResolvedComponentFunctionPath{
          common::components::ComponentId::root(),
          sync_types::CanonicalizedUdfPath::from_str("actions/node.js:pid"),
          common::components::ComponentPath::root()},
      sync_types::SerializedArgs::from_slice("[{}]"),
      package,
      "token",
      std::nullopt,
      std::nullopt,
      {},
      std::nullopt,
      common::execution_context::ExecutionContext{
          common::execution_context::RequestId::from_str("bench"),
          common::execution_context::ExecutionId::new_id(rt), std::nullopt, true, {}},
      std::nullopt};
}

// Runs `callers` loops of `call` for `seconds`; completed calls per second.
double measure(runtime::ProdRuntime& rt, int callers, std::chrono::seconds length,
               std::function<runtime::Future<void>()> call) {
  std::atomic<uint64_t> done{0};
  std::atomic<int> running{callers};
  auto finished = runtime::AsyncEvent::make();
  const auto until = Clock::now() + length;
  const auto start = Clock::now();
  for (int i = 0; i < callers; ++i) {
    boost::asio::co_spawn(
        rt.executor(),
        [&]() -> runtime::Future<void> {
          while (Clock::now() < until) {
            co_await call();
            done.fetch_add(1);
          }
          if (running.fetch_sub(1) == 1) finished->set();
        },
        boost::asio::detached);
  }
  rt.block_on("bench_wait", [&]() -> runtime::Future<void> { co_await finished->wait(); }());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / secs;
}

int main_impl(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: node_action_compare <actions.zip> <peer socket> [seconds]\n";
    return 2;
  }
  const std::string zip = argv[1];
  const std::string peer_socket = argv[2];
  const std::chrono::seconds length(argc > 3 ? std::stoi(argv[3]) : 5);
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  runtime::RuntimePtr rt_ptr = rt;

  const SourcePackage package{
      Package{"file://" + zip, common::types::ObjectKey::try_from("bench-actions"),
              value::Sha256::hash(std::string_view(slurp(zip)))},
      std::nullopt};
  const DeploymentMetadata deployment{"app", std::nullopt, common::types::DeploymentClass::S16};
  // The server's executor (in its sandbox), and the same without the sandbox.
  auto executor = LocalNodeExecutor::make(rt_ptr, 605s);
  NodeActions actions(executor, "http://127.0.0.1:1", deployment, 600s, rt_ptr);
  auto bare_executor = LocalNodeExecutor::make(rt_ptr, 605s, std::nullopt, SandboxMode::Unsandboxed);
  NodeActions bare_actions(bare_executor, "http://127.0.0.1:1", deployment, 600s, rt_ptr);

  auto run_on = [&](NodeActions& on) -> runtime::Future<void> {
    auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
    SourceMapLookup lookup = []() -> runtime::Future<std::optional<std::string>> {
      co_return std::nullopt;
    };
    NodeActionOutcome outcome =
        co_await on.execute(trivial_request(*rt, package), std::move(sender), lookup);
    if (std::holds_alternative<errors::JsError>(outcome.result)) {
      throw errors::Error("the trivial action failed: " +
                          std::get<errors::JsError>(outcome.result).message);
    }
  };
  auto ours = [&]() { return run_on(actions); };
  auto unsandboxed = [&]() { return run_on(bare_actions); };
  // The body NodeActions sends for the same run.
  const std::string body = json::to_string(
      ExecutorRequest{ExecuteActionRequest{trivial_request(*rt, package), "http://127.0.0.1:1",
                                           600s, deployment}}
          .to_json());
  common::http::curl::UnixSocketClient client(peer_socket);
  auto peer = [&]() -> runtime::Future<void> {
    common::http::curl::SocketRequest post;
    post.method = "POST";
    post.path = "/invoke";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = body;
    post.time_limit = 605s;
    common::http::curl::SocketResponse response = co_await client.send(post);
    std::string reply = co_await response.read_all();
    if (response.status() != 200 || reply.empty()) throw errors::Error("the peer failed");
  };

  // Warm-up: the processes start and the package is downloaded once.
  measure(*rt, 1, 1s, ours);
  measure(*rt, 1, 1s, unsandboxed);
  measure(*rt, 1, 1s, peer);
  std::vector<std::string> sandbox_lines;
  for (int callers : {1, 16}) {
    const double o = measure(*rt, callers, length, ours);
    const double p = measure(*rt, callers, length, peer);
    const double u = measure(*rt, callers, length, unsandboxed);
    std::cout << fmt::format(
                     "node action {} caller{}: ours {:.0f}, peer {:.0f}, ratio {:.3f} (calls per "
                     "second, higher is better)",
                     callers, callers == 1 ? "" : "s", o, p, o / p)
              << std::endl;
    sandbox_lines.push_back(fmt::format(
        "sandboxed vs unsandboxed {} caller{}: ours {:.0f}, peer {:.0f}, ratio {:.3f} (calls per "
        "second, higher is better)",
        callers, callers == 1 ? "" : "s", o, u, o / u));
  }

  // The first call on a new executor: the process starts (the version check, the program, its
  // health), the package is copied in and downloaded, the call runs.
  constexpr int kStarts = 5;
  auto first_call_ms = [&](SandboxMode mode) {
    double total = 0;
    for (int i = 0; i < kStarts; ++i) {
      auto fresh = LocalNodeExecutor::make(rt_ptr, 605s, std::nullopt, mode);
      NodeActions fresh_actions(fresh, "http://127.0.0.1:1", deployment, 600s, rt_ptr);
      const auto start = Clock::now();
      rt->block_on("bench_first_call", run_on(fresh_actions));
      total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return total / kStarts;
  };
  const double sandboxed_ms = first_call_ms(SandboxMode::Bubblewrap);
  const double unsandboxed_ms = first_call_ms(SandboxMode::Unsandboxed);
  std::cout << fmt::format("first call after start: sandboxed {:.1f} ms, unsandboxed {:.1f} ms",
                           sandboxed_ms, unsandboxed_ms)
            << std::endl;
  for (const std::string& line : sandbox_lines) std::cout << line << std::endl;
  std::cout << fmt::format(
                   "sandboxed vs unsandboxed first call after start: ours {:.2f}, peer {:.2f}, "
                   "ratio {:.3f} (starts per second, higher is better)",
                   1000 / sandboxed_ms, 1000 / unsandboxed_ms, unsandboxed_ms / sandboxed_ms)
            << std::endl;
  return 0;
}

}  // namespace
}  // namespace quorva::node_executor

int main(int argc, char** argv) {
  try {
    return quorva::node_executor::main_impl(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "node_action_compare: " << e.what() << "\n";
    return 1;
  }
}
