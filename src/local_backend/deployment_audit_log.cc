// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/deployment_audit_log.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>
#include <variant>

#include "common/http/http_response_error.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "local_backend/platform_doc.h"
#include "model/deployment_audit_log/events.h"
#include "value/value_json.h"

namespace quorva::local_backend::deployment_audit_log {

namespace http = common::http;
namespace dal = model::deployment_audit_log;
using common::identity::Identity;

namespace {

std::optional<uint64_t> unsigned_key(const http::extract::QueryParams& params,
                                     std::string_view key) {
  const std::optional<std::string> text = params.unique_text(key);
  if (!text) return std::nullopt;
  uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  if (text->empty()) params.fail(key, "cannot parse integer from empty string");
  if (ec == std::errc::result_out_of_range) params.fail(key, "number too large to fit in target type");
  if (ec != std::errc() || end != text->data() + text->size()) {
    params.fail(key, "invalid digit found in string");
  }
  return out;
}

void write_optional(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

ListDeploymentAuditLogEventsArgs ListDeploymentAuditLogEventsArgs::from_query(
    http::extract::QueryParams& params) {
  ListDeploymentAuditLogEventsArgs out;
  const std::optional<uint64_t> from = unsigned_key(params, "from");
  out.limit = unsigned_key(params, "limit");
  out.cursor = params.unique_text("cursor");
  if (!from) http::extract::QueryParams::fail_unkeyed("missing field `from`");
  out.from = *from;
  return out;
}

void write_entry(json::Writer& w, const dal::DeploymentAuditLogEntry& entry) {
  w.begin_object();
  w.key("actor").begin_object();
  std::visit(
      [&](const auto& actor) {
        using T = std::decay_t<decltype(actor)>;
        if constexpr (std::is_same_v<T, dal::DeploymentAuditLogActor::System>) {
          w.key("kind").string("system");
        } else if constexpr (std::is_same_v<T, dal::DeploymentAuditLogActor::Member>) {
          w.key("member_id").uint64(actor.member_id);
          w.key("kind").string("member");
        } else {
          w.key("member_id");
          if (actor.member_id) {
            w.uint64(*actor.member_id);
          } else {
            w.null();
          }
          w.key("token_id").uint64(actor.token_id);
          w.key("client_id");
          write_optional(w, actor.app_client_id);
          w.key("kind").string("token");
        }
      },
      entry.actor.v);
  w.end_object();
  w.key("action").string(entry.event.action());
  w.key("createTime").int64(entry.create_time);
  w.key("metadata").value(
      value::export_object(entry.event.metadata(), value::ValueFormat::CleanJson));
  w.key("clientIp");
  write_optional(w, entry.client_ip);
  w.key("clientUserAgent");
  write_optional(w, entry.client_user_agent);
  w.end_object();
}

runtime::Future<http::Response> list_audit_log_events(LocalAppState state, http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  http::extract::QueryParams params(request.query().value_or(""));
  const ListDeploymentAuditLogEventsArgs args = ListDeploymentAuditLogEventsArgs::from_query(params);
  require_operation(state, identity, keybroker::DeploymentOp::ViewAuditLog);
  const uint64_t limit = args.limit.value_or(kDefaultPageSize);
  if (limit == 0 || limit > kMaxPageSize) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "LimitOutOfRange",
        errors::ErrorText(
            fmt::format("The limit for audit logs must be between 1 and {}", kMaxPageSize))));
  }
  const keybroker::KeyBroker& broker = state.application.key_broker();
  std::optional<common::query::Cursor> start;
  if (args.cursor) start = broker.decrypt_cursor(*args.cursor);

  dal::DeploymentAuditLogPage page;
  {
    // Only reads: dropped without a commit.
    database::Transaction tx = co_await state.application.begin(identity);
    page = co_await dal::DeploymentAuditLogModel(tx).list_events_from_time(
        args.from, std::nullopt, limit, std::move(start));
  }
  std::optional<std::string> next;
  if (page.cursor && !page.cursor->position.is_end()) next = broker.encrypt_cursor(*page.cursor);

