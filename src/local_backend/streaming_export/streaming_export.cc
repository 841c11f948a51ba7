// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/streaming_export/streaming_export.h"

#include "local_backend/streaming_export/active_syncs.h"
#include "local_backend/streaming_export/table_schemas.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "application/streaming_export/streaming_export.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "common/http/http_response_error.h"
#include "common/tracing/span.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "common/http/client_version.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "database/database_snapshot.h"
#include "errors/error_chain.h"
#include "keybroker/broker.h"
#include "streaming_export/resolved_filter.h"
#include "streaming_export/sync_cursor.h"
#include "application/streaming_export/streaming_export.h"
#include "sync_types/timestamp.h"
#include "value/value_json.h"

namespace quorva::local_backend::streaming_export {

namespace http = common::http;
namespace se = common::types::streaming_export;
using common::identity::Identity;
using sync_types::Timestamp;

namespace {

constexpr std::string_view kTarget = "local_backend::streaming_export";
constexpr std::string_view kListSnapshotRoute = "/api/list_snapshot";
constexpr std::string_view kDocumentDeltasRoute = "/api/document_deltas";

[[noreturn]] void bad_request(std::string_view tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      errors::ErrorText(std::string(tag)), errors::ErrorText(std::move(message))));
}

// ---- Reading the arguments

using Members = std::vector<std::pair<std::string, json::Value>>;

// The selection keys of a query string, each as text (a repeated key twice).
Members query_selection_members(const http::extract::QueryParams& params) {
  Members out;
  for (std::string_view key : {"selection", "table_name", "tableName", "component"}) {
    try {
      if (std::optional<std::string> v = params.unique_text(key)) {
        out.emplace_back(std::string(key), json::Value(std::move(*v)));
      }
    } catch (const errors::Error&) {
      const std::string first = params.text(key).value_or("");
      out.emplace_back(std::string(key), json::Value(first));
      out.emplace_back(std::string(key), json::Value(first));
    }
  }
  return out;
}

std::optional<int64_t> query_i64(const http::extract::QueryParams& params, std::string_view key) {
  const std::optional<std::string> text = params.unique_text(key);
  if (!text) return std::nullopt;
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  if (text->empty()) params.fail(key, "cannot parse integer from empty string");
  if (ec == std::errc::result_out_of_range) params.fail(key, "number too large to fit in target type");
  if (ec != std::errc() || end != text->data() + text->size()) {
    params.fail(key, "invalid digit found in string");
  }
  return out;
}

// A JSON object body: the named members read here (null counts as absent), every other member
// handed to the selection.
struct BodyMembers {
  std::map<std::string, json::Value> own;
  Members rest;
};
BodyMembers body_members_of(const json::Value& v, const json::PathStep& at,
                            std::initializer_list<std::string_view> own_keys,
                            std::string_view record_name) {
  return json::at_step(at, [&] {
    if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v, json::NullWording::kNull), record_name));
    BodyMembers out;
    for (const json::Member& m : v.as_object()) {
      bool own = false;
      for (std::string_view k : own_keys) own = own || m.key == k;
      if (!own) {
        out.rest.emplace_back(m.key, m.value);
        continue;
      }
      if (out.own.contains(m.key)) json::fail_data(json::duplicate_field(m.key));
      out.own.emplace(m.key, m.value);
    }
    return out;
  });
}
BodyMembers read_body_members(json::Reader& r, const json::PathStep& at,
                              std::initializer_list<std::string_view> own_keys,
                              std::string_view record_name) {
  const json::Value v = r.read_value();
  return body_members_of(v, at, own_keys, record_name);
}

std::optional<int64_t> member_i64(const BodyMembers& b, std::string_view key, const json::PathStep& at) {
  const auto it = b.own.find(std::string(key));
  if (it == b.own.end() || it->second.is_null()) return std::nullopt;
  const json::PathStep step = at.name(key);
  return json::at_step(step, [&]() -> int64_t {
    if (it->second.is_number()) {
      if (const std::optional<int64_t> n = it->second.as_number().as_i64();
          n && it->second.as_number().is_integer()) {
        return *n;
      }
    }
    json::fail_data(json::invalid_type(json::describe(it->second, json::NullWording::kNull), "i64"));
  });
}

