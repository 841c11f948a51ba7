#include "application/schema_worker/schema_worker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include "application/metrics.h"
#include "application/schema_worker/metrics.h"
#include "application/schema_worker/progress.h"
#include "base/log/log.h"
#include "common/bootstrap_model/schema_state.h"
#include "common/errors/report.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "errors/error_chain.h"
#include "sync_types/backoff.h"

namespace quorva::application::schema_worker {

namespace bm = database::bootstrap_model;
namespace cp = common::persistence;
using common::bootstrap_model::SchemaState;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "application::schema_worker";
constexpr size_t kPageSize = 1000;
constexpr uint32_t kMarkFailedAttempts = 3;

std::string outcomes_text(
    const std::vector<std::pair<value::TableName, common::schema_shapes::TableValidationOutcome>>&
        outcomes) {
  std::string out = "[";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", outcomes[i].first.debug_string(),
                       common::schema_shapes::display_name(outcomes[i].second));
  }
  return out + "]";
}

}  // namespace

common::schema_shapes::TableShapeProvider table_shape_provider(
    database::table_summary::TableShapesPtr shapes, value::NamespacedTableMapping mapping,
    sync_types::Timestamp pass_ts) {
  return [shapes = std::move(shapes), mapping = std::move(mapping),
          pass_ts](const value::TableName& table) -> std::optional<shape_inference::CountedShape> {
    std::optional<value::TabletId> tablet = mapping.id_if_exists(table);
    // A table the mapping lacks has no documents yet: nothing to read, shapes or not.
    if (!tablet.has_value()) return shape_inference::CountedShape();
    if (shapes == nullptr) return std::nullopt;
    std::optional<shape_inference::CountedShape> shape = shapes->tablet_shape(*tablet);
    if (!shape.has_value()) {
      throw Error(fmt::format(
          "table {} (tablet {}) is in the table mapping at ts {} but has no shape in the table "
          "shapes at ts {}",
          table.display(), tablet->to_string(), pass_ts.display(), shapes->ts().display()));
    }
    return shape;
  };
}

runtime::Future<std::vector<PendingSchemaValidation>> SchemaWorker::pending_schema_validations(
    database::Transaction& tx) {
  tx.take_table_mapping_dep();
  std::vector<value::TableNamespace> namespaces =
      tx.table_mapping().namespaces_for_name(bm::SchemasTable::table_name());
  std::vector<PendingSchemaValidation> out;
  for (const value::TableNamespace& ns : namespaces) {
    auto pending = tx.get_schema_by_state(ns, SchemaState::pending());
    if (!pending.has_value()) continue;
    log::debug(kTarget, "SchemaWorker found a pending schema and is validating it...");
    auto timer = std::make_shared<quorva::metrics::StatusTimer>(metrics::schema_validation_timer());
    auto active = tx.get_schema_by_state(ns, SchemaState::active());
    PendingSchemaValidation validation{
        ns,
        pending->first,
        pending->second,
        active.has_value() ? active->second : nullptr,
        std::move(timer),
        tx.table_mapping().namespace_view(ns),
        tx.virtual_system_mapping(),
        tx.begin_timestamp(),
        bm::IndexModel(tx).by_id_indexes()};
    out.push_back(std::move(validation));
  }
  co_return out;
}

runtime::Future<PassResult> SchemaWorker::run() {
  application::metrics::AppWorkerStatus status =
      application::metrics::log_worker_starting("SchemaWorker");
  database::Transaction tx = co_await database_.begin_with_usage(
      common::identity::Identity::system(), nullptr);
  std::vector<PendingSchemaValidation> pending = co_await pending_schema_validations(tx);
  const common::types::RepeatableTimestamp pass_ts = tx.begin_timestamp();
  database::Token token = std::move(tx).into_token();
  std::map<value::TableNamespace, std::set<value::TableName>> walked;
  if (!pending.empty()) {
    const database::DatabaseSnapshot snapshot = database_.snapshot(pass_ts);
    database::table_summary::TableShapesPtr shapes = co_await database_.table_shapes_at(pass_ts);
    for (PendingSchemaValidation& validation : pending) {
      auto outcomes = common::schema_shapes::table_validation_outcomes(
          *validation.schema, validation.active_schema.get(), validation.table_mapping,
          validation.virtual_system_mapping,
          table_shape_provider(shapes, validation.table_mapping, pass_ts));
      log::info(kTarget, "SchemaWorker: table validation outcomes for {}: {}",
                validation.ns.debug_string(), outcomes_text(outcomes));
      std::set<value::TableName> must_walk;
      for (const auto& [table, outcome] : outcomes) {
        if (outcome == common::schema_shapes::TableValidationOutcome::MustWalk) must_walk.insert(table);
      }
      walked[validation.ns] = must_walk;
      const std::optional<uint64_t> total =
          total_of_tables(snapshot.snapshot(), validation.ns, must_walk);
      co_await validate_tables(std::move(validation), std::move(must_walk), total);
    }
  }
  log::debug(kTarget, "SchemaWorker waiting...");
  PassResult result{std::move(walked), std::move(token)};
  co_return result;
}

