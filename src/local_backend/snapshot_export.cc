// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/snapshot_export.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "application/admin.h"
#include "common/component_refs/component_id_text.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "keybroker/tokens.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/dashboard.h"
#include "local_backend/parse.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/router.h"
#include "local_backend/storage/storage.h"
#include "model/exports/exports.h"
#include "storage/storage_ext.h"

namespace quorva::local_backend::snapshot_export {

namespace http = common::http;
namespace cc = common::components;
namespace audit_events = model::deployment_audit_log::audit_events;
using common::identity::Identity;
using keybroker::DeploymentOp;
using model::exports::Export;
using model::exports::ExportsModel;
using model::exports::ParsedExport;

namespace {

constexpr std::string_view kSpanPrefix = "local_backend::snapshot_export::";

common::tracing::Span handler_span(std::string_view handler) {
  return common::tracing::Span::enter_with_local_parent(
      fmt::format("{}{}::{{{{closure}}}}", kSpanPrefix, handler));
}

[[noreturn]] void fail(errors::ErrorMetadata metadata, std::string inner = {}) {
  errors::Error e = errors::into_error(std::move(metadata));
  if (!inner.empty()) e.context(std::move(inner));
  throw e;
}

// The member and access token of an admin caller (recorded in a download token).
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> admin_of(const Identity& identity) {
  const common::identity::AdminIdentity* admin = nullptr;
  if (const auto* a = std::get_if<Identity::InstanceAdmin>(&identity.variant())) admin = &a->admin;
  if (const auto* a = std::get_if<Identity::ActingUser>(&identity.variant())) admin = &a->admin;
  if (admin == nullptr) return {std::nullopt, std::nullopt};
  std::optional<uint64_t> member;
  if (const auto* m = std::get_if<common::identity::AdminIdentityPrincipal::Member>(
          &admin->principal.who)) {
    member = m->id.value;
  }
  return {member, admin->token_id};
}

// An export reference: a row's id, or else a snapshot timestamp in decimal ("+" allowed).
using ExportReference = std::variant<value::DeveloperDocumentId, uint64_t>;

std::optional<ExportReference> parse_reference(std::string_view text) {
  auto id = value::DeveloperDocumentId::decode(text);
  if (id.ok()) return ExportReference(std::move(id).value());
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return ExportReference(n);
}

std::string reference_text(const ExportReference& ref) {
  if (const auto* id = std::get_if<value::DeveloperDocumentId>(&ref)) return id->encode();
  return std::to_string(std::get<uint64_t>(ref));
}

runtime::Future<std::optional<ParsedExport>> find_export(database::Transaction& tx,
                                                         const ExportReference& ref) {
  if (const auto* id = std::get_if<value::DeveloperDocumentId>(&ref)) {
    co_return co_await ExportsModel(tx).get(*id);
  }
  co_return co_await ExportsModel(tx).completed_at(static_cast<int64_t>(std::get<uint64_t>(ref)));
}

// The export a client's `snapshot_id` names: text that is no id is 400 "BadSnapshotId" (as for a
// download), an id of no export (or of another table's document) 404 "ExportNotFound".
runtime::Future<ParsedExport> must_get(database::Transaction& tx, const std::string& text) {
  auto id = value::DeveloperDocumentId::decode(text);
  if (!id.ok()) {
    fail(errors::ErrorMetadata::bad_request("BadSnapshotId", "Snapshot Id did not parse to an ID."),
         std::move(id).error().display());
  }
  std::optional<ParsedExport> row = co_await ExportsModel(tx).get(id.value());
  if (!row) {
    fail(errors::ErrorMetadata::not_found(
        "ExportNotFound", fmt::format("The requested export {} was not found", text)));
  }
  co_return std::move(*row);
}

}  // namespace

SetExportExpirationRequest SetExportExpirationRequest::read(json::Reader& r,
                                                            const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"expirationTsNs"};
  static constexpr size_t kRequired[] = {0};
  SetExportExpirationRequest out;
  read_record(r, step, "struct SetExportExpirationRequest", kFields, kRequired,
              [&](size_t, const json::PathStep& at) {
                // Stored as a signed timestamp: what does not fit is no time the server holds.
                out.expiration_ts_ns = json::at_step(at, [&] {
                  return json::read_unsigned(r, std::numeric_limits<int64_t>::max(),
                                             "a time in nanoseconds since the epoch below 2^63");
                });
              });
  return out;
}