std::optional<std::string> member_string(const BodyMembers& b, std::string_view key,
                                         const json::PathStep& at) {
  const auto it = b.own.find(std::string(key));
  if (it == b.own.end() || it->second.is_null()) return std::nullopt;
  const json::PathStep step = at.name(key);
  return json::at_step(step, [&]() -> std::string {
    if (!it->second.is_string()) {
      json::fail_data(json::invalid_type(json::describe(it->second, json::NullWording::kNull), "a string"));
    }
    return it->second.as_string();
  });
}

// The selection a request names, checked: a name that does not convert, or a table without its
// `_id`, is the caller's fault.
database::StreamingExportSelection export_selection(se::SelectionArg arg) {
  try {
    return database::StreamingExportSelection::try_from(std::move(arg).into_selection());
  } catch (errors::Error& e) {
    const std::string chain = e.chain();
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        errors::ErrorText(std::string("InvalidSelection")),
        errors::ErrorText("Invalid selection: " + chain)));
  }
}

value::ValueFormat format_of(const std::optional<std::string>& format) {
  return format ? value::value_format_from_str(*format) : value::ValueFormat::CleanJson;
}

// About the length of a page's body, so that it is written into one buffer and not copied again
// as it grows: each document's size and room for its names and timestamp.
template <typename Entries>
size_t body_size_hint(const Entries& entries) {
  size_t bytes = 64;
  for (const auto& e : entries) {
    bytes += 96 + e.table.as_str().size();
    if constexpr (requires { e.document.value; }) {
      bytes += e.document.value.size();
    } else if (e.document) {
      bytes += e.document->value.size();
    }
  }
  return bytes;
}

// ---- The operations

runtime::Future<http::Response> do_list_snapshot(LocalAppState state,
                                                 std::shared_ptr<database::ListSnapshotCache> cache,
                                                 Identity identity, ListSnapshotArgs args) {
  log::info(kTarget, "Received call to list_snapshot with snapshot={} cursor={}",
            args.snapshot ? std::to_string(*args.snapshot) : "None", args.cursor.value_or("None"));
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  std::optional<Timestamp> snapshot;
  if (args.snapshot) {
    if (*args.snapshot < 0) {
      bad_request("SnapshotTooOld",
                  fmt::format("Snapshot value {} is too far in the past.", *args.snapshot));
    }
    snapshot = Timestamp::from_i64(*args.snapshot);
  }
  std::optional<value::ResolvedDocumentId> cursor;
  if (args.cursor) cursor = read_list_snapshot_cursor(*args.cursor);
  database::StreamingExportSelection selection = export_selection(std::move(args.selection));
  database::SnapshotPage page = co_await application::streaming_export::list_snapshot(
      state.application, *cache, std::move(identity), snapshot, std::move(cursor),
      std::move(selection));
  const value::ValueFormat format = format_of(args.format);

  std::string body;
  body.reserve(body_size_hint(page.documents));
  {
    json::Writer w(body);
    w.begin_object();
    w.key("values").begin_array();
    for (const database::SnapshotPageEntry& e : page.documents) {
      w.begin_object();
      w.key("_component").string(e.component.to_string());
      w.key("_table").string(e.table.as_str());
      w.key("_ts").int64(static_cast<int64_t>(e.ts.nanos()));
      e.document.export_fields(w, format);
      w.end_object();
    }
    w.end_array();
    w.key("snapshot").int64(static_cast<int64_t>(page.snapshot.nanos()));
    w.key("cursor");
    if (page.has_more && page.cursor) {
      w.string(write_list_snapshot_cursor(*page.cursor));
    } else {
      w.null();
    }
    w.key("hasMore").boolean(page.has_more);
    w.end_object();
  }
  co_await application::streaming_export::record_export_usage(
      state.application, std::move(page.usage), kListSnapshotRoute, body.size());
  co_return http::json_body_response(std::move(body));
}