  std::string out;
  out.reserve(256 * page.entries.size() + 64);
  {
    json::Writer w(out);
    w.begin_object();
    w.key("items").begin_array();
    for (const dal::DeploymentAuditLogEntry& entry : page.entries) write_entry(w, entry);
    w.end_array();
    w.key("pagination");
    http::write_json(w, http::PaginationMetadata{next.has_value(), next});
    w.end_object();
  }
  co_return http::json_body_response(std::move(out));
}

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  group.routes.get("/list_audit_log_events", [state](http::Request& request) {
    return list_audit_log_events(state, request);
  });
  auto parameter = [](const char* name, bool required, json::Value schema,
                      const char* description) {
    return json::Object{{"name", name},
                        {"in", "query"},
                        {"description", description},
                        {"required", required},
                        {"schema", std::move(schema)}};
  };
  json::Array parameters{
      parameter("from", true, json::Object{{"type", "integer"}, {"format", "int64"}},
                "Only return events on or after this time, in milliseconds since epoch.\nPass "
                "the same value on every page of a paginated request."),
      parameter("limit", false, json::Object{{"type", json::Array{"integer", "null"}}},
                "Maximum number of events to return (defaults to 15, capped at 100)."),
      parameter("cursor", false, json::Object{{"type", json::Array{"string", "null"}}},
                "Cursor from a previous response to fetch the next page.")};
  group.doc.operation(
      "/list_audit_log_events", "get",
      platform_doc::operation(
          "Audit Log", "list_audit_log_events", "List audit log events",
          "List a deployment's audit log events on or after a timestamp, from least to\nmost "
          "recent. Pass the returned `cursor` (along with the same `from`) to\nfetch the next "
          "page.",
          platform_doc::json_ok(openapi::schema_ref("ListDeploymentAuditLogEventsResponse")),
          json::Object{{"parameters", std::move(parameters)}}));

  const json::Value nullable_string = json::Object{{"type", json::Array{"string", "null"}}};
  auto with_description = [](json::Value v, const char* d) {
    v.as_object().push_back("description", d);
    return v;
  };
  auto kind_enum = [](const char* kind) {
    return json::Object{{"type", "string"}, {"enum", json::Array{kind}}};
  };
  json::Array actions;
  for (dal::DeploymentAuditLogEventKind kind : dal::all_deployment_audit_log_event_kinds()) {
    actions.emplace_back(std::string(dal::action_name(kind)));
  }
  group.doc.component(
      "schemas", "ListDeploymentAuditLogEventsResponse",
      json::Object{
          {"type", "object"},
          {"required", json::Array{"items", "pagination"}},
          {"properties",
           json::Object{{"items", json::Object{{"type", "array"},
                                               {"items", openapi::schema_ref(
                                                             "DeploymentAuditLogEventResponse")},
                                               {"description",
                                                "The audit log events for this page, from least "
                                                "to most recent."}}},
                        {"pagination", openapi::schema_ref("PaginationMetadata")}}}});
  group.doc.component(
      "schemas", "DeploymentAuditLogEventResponse",
      json::Object{
          {"type", "object"},
          {"required", json::Array{"actor", "action", "createTime", "metadata"}},
          {"properties",
           json::Object{
               {"actor",
                openapi::schema_ref("AuditLogActor", "The identity that performed the action.")},
               {"action", json::Object{{"type", "string"}, {"enum", std::move(actions)}}},
               {"createTime", json::Object{{"type", "integer"},
                                           {"format", "int64"},
                                           {"description",
                                            "Time the event was created, in milliseconds since "
                                            "epoch."}}},
               {"metadata", openapi::schema_ref(
                                "Value", "Additional JSON metadata about the audit log event.")},
               {"clientIp", with_description(nullable_string,
                                             "IP address of the client that performed the "
                                             "action, if known.")},
               {"clientUserAgent",
                with_description(nullable_string,
                                 "User agent of the client that performed the action, if "
                                 "known.")}}}});
  json::Value system = json::Object{{"type", "object"},
                                    {"title", "System"},
                                    {"description", "The internal Quorva system."},
                                    {"required", json::Array{"kind"}},
                                    {"properties", json::Object{{"kind", kind_enum("system")}}}};
  json::Value member = json::Object{
      {"type", "object"},
      {"title", "Member"},
      {"description", "A member acting via the dashboard."},
      {"required", json::Array{"member_id", "kind"}},
      {"properties", json::Object{{"member_id", openapi::schema_ref("MemberId", "Member ID")},
                                  {"kind", kind_enum("member")}}}};
  json::Value token = json::Object{
      {"type", "object"},
      {"title", "Token"},
      {"description", "A deploy key or access token."},
      {"required", json::Array{"token_id", "kind"}},
      {"properties",
       json::Object{
           {"member_id",
            json::Object{{"oneOf", json::Array{json::Object{{"type", "null"}},
                                               openapi::schema_ref("MemberId")}},
                         {"description", "Member ID the token belongs to, if any."}}},
           {"token_id", openapi::schema_ref("AccessTokenId",
                                            "Token ID. `0` for legacy audit log rows created "
                                            "before token IDs\nwere recorded.")},
           {"client_id", with_description(nullable_string,
                                          "Client ID of the OAuth application, if the token "
                                          "belongs to one.")},
           {"kind", kind_enum("token")}}}};
  group.doc.component(
      "schemas", "AuditLogActor",
      json::Object{{"oneOf", json::Array{std::move(system), std::move(member), std::move(token)}},
                   {"description", "The identity that performed an audit log action."}});
  const json::Value id = json::Object{{"type", "integer"}, {"format", "int64"}, {"minimum", 0}};
  group.doc.component("schemas", "MemberId", id);
  group.doc.component("schemas", "AccessTokenId", id);
  group.doc.component("schemas", "Value", json::Object{});
  group.doc.component(
      "schemas", "PaginationMetadata",
      json::Object{{"type", "object"},
                   {"required", json::Array{"hasMore"}},
                   {"properties", json::Object{{"hasMore", json::Object{{"type", "boolean"}}},
                                               {"nextCursor", nullable_string}}}});
  return group;
}

}  // namespace quorva::local_backend::deployment_audit_log
