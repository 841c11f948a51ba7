#include "local_backend/deploy_config2/deploy2.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/deploy_config/types.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "local_backend/admin.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/deploy_config2/report.h"
#include "local_backend/deploy_config2/types.h"
#include "model/deployment_audit_log/push_diffs.h"

namespace quorva::local_backend::deploy_config2 {

namespace http = common::http;
namespace push = application::deploy_config;
using common::identity::Identity;

namespace {

constexpr std::string_view kLogTarget = "local_backend::deploy_config2";

errors::Error push_failure(errors::Error e) {
  return errors::wrap_error_message(
      std::move(e), [](std::string msg) { return "Hit an error while pushing: " + msg; });
}

// Runs `f`, rewording its failure with the push prefix.
template <typename F>
auto with_push_prefix(F f) -> decltype(f()) {
  std::optional<errors::Error> failure;
  try {
    co_return co_await f();
  } catch (const errors::Error& e) {
    failure.emplace(e);
  }
  throw push_failure(std::move(*failure));
}

push::ProjectConfig project_config(push::StartPushRequest request) {
  try {
    return std::move(request).into_project_config();
  } catch (const errors::Error& e) {
    throw errors::Error(errors::ErrorMetadata::bad_request("InvalidConfig", e.display()));
  }
}

// The body, then the caller checked for `Deploy`.
template <typename T>
runtime::Future<std::pair<T, Identity>> authorized_body(const LocalAppState& state,
                                                        http::Request& request) {
  T body = co_await read_push_body<T>(request);
  Identity identity = co_await must_be_deployer_from_key(state, body.admin_key);
  co_return std::make_pair(std::move(body), std::move(identity));
}

// 200 with the JSON that `write` writes.
template <typename F>
http::Response json_answer(F&& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return http::json_body_response(std::move(out));
}

}  // namespace

runtime::Future<http::Response> start_push(LocalAppState state, http::Request& request) {
  auto [body, identity] = co_await authorized_body<push::StartPushRequest>(state, request);
  push::ProjectConfig config = project_config(std::move(body));
  auto started = co_await with_push_prefix(
      [&]() { return state.application.start_push(std::move(config)); });
  push::SerializedStartPushResponse answer = push::SerializedStartPushResponse::from(started.first);
  co_return json_answer([&](json::Writer& w) { answer.write_json(w); });
}

runtime::Future<http::Response> evaluate_push(LocalAppState state, http::Request& request) {
  auto [body, identity] = co_await authorized_body<push::StartPushRequest>(state, request);
  push::ProjectConfig config = project_config(std::move(body));
  model::components::SchemaChange change = co_await with_push_prefix(
      [&]() { return state.application.evaluate_push(std::move(config)); });
  SerializedEvaluatePushResponse answer{model::components::SerializedSchemaChange::from(change)};
  co_return json_answer([&](json::Writer& w) { write_json(w, answer); });
}

runtime::Future<http::Response> evaluate_schema(LocalAppState state, http::Request& request) {
  auto [body, identity] = co_await authorized_body<push::StartPushRequest>(state, request);
  push::ProjectConfig config = project_config(std::move(body));
  application::EvaluateSchemaPredictionResponse prediction =
      co_await state.application.evaluate_schema_prediction(std::move(config));
  co_return json_answer([&](json::Writer& w) { application::write_json(w, prediction); });
}

runtime::Future<http::Response> wait_for_schema(LocalAppState state, http::Request& request) {
  auto [body, identity] = co_await authorized_body<WaitForSchemaRequest>(state, request);
  model::components::SchemaChange change = body.schema_change.to_schema_change();
  const auto timeout = std::chrono::milliseconds(
      body.timeout_ms.value_or(WaitForSchemaRequest::kDefaultTimeoutMs));
  application::SchemaStatus status = co_await state.application.wait_for_schema(
      std::move(identity), std::move(change), std::chrono::duration_cast<runtime::Duration>(timeout));
  application::SchemaStatusJson answer = application::SchemaStatusJson::from(status);
  co_return json_answer([&](json::Writer& w) { answer.write_json(w); });
}

runtime::Future<http::Response> finish_push(LocalAppState state, http::Request& request) {
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  auto [body, identity] = co_await authorized_body<FinishPushRequest>(state, request);
  push::StartPushResponse start = push::StartPushResponse::try_from(std::move(body.start_push));
  std::optional<model::deployment_audit_log::PushMessage> message;
  if (body.message) message = model::deployment_audit_log::PushMessage::try_from(*body.message);
  push::FinishPushDiff diff;
  {
    common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
        "local_backend::deploy_config2::finish_push_internal");
    if (body.dry_run) {
      log::info(kLogTarget, "Skipping finish_push in dry run");
    } else {
      diff = co_await with_push_prefix([&]() {
        return state.application.finish_push(std::move(identity), std::move(start),
                                             std::move(metadata), std::move(message));
      });
    }
  }
  json::Value answer = push::SerializedFinishPushDiff::try_from(diff).to_json();
  co_return json_answer([&](json::Writer& w) { w.value(answer); });
}

runtime::Future<http::Response> report_push_completed_handler(LocalAppState state,
                                                              http::Request& request) {
  auto [body, identity] = co_await authorized_body<ReportPushCompletedRequest>(state, request);
  std::vector<common::tracing::SpanRecord> spans = convert_spans(body.spans);
  log::debug(kLogTarget, "Received spans: {}", describe_spans(spans));
  co_return json_answer([](json::Writer& w) { w.null(); });
}

void add_deploy2_routes(http::Router& router, const LocalAppState& state) {
  router.post("/deploy2/start_push", push_route(state, &start_push));
  router.post("/deploy2/evaluate_push", push_route(state, &evaluate_push));
  router.post("/deploy2/evaluate_schema", push_route(state, &evaluate_schema));
  router.post("/deploy2/wait_for_schema", push_route(state, &wait_for_schema));
  router.post("/deploy2/finish_push", push_route(state, &finish_push));
  router.post("/deploy2/report_push_completed", push_route(state, &report_push_completed_handler));
}

}  // namespace quorva::local_backend::deploy_config2