runtime::Future<http::Response> do_document_deltas(LocalAppState state, Identity identity,
                                                   DocumentDeltasArgs args) {
  std::string age = "None";
  if (args.cursor && *args.cursor >= 0) {
    const int64_t now = static_cast<int64_t>(
        Timestamp::from_system_time(state.application.runtime()->system_time()).nanos());
    age = fmt::format("{}", static_cast<double>(now - *args.cursor) / 1e9);
  }
  log::info(kTarget, "document_deltas call with cursor={} (age={}s)",
            args.cursor ? std::to_string(*args.cursor) : "None", age);
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  if (!args.cursor) bad_request("DocumentDeltasCursorRequired", "/api/document_deltas requires a cursor");
  if (*args.cursor < 0) {
    bad_request("InvalidDocumentDeltasCursor", "The document_deltas cursor is not a valid timestamp");
  }
  const Timestamp cursor = Timestamp::from_i64(*args.cursor);
  database::StreamingExportSelection selection = export_selection(std::move(args.selection));
  database::DocumentDeltasPage page = co_await application::streaming_export::document_deltas(
      state.application, std::move(identity), cursor, std::move(selection));
  const value::ValueFormat format = format_of(args.format);

  std::string body;
  body.reserve(body_size_hint(page.deltas));
  {
    json::Writer w(body);
    w.begin_object();
    w.key("values").begin_array();
    for (const database::DocumentDeltasEntry& e : page.deltas) {
      w.begin_object();
      w.key("_component").string(e.component.to_string());
      w.key("_table").string(e.table.as_str());
      w.key("_ts").int64(static_cast<int64_t>(e.ts.nanos()));
      w.key("_deleted").boolean(!e.document.has_value());
      if (e.document) {
        e.document->export_fields(w, format);
      } else {
        w.key("_id").string(e.id.encode());
      }
      w.end_object();
    }
    w.end_array();
    w.key("cursor").int64(static_cast<int64_t>(page.cursor.nanos()));
    w.key("hasMore").boolean(page.has_more);
    w.end_object();
  }
  co_await application::streaming_export::record_export_usage(
      state.application, std::move(page.usage), kDocumentDeltasRoute, body.size());
  co_return http::json_body_response(std::move(body));
}

quorva::streaming_export::SyncIdPrefix prefix_of(const common::version::ClientVersion& client) {
  using Kind = common::version::ClientType::Kind;
  switch (client.client.kind()) {
    case Kind::AirbyteExport:
      return quorva::streaming_export::SyncIdPrefix::Airbyte;
    case Kind::FivetranImport:
    case Kind::FivetranExport:
      return quorva::streaming_export::SyncIdPrefix::Fivetran;
    default:
      return quorva::streaming_export::SyncIdPrefix::Plain;
  }
}

database::StreamingExportSelection data_sync_selection(se::Selection selection) {
  try {
    return database::StreamingExportSelection::try_from(std::move(selection));
  } catch (errors::Error& e) {
    const std::string chain = e.chain();
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        errors::ErrorText(std::string("InvalidDataSyncSelection")),
        errors::ErrorText("Invalid selection: " + chain)));
  }
}

constexpr std::string_view kExpiredCursor =
    "The cursor is outside the deployment's data retention window and can no longer be resumed. "
    "Restart the sync from scratch by calling /data/sync without a cursor.";

