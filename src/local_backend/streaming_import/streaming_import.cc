// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local_backend/streaming_import/streaming_import.h"

#include <fmt/format.h>

#include <utility>

#include "application/airbyte_import/airbyte_import.h"
#include "application/snapshot_import/in_progress.h"
#include "application/streaming_export/streaming_import.h"
#include "base/error/error.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/knobs/knobs.h"
#include "common/schemas/database_schema.h"
#include "database/bootstrap_model/index.h"
#include "database/database.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/authentication.h"
#include "local_backend/body_records.h"
#include "local_backend/dashboard.h"
#include "local_backend/deploy_config2/push_body.h"
#include "value/identifier.h"

namespace quorva::local_backend::streaming_import {

namespace http = common::http;
namespace ase = application::streaming_export;
namespace air = application::airbyte_import;
using common::identity::Identity;

namespace {

[[noreturn]] void bad_request(std::string_view tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      errors::ErrorText(std::string(tag)), errors::ErrorText(std::move(message))));
}

// Converts connector input. A name that cannot be made valid, or too many clashing field names,
// is "InvalidIdentifier"; a record that is not an object "InvalidAirbyteRecord": the connector's
// fault, so 400 and never 500 (which connectors retry for ever).
template <typename F>
auto client_input(F&& convert) {
  try {
    return convert();
  } catch (errors::Error& e) {
    if (errors::is_bad_request(e)) throw;
    const std::string message = e.chain();
    const bool identifier =
        message == "Failed to create a valid identifier." ||
        message.starts_with("Too many duplicate field names found for modified field");
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        errors::ErrorText(std::string(identifier ? "InvalidIdentifier" : "InvalidAirbyteRecord")),
        errors::ErrorText(message)));
  }
}


std::vector<std::string> read_strings_at(json::Reader& r, const json::PathStep& at) {
  std::vector<std::string> out;
  json::at_step(at, [&] {
    json::expect_array(r, "a sequence");
    for (size_t i = 0; r.next_element(); ++i) out.push_back(read_string_at(r, at.index(i)));
  });
  return out;
}

// [[string]]: key paths, outermost field first.
std::vector<std::vector<std::string>> read_key_paths_at(json::Reader& r, const json::PathStep& at) {
  std::vector<std::vector<std::string>> out;
  json::at_step(at, [&] {
    json::expect_array(r, "a sequence");
    for (size_t i = 0; r.next_element(); ++i) out.push_back(read_strings_at(r, at.index(i)));
  });
  return out;
}

air::AirbyteRecordMessage read_record_message_at(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tableName", "data"};
  static constexpr size_t kRequired[] = {0, 1};
  air::AirbyteRecordMessage out;
  read_record(r, step, "struct AirbyteRecordMessage", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                if (field == 0) {
                  out.table_name = read_string_at(r, at);
                } else {
                  out.data = json::at_step(at, [&] { return r.read_value(); });
                }
              });
  return out;
}

air::AirbyteStream read_stream_at(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"primaryKey", "jsonSchema"};
  static constexpr size_t kRequired[] = {1};
  air::AirbyteStream out;
  read_record(r, step, "struct AirbyteStream", kFields, kRequired,
              [&](size_t field, const json::PathStep& at) {
                if (field == 1) {
                  out.json_schema = json::at_step(at, [&] { return r.read_value(); });
                } else if (json::at_step(at, [&] { return json::read_null_if_present(r); })) {
                  out.primary_key.reset();
                } else {
                  out.primary_key = read_key_paths_at(r, at);
                }
              });
  return out;
}

runtime::Future<http::Response> get_schema(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  require_operation(state, identity, keybroker::DeploymentOp::ImportBackups);
  // Only read, then dropped.
  database::Transaction tx = co_await state.application.begin(std::move(identity));
  const auto active = tx.get_schema_by_state(value::TableNamespace::global(),
                                             common::bootstrap_model::SchemaState::active());
  if (!active || !active->second) co_return http::json_body_response("null");
  co_return http::json_body_response(active->second->json_serialize());
}

