#pragma once
// A small scripted action side for tests of the main port's routes over a whole application (the
// only action side this server has yet): "act.js:greet" returns its arguments, "act.js:fail"
// prints "before" and throws with custom data {n: 5n}; an HTTP action runs the test's
// `http_script` on the request head, body and response streamer the runner gives it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "function_runner/server.h"
#include "isolate/environment.h"
#include "model/modules/analyzed_module.h"
#include "udf/http_action.h"
#include "value/json_packed_value.h"

namespace quorva::local_backend::testing {

// What one HTTP action sees.
struct HttpActionCall {
  runtime::RuntimePtr rt;
  udf::HttpActionRequestHead head;
  std::optional<runtime::BoundedReceiver<udf::HttpBodyItem>> body;
  udf::HttpActionResponseStreamer streamer;

  // Sends a part (a refused or undelivered one is dropped).
  void send(udf::HttpActionResponsePart part) { (void)streamer.send_part(std::move(part)); }
  void send_head(uint16_t status, udf::HttpHeaders headers = {}) {
    send(udf::HttpActionResponseHead{status, std::move(headers)});
  }
  void send_text(std::string text) { send(packed_value::ByteBuffer(std::move(text))); }
};
// Runs the action; a thrown error is the run's own failure.
using HttpScript = std::function<runtime::Future<void>(HttpActionCall&)>;

class ScriptedActions final : public isolate::ActionEnvironments {
 public:
  runtime::Future<isolate::FunctionRunOutcome> run_action(
      isolate::RunContext, isolate::ActionRequest request, isolate::Payload,
      isolate::ConcurrencyPermit, std::shared_ptr<runtime::AsyncEvent>) override {
    function_runner::ActionRunInputs inputs =
        request.inputs.take<function_runner::ActionRunInputs>();
    const std::string name(inputs.path_and_args.path.udf_path.function_name().as_str());
    const std::string args_text = json::to_string(inputs.path_and_args.args.into_args().at(0));
    udf::ActionResult result =
        value::JsonPackedValue<value::QuorvaValue>::from_stored_text(args_text);
    if (name == "fail") {
      events::log_lines::LogLine line = events::log_lines::LogLine::new_developer_log_line(
          events::log_lines::LogLevel::Log, {"before"}, runtime::UnixTimestamp::from_secs(1));
      (void)inputs.log_sender.try_send(line);
      errors::JsError error("Uncaught Error: boom");
      error.custom_data =
          value::from_internal_json(json::parse(R"({"n":{"$integer":"BQAAAAAAAAA="}})"));
      result = std::move(error);
    }
    udf::ActionOutcome outcome{inputs.path_and_args.path.for_logging(),
                               inputs.path_and_args.args,
                               inputs.tx.inert_identity(),
                               runtime::UnixTimestamp::from_secs(1),
                               std::nullopt,
                               std::move(result),
                               {},
                               std::nullopt};
    co_return isolate::FunctionRunOutcome{isolate::Payload::of(std::move(outcome)), false};
  }

  runtime::Future<isolate::FunctionRunOutcome> run_http_action(
      isolate::RunContext ctx, isolate::HttpActionRequest request, isolate::Payload,
      isolate::ConcurrencyPermit) override {
    function_runner::HttpActionRunInputs inputs =
        request.inputs.take<function_runner::HttpActionRunInputs>();
    HttpScript script;
    {
      std::lock_guard lock(mu_);
      script = http_script_;
      ++http_runs_;
    }
    HttpActionCall call{ctx.rt, inputs.request_head, std::move(inputs.body),
                        std::move(inputs.response_streamer)};
    if (!script) throw errors::Error("no HTTP action script");
    co_await script(call);
    udf::HttpActionOutcome outcome = udf::HttpActionOutcome::make(
        std::nullopt, inputs.request_head,
        common::identity::InertIdentity::from_identity(common::identity::Identity::system()),
        runtime::UnixTimestamp::from_secs(1), udf::HttpActionStreamed{}, std::nullopt, std::nullopt,
        sync_types::Duration::from_millis(0));
    co_return isolate::FunctionRunOutcome{isolate::Payload::of(std::move(outcome)), false};
  }

  void set_http_script(HttpScript script) {
    std::lock_guard lock(mu_);
    http_script_ = std::move(script);
  }
  int http_runs() {
    std::lock_guard lock(mu_);
    return http_runs_;
  }

 private:
  std::mutex mu_;
  HttpScript http_script_;
  int http_runs_ = 0;
};

// The analysed module "act.js" with the public actions "greet" and "fail".
inline model::modules::AnalyzedModule actions_module() {
  std::vector<model::modules::AnalyzedFunction> functions;
  for (const char* name : {"greet", "fail"}) {
    functions.push_back(model::modules::AnalyzedFunction::make(
        sync_types::FunctionName::from_str(name), std::nullopt, common::functions::UdfType::Action,
        model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
        model::modules::ReturnsValidator::unvalidated()));
  }
  model::modules::AnalyzedModule out;
  out.functions =
      value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(functions));
  return out;
}

}  // namespace quorva::local_backend::testing