runtime::Future<http::Response> do_data_sync(LocalAppState state, Identity identity,
                                             common::version::ClientVersion client,
                                             model::deployment_audit_log::RequestMetadata metadata,
                                             DataSyncArgs args) {
  namespace sx = quorva::streaming_export;
  namespace ase = application::streaming_export;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  const keybroker::Encryptor& encryptor = state.application.key_broker().data_sync_cursor_encryptor();
  std::optional<sx::SyncCursor> cursor;
  if (args.cursor) {
    try {
      cursor = sx::SyncCursor::decrypt(encryptor, *args.cursor);
    } catch (errors::Error& e) {
      throw std::move(e).context(errors::ErrorMetadata::bad_request(
          errors::ErrorText(std::string("InvalidDataSyncCursor")),
          errors::ErrorText(std::string("Could not parse the data sync cursor"))));
    }
  }
  database::StreamingExportSelection selection = data_sync_selection(std::move(args.selection));
  ase::DataSyncResult page;
  try {
    page = co_await ase::data_sync(state.application, std::move(identity), std::move(cursor),
                                   std::move(selection), prefix_of(client), std::move(metadata));
  } catch (errors::Error& e) {
    if (!errors::is_out_of_retention(e)) throw;
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        errors::ErrorText(std::string("DataSyncCursorExpired")),
        errors::ErrorText(std::string(kExpiredCursor))));
  }
  const std::string next = page.cursor.encrypt(encryptor);
  std::string body;
  body.reserve(body_size_hint(page.entries));
  {
    json::Writer w(body);
    w.begin_object();
    w.key("status").begin_object();
    switch (page.status.kind) {
      case ase::SyncStatus::Kind::Snapshotting:
        w.key("type").string("snapshotting");
        break;
      case ase::SyncStatus::Kind::Stale:
        w.key("type").string("stale");
        w.key("snapshotTs").int64(static_cast<int64_t>(page.status.synced_ts.nanos()));
        break;
      case ase::SyncStatus::Kind::UpToDate:
        w.key("type").string("upToDate");
        w.key("snapshotTs").int64(static_cast<int64_t>(page.status.synced_ts.nanos()));
        break;
    }
    w.end_object();
    w.key("truncates").begin_array();
    for (const ase::SyncTruncate& t : page.truncates) {
      w.begin_object();
      w.key("component").string(t.component.to_string());
      w.key("table").string(t.table.as_str());
      w.end_object();
    }
    w.end_array();
    w.key("values").begin_array();
    for (const ase::SyncEntry& e : page.entries) {
      w.begin_object();
      w.key("component").string(e.component.to_string());
      w.key("table").string(e.table.as_str());
      w.key("ts").int64(static_cast<int64_t>(e.ts.nanos()));
      w.key("deleted").boolean(!e.document.has_value());
      w.key("value").begin_object();
      if (e.document) {
        e.document->export_fields(w, value::ValueFormat::ExportJson);
      } else {
        w.key("_id").string(e.id.encode());
      }
      w.end_object();
      w.end_object();
    }
    w.end_array();
    w.key("syncId").string(page.cursor.sync_id);
    w.key("pagination");
    http::write_json(w, http::PaginationMetadata{true, next});
    w.end_object();
  }
  co_await ase::record_export_usage(state.application, std::move(page.usage), "/api/v1/data/sync",
                                    body.size());
  co_return http::json_body_response(std::move(body));
}

