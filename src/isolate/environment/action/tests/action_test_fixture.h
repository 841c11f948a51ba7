#pragma once
// Actions end to end: modules pushed into a whole database with their package in a local
// directory store, run by the in-process function runner's isolate pool with the action
// environment, from the request to the outcome and the log lines the run streamed.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "common/http/fetch/proxied_fetch_client.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "runtime/loopback_testing.h"
#include "udf/action_outcome.h"

namespace quorva::isolate::action::testing {

using common::functions::UdfType;

// An action export: `body` runs with `args` (the first argument object); what it returns is the
// action's value.
inline std::string action_fn(std::string_view name, std::string_view body) {
  return fmt::format(
      "export const {} = {{ isAction: true, invokeAction: async (requestId, argsJson) => {{ "
      "const args = JSON.parse(argsJson)[0]; const result = await (async () => {{ {} }})(); "
      "return JSON.stringify(result === undefined ? null : result); }} }};\n",
      name, body);
}

struct ActionRan {
  udf::ActionOutcome outcome;
  std::vector<events::log_lines::LogLine> log_lines;

  // The returned value as compact internal JSON, or "error: " and the developer's message.
  std::string value() const {
    if (const auto* js = std::get_if<errors::JsError>(&outcome.result)) {
      return "error: " + js->message;
    }
    return json::to_string(value::to_internal_json(
        std::get<value::JsonPackedValue<value::QuorvaValue>>(outcome.result).unpack()));
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines) {
      if (const auto* s = line.structured()) out.push_back(s->joined_messages());
    }
    return out;
  }
};

class ActionFixture : public function_runner::testing::RunnerFixture {
 protected:
  void SetUp() override {
    // Fetches go where the test sends them (loopback), never through a proxy of the machine.
    runtime::testing::clear_proxy_variables();
    RunnerFixture::SetUp();
    runner_->set_action_callbacks(callbacks_);
  }
  common::http::FetchClientPtr fetch_client() override {
    return std::make_shared<common::http::ProxiedFetchClient>(std::nullopt, "quorva-test");
  }

  // Runs the action `path` ("module.js:name") with one argument object; throws the run's failure.
  ActionRan run_action(std::string_view path, std::string args = "{}") {
    return run_call(call(path, std::move(args)));
  }

  // The same for the action `path` of the child component `component` (mounted at `mount`).
  ActionRan run_child_action(common::components::ComponentId component, std::string_view mount,
                             std::string_view path) {
    udf::ValidatedPathAndArgs checked{
        common::components::ResolvedComponentFunctionPath{
            component, sync_types::CanonicalizedUdfPath::from_str(path),
            common::components::ComponentPath::from_str(mount)},
        sync_types::SerializedArgs::from_slice("[{}]"), std::nullopt, false,
        udf::VisibilityInfo{component, false, std::nullopt}};
    return run_call(function_runner::FunctionMetadata{std::move(checked), {}});
  }

  ActionRan run_call(function_runner::FunctionMetadata metadata) {
    function_runner::RunFunctionArgs a =
        this->args(UdfType::Action, od_->db->now_ts_for_reads(), std::move(metadata));
    auto [sender, receiver] = runtime::unbounded_channel<events::log_lines::LogLine>();
    a.log_sender.emplace(std::move(sender));
    function_runner::FunctionRunResult r = run(runner_->run_function(std::move(a)));
    auto* action = std::get_if<function_runner::FunctionOutcome::Action>(&r.outcome.v);
    if (action == nullptr) throw errors::Error("not an action outcome");
    ActionRan out{std::move(action->outcome), {}};
    while (std::optional<events::log_lines::LogLine> line = receiver.try_recv()) {
      out.log_lines.push_back(std::move(*line));
    }
    return out;
  }
};

}  // namespace quorva::isolate::action::testing