runtime::Future<void> SchemaWorker::validate_tables(PendingSchemaValidation validation,
                                                    std::set<value::TableName> tables,
                                                    std::optional<uint64_t> total) {
  SchemaValidationProgressTracker tracker = co_await SchemaValidationProgressTracker::create(
      database_, validation.ns, validation.schema_id, tables, total);
  std::vector<value::TabletId> tablets;
  for (const value::TableName& table : tables) {
    tablets.push_back(validation.table_mapping.id(table).tablet_id);
  }
  table_iteration::MultiTableIterator iterator =
      database_.table_iterator(validation.snapshot_ts, kPageSize).multi(tablets);
  for (const value::TabletId& tablet : tablets) {
    auto index = validation.by_id_indexes.find(tablet);
    if (index == validation.by_id_indexes.end()) {
      throw Error(fmt::format("Failed to find id index for table id {}", tablet.to_string()));
    }
    const value::TableName table_name = validation.table_mapping.tablet_name(tablet);
    std::optional<common::schemas::SchemaValidationError> violation;
    {
      cp::BoxStream<cp::LatestDocument> documents =
          iterator.stream_documents_in_table(tablet, index->second, std::nullopt);
      for (;;) {
        std::optional<cp::LatestDocument> doc = co_await documents->next();
        if (!doc.has_value()) break;
        metrics::log_document_validated();
        metrics::log_document_bytes(doc->value.size());
        violation = validation.schema->check_existing_document(
            doc->value, table_name, validation.table_mapping, validation.virtual_system_mapping);
        if (violation.has_value()) break;
        co_await tracker.record_document_validated();
      }
    }
    if (violation.has_value()) {
      co_await mark_failed(validation, std::move(*violation));
      co_return;
    }
    iterator.unregister_table(tablet);
  }
  co_await tracker.record_validation_finished();
  co_await mark_validated(validation);
}

runtime::Future<void> SchemaWorker::mark_failed(PendingSchemaValidation& validation,
                                                common::schemas::SchemaValidationError error) {
  sync_types::Backoff backoff(sync_types::Duration::from_millis(10),
                              sync_types::Duration::from_secs(2));
  for (uint32_t attempt = 1;; ++attempt) {
    std::optional<Error> conflict;
    {
      database::Transaction tx = co_await database_.begin_system();
      co_await bm::SchemaModel(tx, validation.ns).mark_failed(validation.schema_id, error);
      try {
        const char* source = "schema_worker_mark_failed";
        co_await database_.commit_with_write_source(std::move(tx), source);
      } catch (const Error& e) {
        if (!errors::is_occ(e)) throw;
        conflict.emplace(e);
      }
    }
    if (!conflict.has_value() || attempt == kMarkFailedAttempts) {
      // On the last conflict the schema stays Pending and a later pass takes it up again.
      log::info(kTarget, "Schema is invalid");
      validation.timer->finish_developer_error();
      co_return;
    }
    auto rng = runtime_->rng();
    const sync_types::Duration delay = backoff.fail(*rng);
    log::error(kTarget, "Schema worker failed to commit ({}), retrying after {}", conflict->chain(),
               runtime::format_duration_short(delay.to_chrono()));
    co_await runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<void> SchemaWorker::mark_validated(PendingSchemaValidation& validation) {
  database::Transaction tx =
      co_await database_.begin_with_usage(common::identity::Identity::system(), nullptr);
  std::optional<Error> refused;
  try {
    co_await bm::SchemaModel(tx, validation.ns).mark_validated(validation.schema_id);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    refused.emplace(errors::current_exception_as_error());
  }
  if (refused.has_value()) {
    if (errors::is_bad_request(*refused)) validation.timer->finish_developer_error();
    log::info(kTarget, "Schema not marked valid");
    throw std::move(*refused);
  }
  const char* source = "schema_worker_mark_valid";
  co_await database_.commit_with_write_source(std::move(tx), source);
  log::info(kTarget, "Schema is valid");
  validation.timer->finish();
}

runtime::Future<void> SchemaWorker::start() {
  log::info(kTarget, "Starting SchemaWorker");
  sync_types::Backoff backoff(sync_types::Duration::from_millis(10),
                              sync_types::Duration::from_secs(5));
  for (;;) {
    std::optional<Error> failure;
    try {
      PassResult result = co_await run();
      if (!result.walked.empty()) {
        size_t tables = 0;
        for (const auto& [ns, walked] : result.walked) tables += walked.size();
        log::info(kTarget, "SchemaWorker validated {} pending schema(s), walking {} table(s)",
                  result.walked.size(), tables);
      }
      co_await database_.subscribe_and_wait_for_invalidation(std::move(result.token));
      backoff.reset();
      continue;
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    auto rng = runtime_->rng();
    const sync_types::Duration delay = backoff.fail(*rng);
    failure->context("SchemaWorker died");
    co_await errors::report_error(*failure);
    log::error(kTarget, "Schema worker failed, sleeping {}",
               runtime::format_duration_short(delay.to_chrono()));
    co_await runtime_->wait(delay.to_chrono());
  }
}

}  // namespace quorva::application::schema_worker