runtime::Future<http::Response> do_data_sync_cursor_from_deltas(
    LocalAppState state, Identity identity, common::version::ClientVersion client,
    DataSyncCursorFromDeltasArgs args) {
  namespace sx = quorva::streaming_export;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  if (args.cursor < 0) {
    bad_request("InvalidDataSyncCursor", "The document_deltas cursor is not a valid timestamp");
  }
  const Timestamp ts = Timestamp::from_i64(args.cursor);
  database::StreamingExportSelection selection = data_sync_selection(std::move(args.selection));
  const sx::SyncIdPrefix prefix = prefix_of(client);
  const database::DatabaseSnapshot snapshot = state.application.database().latest_database_snapshot();
  const auto& who = identity.variant();
  if (!std::holds_alternative<Identity::System>(who) &&
      !std::holds_alternative<Identity::InstanceAdmin>(who)) {
    throw errors::into_error(
        database::bootstrap_model::unauthorized_error("data_sync_cursor_from_deltas"));
  }
  if (ts > snapshot.timestamp().ts()) {
    bad_request("InvalidDataSyncCursor",
                "document_deltas cursor is ahead of the deployment's latest timestamp");
  }
  try {
    co_await snapshot.retention_validator()->validate_document_snapshot(ts);
  } catch (errors::Error& e) {
    if (!errors::is_out_of_retention(e)) throw;
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        errors::ErrorText(std::string("DataSyncCursorExpired")),
        errors::ErrorText(std::string(kExpiredCursor))));
  }
  const database::StreamingExportFilter filter{std::move(selection), true, false};
  const sx::ResolvedStreamingExportFilter resolved =
      sx::ResolvedStreamingExportFilter::resolve(snapshot.snapshot(), filter);
  sx::SyncCursor cursor;
  cursor.synced_ts = ts;
  for (sx::NamedTable& t : resolved.named(snapshot.snapshot())) {
    cursor.synced_tablets.insert(t.tablet_id);
    cursor.tablet_names.insert_or_assign(t.tablet_id,
                                         std::make_pair(std::move(t.component), std::move(t.table)));
  }
  cursor.sync_id = sx::new_sync_id(*state.application.runtime(), prefix);
  const std::string text = cursor.encrypt(state.application.key_broker().data_sync_cursor_encryptor());
  std::string body;
  {
    json::Writer w(body);
    w.begin_object();
    w.key("cursor").string(text);
    w.end_object();
  }
  co_return http::json_body_response(std::move(body));
}

}  // namespace

// ---- Arguments

DataSyncCursorFromDeltasArgs DataSyncCursorFromDeltasArgs::read(json::Reader& r,
                                                                const json::PathStep& at) {
  const json::Value v = r.read_value();
  constexpr std::string_view kName = "struct DataSyncCursorFromDeltasArgs";
  auto cursor_of = [](const json::Value& c) -> int64_t {
    if (c.is_number() && c.as_number().is_integer()) {
      if (const std::optional<int64_t> n = c.as_number().as_i64()) return *n;
    }
    json::fail_data(json::invalid_type(json::describe(c, json::NullWording::kNull), "i64"));
  };
  DataSyncCursorFromDeltasArgs out;
  if (v.is_array()) {
    const auto& items = v.as_array();
    json::at_step(at, [&] {
      if (items.empty()) json::fail_data(json::invalid_length(0, std::string(kName) + " with 2 elements"));
    });
    const json::PathStep first = at.index(0);
    out.cursor = json::at_step(first, [&] { return cursor_of(items[0]); });
    if (items.size() > 1 && !items[1].is_null()) {
      const json::PathStep second = at.index(1);
      out.selection = json::at_step(second, [&] {
        return common::types::streaming_export::Selection::from_json(items[1], second);
      });
    }
    json::at_step(at, [&] {
      if (items.size() > 2) json::fail_data(json::invalid_length(items.size(), std::string(kName) + " with 2 elements"));
    });
    return out;
  }
  const BodyMembers b = body_members_of(v, at, {"cursor", "selection"}, kName);
  const std::optional<int64_t> cursor = member_i64(b, "cursor", at);
  json::at_step(at, [&] {
    if (!cursor) json::fail_data(json::missing_field("cursor"));
  });
  out.cursor = *cursor;
  if (const auto it = b.own.find("selection"); it != b.own.end() && !it->second.is_null()) {
    const json::PathStep step = at.name("selection");
    out.selection = json::at_step(step, [&] {
      return common::types::streaming_export::Selection::from_json(it->second, step);
    });
  }
  return out;
}

ListSnapshotArgs ListSnapshotArgs::from_query(http::extract::QueryParams& params) {
  ListSnapshotArgs out;
  out.snapshot = query_i64(params, "snapshot");
  out.cursor = params.unique_text("cursor");
  out.format = params.unique_text("format");
  out.selection = se::SelectionArg::from_members(query_selection_members(params));
  return out;
}