runtime::Future<http::Response> clear_tables(LocalAppState state, http::Request& request) {
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  model::deployment_audit_log::RequestMetadata metadata = push_request_metadata(request);
  ClearTableArgs args = (co_await http::extract_json<ClearTableArgs>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::ImportBackups);
  std::vector<std::pair<common::components::ComponentPath, value::TableName>> tables;
  for (const std::string& name : args.table_names) {
    tables.emplace_back(common::components::ComponentPath::root(), connector_table_name(name));
  }
  (void)co_await state.application.clear_tables(std::move(identity), std::move(tables),
                                                std::move(metadata), nullptr);
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> replace_tables(LocalAppState state, http::Request& request) {
  (void)(co_await ExtractIdentity::extract(request, state));
  (void)(co_await http::extract_json<ReplaceTableArgs>(request));
  bad_request("OverwriteNotSupported",
              "Overwrite sync mode is not supported. Please use a different sync mode.");
}

runtime::Future<http::Response> add_primary_key_indexes(LocalAppState state, http::Request& request) {
  // Credentials, then the body, then the operation.
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  AddIndexesArgs args = (co_await http::extract_json<AddIndexesArgs>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::ImportBackups);
  std::map<common::types::IndexName, common::types::IndexedFields> indexes;
  for (const auto& [table_text, paths] : args.indexes) {
    const value::TableName table = connector_table_name(table_text);
    const air::PrimaryKey key = air::PrimaryKey::from_request(paths);
    indexes.insert_or_assign(
        common::types::IndexName::create_reserved(table, std::string(ase::kAirbytePrimaryKeyIndex)),
        key.fields());
  }
  co_await ase::add_system_indexes(state.application, std::move(identity), std::move(indexes));
  co_return http::Response(http::Status::ok);
}

runtime::Future<http::Response> primary_key_indexes_ready(LocalAppState state, http::Request& request) {
  // Credentials, then the body, then the operation.
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  IndexesReadyArgs args = (co_await http::extract_json<IndexesReadyArgs>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::ImportBackups);
  std::set<value::TableName> tables;
  for (const std::string& name : args.tables) tables.insert(connector_table_name(name));
  // Only read, then dropped.
  database::Transaction tx = co_await state.application.begin(std::move(identity));
  const bool ready = database::bootstrap_model::IndexModel(tx).indexes_ready(
      common::types::IndexDescriptor::try_from(ase::kAirbytePrimaryKeyIndex), tables);
  co_return http::json_body_response(ready ? R"({"indexesReady":true})" : R"({"indexesReady":false})");
}

runtime::Future<http::Response> import_airbyte_records(LocalAppState state, http::Request& request) {
  // Credentials, then the body, then the operation.
  Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  AirbyteImportArgs args = (co_await http::extract_json<AirbyteImportArgs>(request)).value;
  require_operation(state, identity, keybroker::DeploymentOp::ImportBackups);
  std::vector<air::AirbyteRecord> records;
  records.reserve(args.messages.size());
  for (const air::AirbyteRecordMessage& message : args.messages) {
    records.push_back(client_input([&] { return air::AirbyteRecord::try_from(message); }));
  }
  // Stream names in byte order: of two that convert to one table name, the last one wins.
  std::map<std::string, const air::AirbyteStream*> by_name;
  for (const auto& [name, stream] : args.tables) by_name.insert_or_assign(name, &stream);
  ase::AirbyteStreams streams;
  for (const auto& [name, stream] : by_name) {
    streams.insert_or_assign(connector_table_name(name), air::ValidatedAirbyteStream::try_from(*stream));
  }
  co_await ase::import_airbyte_records(state.application, std::move(identity), std::move(records),
                                       std::move(streams));
  co_return http::Response(http::Status::ok);
}

}  // namespace

