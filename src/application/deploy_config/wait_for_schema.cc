// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Waiting for the schemas a push registered to be validated and their indexes backfilled.
//
// Each evaluation reads afresh in a transaction that is never committed; between evaluations the
// wait sleeps on a subscription to exactly what the last evaluation read, so the schema worker's,
// the index backfill's or another push's commit wakes it.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "application/application.h"
#include "application/deploy_config/index_state.h"
#include "base/log/log.h"
#include "common/document/parsed_document.h"
#include "database/bootstrap_model/index.h"

namespace quorva::application {

namespace {

namespace bm = database::bootstrap_model;
namespace cb = common::bootstrap_model;
namespace cc = common::components;

// A subscription that keeps failing must not turn the wait into a busy loop.
constexpr runtime::Duration kFailedInvalidationBackoff = std::chrono::seconds(1);

// Index states as the status counts them: staged indexes not at all, backfilling ones towards
// the total only, everything else as complete.
enum class IndexProgress { Skipped, Pending, Complete };

IndexProgress index_progress(const cb::IndexConfig& config) {
  if (config.is_staged()) return IndexProgress::Skipped;
  return is_backfilling(config) ? IndexProgress::Pending : IndexProgress::Complete;
}

// The id of the component at `path`: the stored one, or the one this push allocated; exactly one
// of them must exist.
cc::ComponentId component_id_at(database::Transaction& tx,
                                const model::components::SchemaChange& change,
                                const cc::ComponentPath& path) {
  if (path.is_root()) return cc::ComponentId::root();
  database::ComponentDocument stored = tx.component_registry().resolve_path(path, tx.reads());
  auto allocated = change.allocated_component_ids.find(path);
  const bool has_allocated = allocated != change.allocated_component_ids.end();
  if ((stored != nullptr) == has_allocated) {
    throw errors::Error(fmt::format(
        "Invalid existing component state: ({}, {})",
        stored ? fmt::format("Some({})", stored->value().debug_string()) : std::string("None"),
        has_allocated ? fmt::format("Some({})", allocated->second.encode()) : std::string("None")));
  }
  return model::components::child_component_id(stored ? stored->id().developer_id
                                                      : allocated->second);
}

// Completes with whether the wait ended normally; a failed wait is reported, not thrown.
runtime::Future<bool> invalidation(const Application& app, database::Token token) {
  try {
    (void)co_await app.subscribe_and_wait_for_invalidation(std::move(token));
    co_return true;
  } catch (const errors::Error& e) {
    log::warn("application", "Waiting for a schema change failed: {}", e.chain());
  }
  co_return false;
}

}  // namespace

runtime::Future<std::pair<SchemaStatus, database::Token>> Application::load_component_schema_status(
    Identity identity, const model::components::SchemaChange& schema_change) const {
  database::Transaction tx = co_await begin(std::move(identity));
  std::optional<SchemaStatus> result;
  schema_status::InProgress progress;
  bool all_done = true;
  for (const auto& [path, schema_id] : schema_change.schema_ids) {
    if (!schema_id) continue;
    std::optional<value::ResolvedDocumentId> id =
        model::components::schema_id_from_schema_change(tx, schema_change, path);
    std::optional<common::document::ResolvedDocument> document = co_await tx.get(*id);
    if (!document) throw errors::Error("Missing schema document");
    const cb::SchemaMetadata schema =
        common::document::parse_document<cb::SchemaMetadata>(std::move(*document)).into_value();
    bool validation_complete = false;
    if (const auto* failed = std::get_if<cb::SchemaState::Failed>(&schema.state.v)) {
      result = schema_status::Failed{failed->error, path, failed->table_name};
      break;
    }
    if (std::holds_alternative<cb::SchemaState::Overwritten>(schema.state.v)) {
      result = schema_status::RaceDetected{};
      break;
    }
    validation_complete = !std::holds_alternative<cb::SchemaState::Pending>(schema.state.v);

    const cc::ComponentId component = component_id_at(tx, schema_change, path);
    const value::TableNamespace ns = component.is_root()
                                         ? value::TableNamespace::global()
                                         : value::TableNamespace::by_component(component);
    ComponentSchemaStatus status;
    status.schema_validation_complete = validation_complete;
    for (const auto& index : bm::IndexModel(tx).get_indexes(ns, bm::IndexCategory::User)) {
      switch (index_progress(index->config)) {
        case IndexProgress::Skipped:
          break;
        case IndexProgress::Pending:
          status.indexes_total += 1;
          break;
        case IndexProgress::Complete:
          status.indexes_complete += 1;
          status.indexes_total += 1;
          break;
      }
    }
    all_done = all_done && validation_complete && status.indexes_complete == status.indexes_total;
    progress.components.insert_or_assign(path, status);
  }
  if (!result) {
    if (all_done) {
      result = schema_status::Complete{};
    } else {
      result = std::move(progress);
    }
  }
  co_return std::pair<SchemaStatus, database::Token>(std::move(*result),
                                                     std::move(tx).into_token());
}

runtime::Future<SchemaStatus> Application::wait_for_schema(
    Identity identity, model::components::SchemaChange schema_change,
    runtime::Duration timeout) const {
  using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
  const runtime::Instant deadline = runtime_->monotonic_now() + timeout;
  for (;;) {
    auto [status, token] = co_await load_component_schema_status(identity, schema_change);
    const runtime::Instant now = runtime_->monotonic_now();
    if (!is_in_progress(status) || now >= deadline) co_return status;
    const runtime::Duration left = deadline - now;
    auto woken = co_await (invalidation(*this, std::move(token)) || runtime_->wait(left));
    if (woken.index() == 0 && !std::get<0>(woken)) {
      // The subscription failed at once: read again only after a pause (or at the deadline).
      const runtime::Duration remaining =
          std::max(runtime::Duration::zero(), deadline - runtime_->monotonic_now());
      co_await runtime_->wait(std::min(kFailedInvalidationBackoff, remaining));
    }
  }
}

}  // namespace quorva::application