ListSnapshotArgs ListSnapshotArgs::read(json::Reader& r, const json::PathStep& at) {
  const BodyMembers b = read_body_members(r, at, {"snapshot", "cursor", "format"}, "struct ListSnapshotArgs");
  ListSnapshotArgs out;
  out.snapshot = member_i64(b, "snapshot", at);
  out.cursor = member_string(b, "cursor", at);
  out.format = member_string(b, "format", at);
  out.selection = se::SelectionArg::from_members(b.rest);
  return out;
}

DocumentDeltasArgs DocumentDeltasArgs::from_query(http::extract::QueryParams& params) {
  DocumentDeltasArgs out;
  out.cursor = query_i64(params, "cursor");
  out.format = params.unique_text("format");
  out.selection = se::SelectionArg::from_members(query_selection_members(params));
  return out;
}

DocumentDeltasArgs DocumentDeltasArgs::read(json::Reader& r, const json::PathStep& at) {
  const BodyMembers b = read_body_members(r, at, {"cursor", "format"}, "struct DocumentDeltasArgs");
  DocumentDeltasArgs out;
  out.cursor = member_i64(b, "cursor", at);
  out.format = member_string(b, "format", at);
  out.selection = se::SelectionArg::from_members(b.rest);
  return out;
}

DataSyncArgs DataSyncArgs::read(json::Reader& r, const json::PathStep& at) {
  const json::Value v = r.read_value();
  constexpr std::string_view kName = "struct DataSyncArgs";
  auto cursor_of = [](const json::Value& c) -> std::optional<std::string> {
    if (c.is_null()) return std::nullopt;
    if (!c.is_string()) {
      json::fail_data(json::invalid_type(json::describe(c, json::NullWording::kNull), "a string"));
    }
    return c.as_string();
  };
  DataSyncArgs out;
  if (v.is_array()) {
    const auto& items = v.as_array();
    json::at_step(at, [&] {
      if (items.empty() || items.size() > 2) {
        json::fail_data(json::invalid_length(items.size(), std::string(kName) + " with 2 elements"));
      }
    });
    const json::PathStep first = at.index(0);
    out.cursor = json::at_step(first, [&] { return cursor_of(items[0]); });
    if (items.size() > 1 && !items[1].is_null()) {
      const json::PathStep second = at.index(1);
      out.selection = json::at_step(second, [&] {
        return common::types::streaming_export::Selection::from_json(items[1], second);
      });
    }
    return out;
  }
  const BodyMembers b = body_members_of(v, at, {"cursor", "selection"}, kName);
  if (const auto it = b.own.find("cursor"); it != b.own.end()) {
    const json::PathStep step = at.name("cursor");
    out.cursor = json::at_step(step, [&] { return cursor_of(it->second); });
  }
  if (const auto it = b.own.find("selection"); it != b.own.end() && !it->second.is_null()) {
    const json::PathStep step = at.name("selection");
    out.selection = json::at_step(step, [&] {
      return common::types::streaming_export::Selection::from_json(it->second, step);
    });
  }
  return out;
}

std::string write_list_snapshot_cursor(const value::ResolvedDocumentId& id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tablet").string(id.tablet_id.to_string());
  w.key("id").string(id.developer_id.encode());
  w.end_object();
  return out;
}

value::ResolvedDocumentId read_list_snapshot_cursor(std::string_view text) {
  try {
    const json::Value v = json::parse(text);
    if (!v.is_object()) throw errors::Error("not an object");
    const json::Value* tablet = v.find("tablet");
    const json::Value* id = v.find("id");
    if (tablet == nullptr || id == nullptr || !tablet->is_string() || !id->is_string()) {
      throw errors::Error("missing member");
    }
    value::TabletId tablet_id{value::InternalId::from_str(tablet->as_string()).bytes()};
    return value::ResolvedDocumentId{tablet_id, value::DeveloperDocumentId::from_str(id->as_string())};
  } catch (const errors::Error&) {
    bad_request("InvalidListSnapshotCursor",
                "Invalid value for the `cursor` argument of list_snapshot. Use a `cursor` returned "
                "by a previous list_snapshot call, and treat it as an opaque value.");
  }
}

