#pragma once
// The real executor program under the machine's Node.js for the local executor's tests: the
// production runtime, the source package that the build makes from fixtures/src (by
// fixtures/make-fixtures.sh) and `NodeActions` calls that gather the console lines of a run.
#include <gtest/gtest.h>
#include <signal.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node_executor/local.h"
#include "node_executor/node_actions.h"
#include "runtime/prod.h"
#include "value/sha256.h"

namespace quorva::node_executor::testing {

using namespace std::chrono_literals;

inline runtime::ProdRuntime& rt() {
  static auto r = runtime::ProdRuntime::make(runtime::init_executor());
  return *r;
}
inline runtime::RuntimePtr rt_ptr() {
  static runtime::RuntimePtr p(&rt(), [](runtime::Runtime*) {});
  return p;
}

template <typename T>
T run(runtime::Future<T> f) {
  return rt().block_on("local_test", std::move(f));
}

// A file of tests/fixtures (the Node.js installations the executor chooses between).
inline std::string fixture(std::string_view name) {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  return fmt::format("{}/src/node_executor/tests/fixtures/{}", root != nullptr ? root : ".", name);
}

// A file of the source package that the build makes from tests/fixtures/src (actions.zip, and
// each module with its source map).
inline std::string actions_fixture(std::string_view name) {
  return fmt::format("{}/{}", QUORVA_NODE_ACTIONS_FIXTURE, name);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline SourcePackage actions_package() {
  const std::string path = actions_fixture("actions.zip");
  return SourcePackage{Package{"file://" + path, common::types::ObjectKey::try_from("actions-pkg"),
                               value::Sha256::hash(std::string_view(slurp(path)))},
                       std::nullopt};
}

// `function` is a name in actions/node.js, or a whole path ("actions/deps.js:hello").
inline ExecuteRequest execute_request(std::string_view function, std::string args_object) {
  return ExecuteRequest{
      common::components::ResolvedComponentFunctionPath{
          common::components::ComponentId::root(),
          sync_types::CanonicalizedUdfPath::from_str(
              function.find(':') != std::string_view::npos ? std::string(function)
                                                           : fmt::format("actions/node.js:{}", function)),
          common::components::ComponentPath::root()},
      sync_types::SerializedArgs::from_slice("[" + args_object + "]"),
      actions_package(),
      "token",
      std::nullopt,
      std::nullopt,
      {},
      std::nullopt,
      common::execution_context::ExecutionContext{
          common::execution_context::RequestId::from_str("r"),
          common::execution_context::ExecutionId::new_id(rt()), std::nullopt, true, {}},
      std::nullopt};
}

struct Executed {
  NodeActionOutcome outcome{errors::JsError(""), {}, 0, 0};
  std::vector<std::string> lines;
  // The lines already in the channel when `execute` returned.
  size_t lines_at_return = 0;

  std::string value() const {
    const auto* v = std::get_if<value::JsonPackedValue<value::QuorvaValue>>(&outcome.result);
    return v != nullptr ? std::string(v->as_str()) : "<error>";
  }
  const errors::JsError* error() const { return std::get_if<errors::JsError>(&outcome.result); }
};

inline runtime::Future<Executed> execute(NodeActions& actions, std::string function,
                                  std::string args = "{}") {
  auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
  SourceMapLookup lookup = []() -> runtime::Future<std::optional<std::string>> {
    co_return slurp(actions_fixture("node.js.map"));
  };
  Executed out;
  NodeActionOutcome outcome =
      co_await actions.execute(execute_request(function, args), std::move(sender), lookup);
  out.outcome = std::move(outcome);
  while (auto line = receiver.try_recv()) out.lines.push_back(line->structured()->joined_messages());
  out.lines_at_return = out.lines.size();
  co_return out;
}

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "no error";
}

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// What the `tmpdir` action answers on the process `p`: the program's own directory, as JSON text.
inline std::string own_dir(const LocalNodeExecutor::ProcessInfo& p) {
  return "\"" + p.dir + "/work\"";
}

// A JavaScript number as the value's JSON text gives it.
inline std::string number(pid_t pid) { return std::to_string(pid) + ".0"; }

}  // namespace quorva::node_executor::testing
