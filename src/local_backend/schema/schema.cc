#include "local_backend/schema/schema.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bootstrap_model/schema_metadata.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "keybroker/operations.h"
#include "local_backend/admin.h"
#include "local_backend/authentication.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/schema/types.h"
#include "model/deployment_audit_log/events.h"

namespace quorva::local_backend::schema {

namespace http = common::http;
namespace bm = database::bootstrap_model;
namespace cb = common::bootstrap_model;
namespace dal = model::deployment_audit_log;
using common::identity::Identity;

runtime::Future<http::Response> prepare_schema(LocalAppState state, http::Request& request) {
  const dal::RequestMetadata metadata = push_request_metadata(request);
  PrepareSchemaArgs args = (co_await http::extract_json<PrepareSchemaArgs>(request)).value;
  model::config::ModuleConfig bundle =
      model::config::ModuleConfig::try_from(std::move(args.bundle));
  Identity identity = co_await must_be_deployer_from_key(state, std::move(args.admin_key));

  const common::schemas::DatabaseSchema schema =
      co_await state.application.evaluate_schema(std::move(bundle));
  const value::TableNamespace ns = value::TableNamespace::global();
  const bool dry_run = args.dry_run != std::optional<bool>(false);

  database::Transaction tx = co_await state.application.begin(identity);
  bm::IndexDiff diff;
  if (dry_run) {
    // The same preparation in a transaction of its own that is dropped: `tx` gets no index writes.
    database::Transaction dry = co_await state.application.begin(identity);
    diff = co_await bm::IndexModel(dry).prepare_new_and_mutated_indexes(ns, &schema);
  } else {
    diff = co_await bm::IndexModel(tx).prepare_new_and_mutated_indexes(ns, &schema);
  }
  auto [schema_id, schema_state] = co_await bm::SchemaModel(tx, ns).submit_pending(schema);
  if (std::holds_alternative<cb::SchemaState::Failed>(schema_state.v) ||
      std::holds_alternative<cb::SchemaState::Overwritten>(schema_state.v)) {
    throw errors::Error("Newly inserted pending schema cannot be failed or overwritten.");
  }
  const bool pending = std::holds_alternative<cb::SchemaState::Pending>(schema_state.v);
  const bool indexes_change = !diff.added.empty() || !diff.dropped.empty() ||
                              !diff.enabled.empty() || !diff.disabled.empty();
  if (indexes_change || pending) {
    std::vector<dal::DeploymentAuditLogEvent> events;
    if (indexes_change && !dry_run) events.push_back(dal::DeploymentAuditLogEvent::from(diff));
    co_await state.application.commit_with_audit_log_events(
        std::move(tx), std::move(events), metadata,
        database::WriteSource::system("prepare_schema"));
  }
  // Otherwise the schema and its indexes are in force already: `tx` is dropped.
  const PrepareSchemaResponse answer = PrepareSchemaResponse::make(diff, schema_id.developer_id);
  co_return http::json_body_response(answer.to_json_text());
}

runtime::Future<http::Response> schema_state(LocalAppState state, http::Request& request) {
  const std::string schema_id_text = http::extract::Path<std::string>::extract(request).value;
  const Identity identity = (co_await ExtractIdentity::extract(request, state)).identity;
  keybroker::require_operation(identity, keybroker::DeploymentOp::Deploy,
                               state.application.runtime()->system_time());

  database::Transaction tx = co_await state.application.begin(identity);
  // Developer indexes of the root: user tables only, active, in the global namespace; the whole
  // index table and the table mapping are read.
  const std::vector<bm::ParsedDeveloperIndex> indexes =
      bm::IndexModel(tx).get_indexes(value::TableNamespace::global(), bm::IndexCategory::User);

  std::optional<value::ResolvedDocumentId> schema_id;
  try {
    schema_id =
        cb::parse_schema_id(schema_id_text, tx.table_mapping(), value::TableNamespace::global());
  } catch (const errors::Error&) {
  }
  if (!schema_id) throw errors::into_error(cb::invalid_schema_id(schema_id_text));
  auto found = co_await tx.get_with_ts(*schema_id);
  if (!found) {
    throw errors::into_error(errors::ErrorMetadata::not_found(
        "SchemaNotFound",
        fmt::format("Schema with id {} not found", schema_id->developer_id.encode())));
  }
  const cb::SchemaMetadata record =
      common::document::parse_document<cb::SchemaMetadata>(std::move(found->first)).into_value();

  SchemaStateResponse answer{{}, record.state};
  for (const auto& index : indexes) {
    answer.indexes.push_back(IndexMetadataResponse::try_from(index.value()));
  }
  co_return http::json_body_response(answer.to_json_text());
}

void add_schema_routes(http::Router& push, http::Router& command_line, const LocalAppState& state) {
  push.post("/prepare_schema",
            [state](http::Request& request) { return prepare_schema(state, request); });
  command_line.get("/schema_state/:schema_id",
                   [state](http::Request& request) { return schema_state(state, request); });
}

}  // namespace quorva::local_backend::schema