runtime::Future<http::Response> request_zip_export(LocalAppState state, http::Request& request) {
  common::tracing::Span span = handler_span("request_zip_export");
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  http::extract::QueryParams query(request.query().value_or(""));
  const std::optional<bool> include_storage_arg = query.boolean("includeStorage");
  const std::optional<std::string> component_arg = query.unique_text("component");
  const bool include_storage = include_storage_arg.value_or(false);

  const cc::ComponentId component = parse_component_id(component_arg);
  require_operation(state, identity, DeploymentOp::CreateBackups);
  database::Transaction tx = co_await state.application.begin(identity);
  cc::ComponentPath path = application::requested_component_path(tx, component);
  ExportsModel exports(tx);
  // Both lookups enter the read set: of two racing requests, the later commit conflicts.
  const std::optional<ParsedExport> requested = co_await exports.export_in_state("requested");
  const std::optional<ParsedExport> in_progress = co_await exports.export_in_state("in_progress");
  if (requested || in_progress) {
    fail(errors::ErrorMetadata::bad_request(
             "ExportInProgress", "There is already an export requested or in progress."),
         "Can only have one export requested or in progress at once");
  }
  const uint64_t expiration = tx.begin_timestamp().ts().nanos() + kDefaultExportExpirationNs;
  const Export row = Export::requested(model::exports::ExportFormat{include_storage}, component,
                                       model::exports::ExportRequestor::SnapshotExport, expiration);
  const value::ResolvedDocumentId id =
      co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
          .insert(model::exports::ExportsTable::table_name(), row.to_object());
  std::vector<model::deployment_audit_log::DeploymentAuditLogEvent> events{
      {audit_events::RequestExport{id.developer_id.encode(), cc::serialize_to_string(component),
                                   std::move(path),
                                   include_storage ? "zip_with_storage" : "zip",
                                   "snapshot_export"}}};
  (void)co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), metadata, database::WriteSource::system("request_export"));
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> request_zip_export_token(LocalAppState state,
                                                         http::Request& request) {
  common::tracing::Span span = handler_span("request_zip_export_token");
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const std::string id = http::extract::Path<std::string>::extract(request).value;
  require_operation(state, identity, DeploymentOp::DownloadBackups);
  const auto [member, token_id] = admin_of(identity);
  const std::string token = keybroker::issue_export_download_token(
      state.application.key_broker(), *state.application.runtime(), id, member, token_id);
  std::string out;
  {
    json::Writer w(out);
    w.begin_object();
    w.key("token").string(token);
    w.end_object();
  }
  co_return http::json_body_response(std::move(out));
}

runtime::Future<http::Response> get_zip_export(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const std::string id_text = http::extract::Path<std::string>::extract(request).value;
  http::extract::QueryParams query(request.query().value_or(""));
  const std::optional<std::string> token = query.unique_text("token");

  if (token.has_value()) {
    (void)keybroker::check_export_download_token(
        state.application.key_broker(), *state.application.runtime(), *token, id_text,
        std::chrono::seconds(kExportDownloadTokenSecs));
    identity = Identity::system();
  } else {
    require_operation(state, identity, DeploymentOp::DownloadBackups);
  }
  const std::optional<ExportReference> reference = parse_reference(id_text);
  if (!reference) {
    fail(errors::ErrorMetadata::bad_request("BadSnapshotId", "Snapshot Id did not parse to an ID."));
  }
  const std::string shown = reference_text(*reference);

  storage::ObjectKey object_key = storage::ObjectKey::try_from("export.zip");
  uint64_t start_ts = 0;
  {
    // The transaction is dropped before storage is contacted: the download holds none.
    database::Transaction tx = co_await state.application.begin(identity);
    const std::optional<ParsedExport> row = co_await find_export(tx, *reference);
    if (!row) {
      fail(errors::ErrorMetadata::not_found(
          "ExportNotFound", fmt::format("The requested export {} was not found", shown)));
    }
    const auto* completed = std::get_if<Export::Completed>(&row->value().state());
    if (completed == nullptr) {
      fail(errors::ErrorMetadata::bad_request(
          "ExportNotComplete", fmt::format("The requested export {} has not completed", shown)));
    }
    object_key = completed->zip_object_key;
    start_ts = completed->start_ts.nanos();
  }
  std::optional<storage::StorageGetStream> object =
      co_await storage::get(state.application.application_storage().exports, object_key);
  if (!object) {
    fail(errors::ErrorMetadata::not_found(
        "ExportNotFound", fmt::format("The requested export {}/{} was not found", start_ts,
                                      storage::debug_string(object_key))));
  }
  const std::string filename = fmt::format("snapshot_{}_{}.zip", state.instance_name, start_ts);
  http::Response response(http::Status::ok);
  response.headers.set(http::Field::content_length, std::to_string(object->content_length));
  response.headers.set(ContentDispositionAttachment::kName,
                       ContentDispositionAttachment{filename}.encode());
  response.headers.set(http::Field::cache_control, std::string(kDownloadCacheControl));
  response.stream = storage_api::stored_body(std::move(object->stream));
  co_return response;
}

