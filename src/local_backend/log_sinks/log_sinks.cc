#include "local_backend/log_sinks/log_sinks.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/log_sinks/requests.h"
#include "local_backend/platform_doc.h"
#include "model/log_sinks/types/posthog.h"
#include "model/log_sinks/types/sentry.h"
#include "model/log_sinks/types/shown_url.h"

namespace quorva::local_backend::log_sinks {

namespace {

namespace http = common::http;
namespace ml = model::log_sinks;
using application::LogSinkWithId;
using common::identity::Identity;
using keybroker::DeploymentOp;

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::into_error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

// ---- views

void write_status(json::Writer& w, const ml::SinkState& state) {
  w.key("status").begin_object();
  w.key("type").string(ml::SinkState::kVariantNames[state.index()]);
  if (const auto* failed = std::get_if<ml::SinkFailed>(&state)) w.key("reason").string(failed->reason);
  w.end_object();
}

void write_topics(json::Writer& w, const std::optional<TopicSet>& topics) {
  w.key("topics");
  if (!topics) {
    w.null();
    return;
  }
  w.begin_array();
  for (LogTopic t : *topics) w.string(events::log_streaming::to_string(t));
  w.end_array();
}

void write_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}

// A destination URL as views show it: credentials in its userinfo or query hidden.
void write_optional_url(json::Writer& w, std::string_view key,
                        const std::optional<std::string>& v) {
  if (v) w.key(key).string(ml::redact_url(*v));
}

void write_head(json::Writer& w, std::string_view tag, const LogSinkWithId& sink) {
  w.begin_object();
  w.key("logStreamType").string(tag);
  w.key("id").string(sink.id.encode());
  write_status(w, sink.status);
}

}  // namespace

std::optional<std::string> log_stream_config_json(const LogSinkWithId& sink) {
  std::string out;
  json::Writer w(out);
  const bool shown = std::visit(
      [&](const auto& stored) {
        using K = std::decay_t<decltype(stored)>;
        if constexpr (std::is_same_v<K, ml::LocalSinkConfig>) {
          return false;
        } else if constexpr (std::is_same_v<K, ml::DatadogConfig>) {
          const ml::DatadogConfig& c = stored;
          write_head(w, "datadog", sink);
          w.key("siteLocation").string(ml::to_string(c.site_location));
          w.key("ddTags").begin_array();
          for (const std::string& t : c.dd_tags) w.string(t);
          w.end_array();
          write_optional(w, "service", c.service);
          write_topics(w, c.topics);
        } else if constexpr (std::is_same_v<K, ml::WebhookConfig>) {
          const ml::WebhookConfig& c = stored;
          write_head(w, "webhook", sink);
          w.key("url").string(ml::redact_url(c.url.href()));
          w.key("format").string(ml::to_string(c.format));
          w.key("hmacSecret").string(c.hmac_secret);
          write_topics(w, c.topics);
        } else if constexpr (std::is_same_v<K, ml::AxiomConfig>) {
          const ml::AxiomConfig& c = stored;
          write_head(w, "axiom", sink);
          w.key("datasetName").string(c.dataset_name);
          w.key("attributes").begin_array();
          for (const ml::AxiomAttribute& a : c.attributes) {
            w.begin_object().key("key").string(a.key).key("value").string(a.value).end_object();
          }
          w.end_array();
          write_optional_url(w, "ingestUrl", c.ingest_url);
          write_topics(w, c.topics);
        } else if constexpr (std::is_same_v<K, ml::SentryConfig>) {
          const ml::SentryConfig& c = stored;
          write_head(w, "sentry", sink);
          if (c.tags) {
            w.key("tags").begin_object();
            for (const auto& [k, v] : *c.tags) w.key(k).string(v);
            w.end_object();
          }
        } else if constexpr (std::is_same_v<K, ml::PostHogLogsConfig>) {
          const ml::PostHogLogsConfig& c = stored;
          write_head(w, "postHogLogs", sink);
          write_optional_url(w, "host", c.host);
          write_optional(w, "serviceName", c.service_name);
          write_topics(w, c.topics);
        } else {
          const ml::PostHogErrorTrackingConfig& c = stored;
          write_head(w, "postHogErrorTracking", sink);
          write_optional_url(w, "host", c.host);
        }
        w.end_object();
        return true;
      },
      static_cast<const ml::SinkConfig::variant&>(sink.config));
  if (!shown) return std::nullopt;
  return out;
}

