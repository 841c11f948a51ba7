// NodeActions::execute of a trivial action (the committed test package's `pid`) through the
// local executor, against the same Unix-socket client posting the same request body to a bare
// Node.js HTTP server (peer.mjs) that answers with a fixed reply: calls per second with 1 and 16
// callers, each for the same time.
//   node_action_compare <actions.zip> <peer socket> [seconds]
// The last lines: "node action <n> caller(s): ours <calls/s>, peer <calls/s>, ratio <ours/peer>
// (calls per second, higher is better)".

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
  auto executor = LocalNodeExecutor::make(rt_ptr, 605s);
  NodeActions actions(executor, "http://127.0.0.1:1",
                      DeploymentMetadata{"app", std::nullopt, common::types::DeploymentClass::S16},
                      600s, rt_ptr);

  auto ours = [&]() -> runtime::Future<void> {
    auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
    SourceMapLookup lookup = []() -> runtime::Future<std::optional<std::string>> {
      co_return std::nullopt;
    };
    NodeActionOutcome outcome =
        co_await actions.execute(trivial_request(*rt, package), std::move(sender), lookup);
    if (std::holds_alternative<errors::JsError>(outcome.result)) {
      throw errors::Error("the trivial action failed: " +
                          std::get<errors::JsError>(outcome.result).message);
    }
  };
  // The body NodeActions sends for the same run.
  const std::string body = json::to_string(
      ExecutorRequest{ExecuteActionRequest{trivial_request(*rt, package), "http://127.0.0.1:1",
                                           600s, DeploymentMetadata{"app", std::nullopt,
                                                                    common::types::DeploymentClass::S16}}}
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

  // Warm-up: the process starts and the package is downloaded once.
  measure(*rt, 1, 1s, ours);
  measure(*rt, 1, 1s, peer);
  for (int callers : {1, 16}) {
    const double o = measure(*rt, callers, length, ours);
    const double p = measure(*rt, callers, length, peer);
    std::cout << fmt::format(
                     "node action {} caller{}: ours {:.0f}, peer {:.0f}, ratio {:.3f} (calls per "
                     "second, higher is better)",
                     callers, callers == 1 ? "" : "s", o, p, o / p)
              << std::endl;
  }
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