// ---- Routes

namespace {

runtime::Future<http::Response> test_streaming_export_connection(LocalAppState state,
                                                                 http::Request& request) {
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ViewData);
  co_return http::json_body_response("null");
}

runtime::Future<http::Response> list_snapshot_get(
    LocalAppState state, std::shared_ptr<database::ListSnapshotCache> cache, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::list_snapshot_get");
  http::extract::QueryParams params(request.query().value_or(""));
  ListSnapshotArgs args = ListSnapshotArgs::from_query(params);
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  co_return co_await do_list_snapshot(state, std::move(cache), std::move(identity), std::move(args));
}

runtime::Future<http::Response> list_snapshot_post(
    LocalAppState state, std::shared_ptr<database::ListSnapshotCache> cache, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::list_snapshot_post");
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  ListSnapshotArgs args = (co_await http::extract_json<ListSnapshotArgs>(request)).value;
  co_return co_await do_list_snapshot(state, std::move(cache), std::move(identity), std::move(args));
}

runtime::Future<http::Response> document_deltas_get(LocalAppState state, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::document_deltas_get");
  http::extract::QueryParams params(request.query().value_or(""));
  DocumentDeltasArgs args = DocumentDeltasArgs::from_query(params);
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  co_return co_await do_document_deltas(state, std::move(identity), std::move(args));
}

runtime::Future<http::Response> document_deltas_post(LocalAppState state, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::document_deltas_post");
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  DocumentDeltasArgs args = (co_await http::extract_json<DocumentDeltasArgs>(request)).value;
  co_return co_await do_document_deltas(state, std::move(identity), std::move(args));
}

runtime::Future<http::Response> data_sync_cursor_from_deltas(LocalAppState state,
                                                             http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::streaming_export::data_sync_cursor_from_deltas");
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  common::version::ClientVersion client = http::ExtractClientVersion::extract(request).value;
  DataSyncCursorFromDeltasArgs args =
      (co_await http::extract_json<DataSyncCursorFromDeltasArgs>(request)).value;
  co_return co_await do_data_sync_cursor_from_deltas(state, std::move(identity), std::move(client),
                                                     std::move(args));
}

runtime::Future<http::Response> data_sync(LocalAppState state, http::Request& request) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("local_backend::streaming_export::data_sync");
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  common::version::ClientVersion client = http::ExtractClientVersion::extract(request).value;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  DataSyncArgs args = (co_await http::extract_json<DataSyncArgs>(request)).value;
  co_return co_await do_data_sync(state, std::move(identity), std::move(client), std::move(metadata),
                                  std::move(args));
}

}  // namespace

RouteGroup platform_router(const LocalAppState& state) {
  RouteGroup group;
  group.routes.post("/data/sync",
                    [state](http::Request& request) { return data_sync(state, request); });
  add_active_sync_routes(group.routes, state);
  group.doc = data_sync_api_doc();
  return group;
}

void add_routes(http::Router& router, const LocalAppState& state) {
  auto cache = std::make_shared<database::ListSnapshotCache>();
  router.get("/test_streaming_export_connection", [state](http::Request& request) {
    return test_streaming_export_connection(state, request);
  });
  router.get("/list_snapshot", [state, cache](http::Request& request) {
    return list_snapshot_get(state, cache, request);
  });
  router.post("/list_snapshot", [state, cache](http::Request& request) {
    return list_snapshot_post(state, cache, request);
  });
  router.get("/document_deltas",
             [state](http::Request& request) { return document_deltas_get(state, request); });
  router.post("/document_deltas",
              [state](http::Request& request) { return document_deltas_post(state, request); });
  router.post("/data_sync_cursor_from_deltas", [state](http::Request& request) {
    return data_sync_cursor_from_deltas(state, request);
  });
  add_table_schema_routes(router, state);
}

}  // namespace quorva::local_backend::streaming_export