namespace {

// ---- handlers

runtime::Future<http::Response> list_log_streams(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, DeploymentOp::ViewIntegrations);
  const std::vector<LogSinkWithId> sinks =
      co_await application::list_log_sinks(state.application, identity);
  std::string out;
  {
    json::Writer w(out);
    w.begin_array();
    for (const LogSinkWithId& sink : sinks) {
      if (std::optional<std::string> view = log_stream_config_json(sink)) w.raw(*view);
    }
    w.end_array();
  }
  co_return http::json_body_response(std::move(out));
}

runtime::Future<http::Response> get_log_stream(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  std::string id = http::extract::Path<std::string>::extract(request).value;
  require_operation(state, identity, DeploymentOp::ViewIntegrations);
  const LogSinkWithId sink =
      co_await application::must_get_log_sink_with_id(state.application, identity, std::move(id));
  std::optional<std::string> view = log_stream_config_json(sink);
  if (!view) throw bad_request("UnsupportedLogStreamType", "This log stream type is not supported");
  co_return http::json_body_response(std::move(*view));
}

runtime::Future<http::Response> delete_log_stream(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  const std::string id_text = http::extract::Path<std::string>::extract(request).value;
  require_operation(state, identity, DeploymentOp::WriteIntegrations);
  const value::DeveloperDocumentId id = application::parse_log_stream_id(id_text);
  co_await state.application.remove_log_sink_by_id(identity, std::move(metadata), id);
  co_return http::Response(http::Status::ok);
}

std::string created_json(std::string_view tag, const value::DeveloperDocumentId& id,
                         const std::optional<std::string>& secret) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("logStreamType").string(tag).key("id").string(id.encode());
  if (secret) w.key("hmacSecret").string(*secret);
  w.end_object();
  return out;
}

runtime::Future<http::Response> create_log_stream(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  CreateLogStreamArgs body = (co_await http::extract_json<CreateLogStreamArgs>(request)).value;
  require_operation(state, identity, DeploymentOp::WriteIntegrations);
  const size_t kind = body.kind.index();
  const ml::SinkType type = sink_type_of_body(kind);
  if (co_await application::get_log_sink(state.application, identity, type)) {
    throw errors::into_error(errors::ErrorMetadata::conflict(
        "LogStreamAlreadyExists",
        fmt::format("{} log stream already exists for this deployment", ml::debug_name(type))));
  }
  std::optional<std::string> secret;
  ml::SinkConfig config = std::visit(
      [&](auto& args) -> ml::SinkConfig {
        using A = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<A, CreateDatadogArgs>) {
          return datadog_config(std::move(args));
        } else if constexpr (std::is_same_v<A, CreateWebhookArgs>) {
          secret = ml::generate_webhook_hmac_secret(*state.application.runtime());
          return webhook_config(std::move(args), *secret);
        } else if constexpr (std::is_same_v<A, CreateAxiomArgs>) {
          check_axiom_attribute_count(args.attributes.size());
          return axiom_config(std::move(args));
        } else if constexpr (std::is_same_v<A, CreateSentryArgs>) {
          return sentry_config(std::move(args));
        } else if constexpr (std::is_same_v<A, CreatePostHogLogsArgs>) {
          return posthog_logs_config(std::move(args));
        } else {
          return posthog_error_tracking_config(std::move(args));
        }
      },
      body.kind);
  const value::DeveloperDocumentId id =
      co_await state.application.add_log_sink(identity, std::move(metadata), std::move(config));
  co_return http::json_body_response(created_json(kKinds[kind].tag, id, secret));
}