runtime::Future<http::Response> set_export_expiration(LocalAppState state, http::Request& request) {
  common::tracing::Span span = handler_span("set_export_expiration");
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  const std::string snapshot_text = http::extract::Path<std::string>::extract(request).value;
  const SetExportExpirationRequest body =
      (co_await http::extract_json<SetExportExpirationRequest>(request)).value;
  require_operation(state, identity, DeploymentOp::DeleteBackups);
  database::Transaction tx = co_await state.application.begin(identity);
  const ParsedExport row = co_await must_get(tx, snapshot_text);
  const value::DeveloperDocumentId id = row.id().developer_id;
  Export next = row.value();
  auto* completed = std::get_if<Export::Completed>(&next.state_mut());
  if (completed == nullptr) {
    fail(errors::ErrorMetadata::bad_request(
             "ExportNotComplete",
             fmt::format("The requested export {} has not completed", snapshot_text)),
         "Can only set expiration on completed exports");
  }
  completed->expiration_ts = body.expiration_ts_ns;
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(row.id(), next.to_object());
  std::vector<model::deployment_audit_log::DeploymentAuditLogEvent> events{
      {audit_events::SetExportExpiration{id.encode(),
                                         static_cast<int64_t>(body.expiration_ts_ns / 1000000)}}};
  (void)co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), metadata,
      database::WriteSource::system("set_export_expiration"));
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> cancel_export(LocalAppState state, http::Request& request) {
  common::tracing::Span span = handler_span("cancel_export");
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  const model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  const std::string snapshot_text = http::extract::Path<std::string>::extract(request).value;
  require_operation(state, identity, DeploymentOp::ImportBackups);
  database::Transaction tx = co_await state.application.begin(identity);
  const ParsedExport row = co_await must_get(tx, snapshot_text);
  const value::DeveloperDocumentId id = row.id().developer_id;
  const auto& current = row.value().state();
  if (!std::holds_alternative<Export::Requested>(current) &&
      !std::holds_alternative<Export::InProgress>(current)) {
    fail(errors::ErrorMetadata::bad_request(
        "CannotCancelExport", "Can only cancel an export that hasn't completed or failed"));
  }
  const Export next = row.value().canceled(tx.begin_timestamp().ts());
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(row.id(), next.to_object());
  std::vector<model::deployment_audit_log::DeploymentAuditLogEvent> events{
      {audit_events::CancelExport{id.encode()}}};
  (void)co_await state.application.commit_with_audit_log_events(
      std::move(tx), std::move(events), metadata, database::WriteSource::system("cancel_export"));
  co_return http::Response(http::Status::ok);
}

void add_routes(http::Router& router, const LocalAppState& state) {
  router.post("/request/zip",
              [state](http::Request& request) { return request_zip_export(state, request); });
  router.get("/zip/:id", [state](http::Request& request) { return get_zip_export(state, request); });
  router.post("/zip/:id/token",
              [state](http::Request& request) { return request_zip_export_token(state, request); });
  router.post("/set_expiration/:snapshot_id",
              [state](http::Request& request) { return set_export_expiration(state, request); });
  router.post("/cancel/:snapshot_id",
              [state](http::Request& request) { return cancel_export(state, request); });
}

}  // namespace quorva::local_backend::snapshot_export