value::TableName connector_table_name(std::string_view text) {
  return client_input([&] {
    return value::ValidIdentifier<value::TableName>::from_str(text).into_inner();
  });
}

ClearTableArgs ClearTableArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tableNames"};
  static constexpr size_t kRequired[] = {0};
  ClearTableArgs out;
  read_record(r, step, "struct ClearTableArgs", kFields, kRequired,
              [&](size_t, const json::PathStep& at) { out.table_names = read_strings_at(r, at); });
  return out;
}

ReplaceTableArgs ReplaceTableArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tableNames"};
  static constexpr size_t kRequired[] = {0};
  ReplaceTableArgs out;
  read_record(r, step, "struct ReplaceTableArgs", kFields, kRequired, [&](size_t, const json::PathStep& at) {
    const json::Value v = r.read_value();
    json::at_step(at, [&] {
      if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v, json::NullWording::kNull), "a map"));
      for (const json::Member& m : v.as_object()) {
        if (!m.value.is_string()) {
          json::fail_data(json::invalid_type(json::describe(m.value, json::NullWording::kNull), "a string"));
        }
        out.table_names.insert_or_assign(m.key, m.value.as_string());
      }
    });
  });
  return out;
}

AddIndexesArgs AddIndexesArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"indexes"};
  static constexpr size_t kRequired[] = {0};
  AddIndexesArgs out;
  read_record(r, step, "struct AddIndexesArgs", kFields, kRequired, [&](size_t, const json::PathStep& at) {
    json::at_step(at, [&] {
      json::expect_object(r, "a map");
      std::string key;
      while (r.next_member(key)) out.indexes.insert_or_assign(key, read_key_paths_at(r, at.name(key)));
    });
  });
  return out;
}

IndexesReadyArgs IndexesReadyArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tables"};
  static constexpr size_t kRequired[] = {0};
  IndexesReadyArgs out;
  read_record(r, step, "struct IndexesReadyArgs", kFields, kRequired, [&](size_t, const json::PathStep& at) {
    for (std::string& t : read_strings_at(r, at)) out.tables.insert(std::move(t));
  });
  return out;
}

AirbyteImportArgs AirbyteImportArgs::read(json::Reader& r, const json::PathStep& step) {
  static constexpr std::string_view kFields[] = {"tables", "messages"};
  static constexpr size_t kRequired[] = {0, 1};
  AirbyteImportArgs out;
  read_record(r, step, "struct AirbyteImportArgs", kFields, kRequired, [&](size_t field, const json::PathStep& at) {
    json::at_step(at, [&] {
      if (field == 0) {
        json::expect_object(r, "a map");
        std::string name;
        while (r.next_member(name)) out.tables.emplace_back(name, read_stream_at(r, at.name(name)));
        return;
      }
      json::expect_array(r, "a sequence");
      for (size_t i = 0; r.next_element(); ++i) out.messages.push_back(read_record_message_at(r, at.index(i)));
    });
  });
  return out;
}

void add_routes(http::Router& router, const LocalAppState& state) {
  router.get("/get_schema", [state](http::Request& request) { return get_schema(state, request); });
  router.put("/clear_tables", [state](http::Request& request) { return clear_tables(state, request); });
  router.post("/replace_tables",
              [state](http::Request& request) { return replace_tables(state, request); });
  router.put("/add_primary_key_indexes",
             [state](http::Request& request) { return add_primary_key_indexes(state, request); });
  router.get("/primary_key_indexes_ready",
             [state](http::Request& request) { return primary_key_indexes_ready(state, request); });
  http::RouteOptions airbyte;
  airbyte.body_limit = static_cast<uint64_t>(*common::knobs::AIRBYTE_STREAMING_IMPORT_REQUEST_SIZE_LIMIT);
  router.post("/import_airbyte_records",
              [state](http::Request& request) { return import_airbyte_records(state, request); }, airbyte);
  add_fivetran_routes(router, state);
}

}  // namespace quorva::local_backend::streaming_import