runtime::Future<http::Response> update_log_stream(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  std::string id_text = http::extract::Path<std::string>::extract(request).value;
  UpdateLogStreamArgs body = (co_await http::extract_json<UpdateLogStreamArgs>(request)).value;
  require_operation(state, identity, DeploymentOp::WriteIntegrations);
  std::string read_id = id_text;
  const LogSinkWithId sink =
      co_await application::must_get_log_sink_with_id(state.application, identity, std::move(read_id));
  ml::SinkConfig config = merge_update(sink.config, std::move(body));
  co_await state.application.patch_log_sink_config(identity, std::move(metadata), id_text,
                                                    std::move(config));
  const value::DeveloperDocumentId id = application::parse_log_stream_id(id_text);
  co_await state.application.reset_log_sink_to_pending(id);
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> rotate_webhook_secret(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  std::string id_text = http::extract::Path<std::string>::extract(request).value;
  require_operation(state, identity, DeploymentOp::WriteIntegrations);
  std::string read_id = id_text;
  const LogSinkWithId sink =
      co_await application::must_get_log_sink_with_id(state.application, identity, std::move(read_id));
  const auto* stored = std::get_if<ml::WebhookConfig>(&sink.config);
  if (stored == nullptr) {
    throw bad_request("NoSecretToRotate", "This log stream does not have a secret to rotate.");
  }
  ml::WebhookConfig config = *stored;
  config.hmac_secret = ml::generate_webhook_hmac_secret(*state.application.runtime());
  const std::string secret = config.hmac_secret;
  ml::SinkConfig patched = config;
  co_await state.application.patch_log_sink_config(identity, std::move(metadata),
                                                    std::move(id_text), std::move(patched));
  std::string out;
  {
    json::Writer w(out);
    w.begin_object().key("logStreamType").string("webhook").key("hmacSecret").string(secret);
    w.end_object();
  }
  co_return http::json_body_response(std::move(out));
}

// ---- the API description

json::Value path_id(std::string description) {
  return json::Array{json::Object{{"name", "id"},
                                  {"in", "path"},
                                  {"description", std::move(description)},
                                  {"required", true},
                                  {"schema", json::Object{{"type", "string"}}}}};
}

json::Value property(json::Value type, std::string_view description) {
  json::Object o{{"type", std::move(type)}};
  if (!description.empty()) o.push_back("description", std::string(description));
  return o;
}

json::Value nullable(std::string_view type) { return json::Array{std::string(type), "null"}; }

constexpr std::string_view kTopicsDoc =
    "The topics this log stream is subscribed to. `null` means subscribed to\nall topics, "
    "including ones added in the future.";
constexpr std::string_view kSecretDoc = "Use this secret to verify webhook signatures.";

json::Value view_schema(std::string_view title, json::Object properties,
                        std::vector<std::string_view> required) {
  json::Object all{{"id", property("string", "")},
                   {"status", openapi::schema_ref("LogStreamStatus", "Status of the log stream")}};
  for (auto& [k, v] : properties) all.push_back(k, v);
  json::Array names{"id", "status"};
  for (std::string_view r : required) names.emplace_back(std::string(r));
  return json::Object{{"type", "object"},
                      {"title", std::string(title)},
                      {"required", std::move(names)},
                      {"properties", std::move(all)}};
}

std::vector<std::pair<std::string, json::Value>> view_schemas() {
  std::vector<std::pair<std::string, json::Value>> out;
  json::Array states;
  for (std::string_view tag : {"pending", "restarting", "failed", "active", "deleting"}) {
    json::Object props{{"type", json::Object{{"type", "string"}, {"enum", json::Array{std::string(tag)}}}}};
    json::Array required{"type"};
    if (tag == "failed") {
      props.push_back("reason", property("string", ""));
      required.emplace_back("reason");
    }
    states.push_back(json::Object{
        {"type", "object"}, {"required", std::move(required)}, {"properties", std::move(props)}});
  }
  out.emplace_back("LogStreamStatus", json::Object{{"oneOf", std::move(states)},
                                                   {"description", "Status of a log stream"}});
  const json::Value topics = json::Object{{"type", nullable("array")},
                                          {"items", openapi::schema_ref("LogTopic")},
                                          {"description", std::string(kTopicsDoc)}};
  static constexpr std::string_view kViewNames[] = {
      "DatadogLogStreamConfig", "WebhookLogStreamConfig",     "AxiomLogStreamConfig",
      "SentryLogStreamConfig",  "PostHogLogsLogStreamConfig", "PostHogErrorTrackingLogStreamConfig"};
  std::vector<json::Value> views;
  views.push_back(view_schema(
      "DatadogConfig",
      {{"siteLocation",
        openapi::schema_ref("DatadogSiteLocation", "Location of your Datadog deployment.")},
       {"ddTags", json::Object{{"type", "array"},
                               {"items", json::Object{{"type", "string"}}},
                               {"description",
                                "Optional comma-separated list of tags. These are sent to Datadog "
                                "in each\nlog event via the `ddtags` field."}}},
       {"service", property(nullable("string"), "Service name used as a special tag in Datadog.")},
       {"topics", topics}},
      {"siteLocation", "ddTags"}));
  views.push_back(view_schema(
      "WebhookConfig",
      {{"url", property("string", "URL to send logs to.")},
       {"format", openapi::schema_ref("WebhookFormat",
                                      "Format for the webhook payload. JSONL sends one object per "
                                      "line of\nrequest, JSON sends one array per request.")},
       {"hmacSecret", property("string", kSecretDoc)},
       {"topics", topics}},
      {"url", "format", "hmacSecret"}));
  views.push_back(view_schema(
      "AxiomConfig",
      {{"datasetName",
        property("string", "Name of the dataset in Axiom. This is where the logs will be sent.")},
       {"attributes", json::Object{{"type", "array"},
                                   {"items", openapi::schema_ref("AxiomAttribute")},
                                   {"description",
                                    "Optional list of attributes. These are extra fields and "
                                    "values sent to\nAxiom in each log event."}}},
       {"ingestUrl", property(nullable("string"), "Optional ingest endpoint for Axiom")},
       {"topics", topics}},
      {"datasetName", "attributes"}));
  views.push_back(view_schema(
      "SentryConfig",
      {{"tags", json::Object{{"type", nullable("object")},
                             {"additionalProperties", json::Object{{"type", "string"}}},
                             {"description", "Tags to add to all events routed to Sentry."}}}},
      {}));
  views.push_back(view_schema(
      "PostHogLogsConfig",
      {{"host", property(nullable("string"), "PostHog host URL.")},
       {"serviceName", property(nullable("string"), "OTLP service.name attribute.")},
       {"topics", topics}},
      {}));
  views.push_back(view_schema("PostHogErrorTrackingConfig",
                              {{"host", property(nullable("string"), "PostHog host URL.")}}, {}));
  json::Array configs;
  for (size_t i = 0; i < views.size(); ++i) {
    configs.push_back(
        tagged_member(openapi::schema_ref(kViewNames[i]), kKinds[i].tag, kKinds[i].title));
    out.emplace_back(std::string(kViewNames[i]), std::move(views[i]));
  }
  out.emplace_back("LogStreamConfig", json::Object{{"oneOf", std::move(configs)}});
  for (auto& s : shared_schemas()) out.push_back(std::move(s));
  return out;
}

json::Value id_and_tag(std::string_view tag, std::string_view title, bool secret) {
  json::Object props{{"logStreamType",
                      json::Object{{"type", "string"}, {"enum", json::Array{std::string(tag)}}}}};
  json::Array required;
  if (secret) {
    props.push_back("hmacSecret", property("string", ""));
    required.emplace_back("hmacSecret");
  } else {
    props.push_back("id", property("string", ""));
    required.emplace_back("id");
  }
  required.emplace_back("logStreamType");
  return json::Object{{"type", "object"},
                      {"title", std::string(title)},
                      {"required", std::move(required)},
                      {"properties", std::move(props)}};
}

std::vector<std::pair<std::string, json::Value>> response_schemas() {
  std::vector<std::pair<std::string, json::Value>> out;
  out.emplace_back("CreateWebhookLogStreamResponse",
                   json::Object{{"type", "object"},
                                {"required", json::Array{"id", "hmacSecret"}},
                                {"properties", json::Object{{"id", property("string", "")},
                                                            {"hmacSecret",
                                                             property("string", kSecretDoc)}}}});
  json::Array created{tagged_member(openapi::schema_ref("CreateWebhookLogStreamResponse"),
                                    "webhook", "Webhook")};
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i].tag != "webhook") created.push_back(id_and_tag(kKinds[i].tag, kKinds[i].title, false));
  }
  out.emplace_back("CreateLogStreamResponse", json::Object{{"oneOf", std::move(created)}});
  out.emplace_back("RotateLogStreamSecretResponse",
                   json::Object{{"oneOf", json::Array{id_and_tag("webhook", "Webhook", true)}}});
  return out;
}

void add_schemas(openapi::Document& doc, std::vector<std::pair<std::string, json::Value>> schemas) {
  for (auto& [name, schema] : schemas) doc.component("schemas", name, std::move(schema));
}

}  // namespace

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  auto route = [state](auto handler) {
    return [state, handler](http::Request& r) { return handler(state, r); };
  };
  group.routes.get("/list_log_streams", route(&list_log_streams));
  group.routes.get("/get_log_stream/:id", route(&get_log_stream));
  group.routes.post("/delete_log_stream/:id", route(&delete_log_stream));
  group.routes.post("/create_log_stream", route(&create_log_stream));
  group.routes.post("/update_log_stream/:id", route(&update_log_stream));
  group.routes.post("/rotate_webhook_secret/:id", route(&rotate_webhook_secret));

  const std::string tag = "Log Streams";
  openapi::Document& doc = group.doc;
  const auto ok_ref = [](std::string_view name) {
    return platform_doc::json_ok(openapi::schema_ref(name));
  };
  doc.operation("/list_log_streams", "get",
                platform_doc::operation(
                    tag, "list_log_streams", "List log streams",
                    "List configs for all existing log streams in a deployment.",
                    platform_doc::json_ok(json::Object{{"type", "array"},
                                                       {"items", openapi::schema_ref("LogStreamConfig")}})));
  doc.operation("/get_log_stream/{id}", "get",
                platform_doc::operation(tag, "get_log_stream", "Get log stream",
                                        "Get the config for a specific log stream by id.",
                                        ok_ref("LogStreamConfig"),
                                        json::Object{{"parameters",
                                                      path_id("id of the log stream to retrieve")}}));
  add_schemas(doc, view_schemas());
  doc.operation("/delete_log_stream/{id}", "post",
                platform_doc::operation(tag, "delete_log_stream", "Delete log stream",
                                        "Delete the deployment's log stream with the given id.",
                                        platform_doc::empty_ok(),
                                        json::Object{{"parameters",
                                                      path_id("id of the log stream to delete")}}));
  doc.operation(
      "/create_log_stream", "post",
      platform_doc::operation(
          tag, "create_log_stream", "Create log stream",
          "Create a new log stream for the deployment. Errors if a log stream of the\ngiven type "
          "already exists.",
          ok_ref("CreateLogStreamResponse"),
          json::Object{{"requestBody",
                        platform_doc::json_body(openapi::schema_ref("CreateLogStreamArgs"))}}));
  add_schemas(doc, create_args_schemas());
  add_schemas(doc, response_schemas());
  doc.operation(
      "/update_log_stream/{id}", "post",
      platform_doc::operation(
          tag, "update_log_stream", "Update log stream",
          "Update an existing log stream for the deployment. Omit a field to keep the\nexisting "
          "value, and use `null` to unset a field.",
          platform_doc::empty_ok(),
          json::Object{{"parameters", path_id("id of the log stream to update")},
                       {"requestBody",
                        platform_doc::json_body(openapi::schema_ref("UpdateLogStreamArgs"))}}));
  add_schemas(doc, update_args_schemas());
  doc.operation(
      "/rotate_webhook_secret/{id}", "post",
      platform_doc::operation(
          tag, "rotate_webhook_secret", "Rotate webhook log stream secret",
          "Rotate the secret for the webhook log stream.",
          ok_ref("RotateLogStreamSecretResponse"),
          json::Object{{"parameters",
                        path_id("id of the webhook log stream for which to rotate the secret")}}));
  return group;
}

}  // namespace quorva::local_backend::log_sinks
