#include "exports/in_process.h"

// GCC 12 misreads the frames of coroutines that await a parallel group.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/identity/identity.h"
#include "common/knobs/knobs.h"
#include "common/runtime/bounded_channel.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/index.h"
#include "database/table_summary/table_summary.h"
#include "database/usage_stats.h"
#include "exports/storage_export.h"
#include "exports/zip_upload.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "storage/buffered_upload.h"

namespace quorva::exports {
namespace {

namespace asio = boost::asio;
using common::components::ComponentId;
using common::components::ComponentPath;

constexpr std::string_view kTarget = "exports::in_process";
// The channel writer's chunk: 5 MiB.
constexpr size_t kChunkSize = 5 * 1024 * 1024;

constinit metrics::Lazy<metrics::HistogramVec> EXPORT_TIMER_SECONDS{[] {
  return metrics::register_histogram_vec("snapshot_export_timer_seconds",
                                         "Time taken for a snapshot export",
                                         {"instance_name", "status"});
}};

value::TableNamespace namespace_of(const ComponentId& id) {
  return id.is_root() ? value::TableNamespace::global() : value::TableNamespace::by_component(id);
}

// What the export reads, gathered at its snapshot.
struct ExportPlan {
  ExportTables tables;
  // Root first, then children by id.
  std::map<ComponentId, ComponentPath> components;
  std::map<std::pair<value::TableNamespace, std::string>, value::TabletId> system_tables;
  std::map<value::TableNamespace, uint64_t> file_counts;
  std::map<value::TabletId, common::types::IndexId> by_id;
};

ExportPlan plan_export(const database::DatabaseSnapshot& snapshot) {
  ExportPlan plan;
  database::Transaction tx = snapshot.begin_tx(common::identity::Identity::system(), nullptr,
                                               database::TextSearchMode::SearchNotEnabled);
  database::bootstrap_model::IndexModel(tx).take_indexes_dependency();
  plan.by_id = tx.index().index_registry().by_id_indexes();
  plan.components = tx.component_registry().all_component_paths(tx.reads());

  const auto& summaries = snapshot.snapshot().table_summaries;
  if (!summaries.has_value()) throw database::table_summary::table_summary_bootstrapping_error();
  for (const value::TabletEntry& t : tx.table_registry().iter_active_user_tables()) {
    plan.tables.emplace(t.tablet_id,
                        ExportTable{t.table_namespace, t.number, t.name,
                                    summaries->tablet_summary(t.tablet_id).num_values()});
  }
  const value::TableName file_storage = value::TableName::from_str("_file_storage");
  for (const value::TabletEntry& t : tx.table_registry().iter_active_system_tables()) {
    plan.system_tables.emplace(std::make_pair(t.table_namespace, t.name.as_str()), t.tablet_id);
    if (t.name == file_storage) {
      plan.file_counts[t.table_namespace] = summaries->tablet_summary(t.tablet_id).num_values();
    }
  }
  return plan;
}

const ComponentPath* component_of(const ExportPlan& plan, const value::TableNamespace& ns) {
  for (const auto& [id, path] : plan.components) {
    if (namespace_of(id) == ns) return &path;
  }
  return nullptr;
}

runtime::Future<void> construct_zip_snapshot(storage::ChannelWriter& writer,
                                             const ExportComponents& components,
                                             const ExportPlan& plan, bool include_storage,
                                             model::exports::ExportRequestor requestor,
                                             table_iteration::MultiTableIterator& iterator,
                                             database::UsageStatsTracker& usage,
                                             const ProgressCallback& progress) {
  runtime::Runtime& rt = *components.runtime;
  ZipSnapshotUpload zip(writer, components.runtime);
  co_await zip.open();

  for (const auto& [id, path] : plan.components) {
    co_await progress(fmt::format("Backing up _tables{}", path.in_component_str()));
    auto span = common::tracing::Span::enter_with_local_parent("export_worker/write_table");
    co_await write_tables_table(zip, get_export_path_prefix(path), namespace_of(id), plan.tables);
  }

  std::vector<std::pair<value::TabletId, const ExportTable*>> ordered;
  for (const auto& [tablet, table] : plan.tables) ordered.emplace_back(tablet, &table);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second->count < b.second->count; });
  for (const auto& [tablet, table] : ordered) {
    const ComponentPath* path = component_of(plan, table->table_namespace);
    if (path == nullptr) {
      log::info(kTarget, "Table {} in namespace {} has no component. Skipping.",
                table->name.as_str(), table->table_namespace.debug_string());
      continue;
    }
    auto by_id = plan.by_id.find(tablet);
    if (by_id == plan.by_id.end()) {
      throw errors::Error(fmt::format("no by_id index for {} found", tablet.debug_string()));
    }
    auto span = common::tracing::Span::enter_with_local_parent("export_worker/write_table");
    co_await progress(
        fmt::format("Backing up {}{}", table->name.as_str(), path->in_component_str()));
    co_await write_table(zip, rt, get_export_path_prefix(*path), *path, table->name, table->count,
                         tablet, by_id->second, iterator, usage, progress);
    iterator.unregister_table(tablet);
  }

  if (include_storage) {
    for (const auto& [id, path] : plan.components) {
      const value::TableNamespace ns = namespace_of(id);
      const std::string suffix = path.in_component_str();
      co_await progress(fmt::format("Backing up _storage{}", suffix));
      auto span = common::tracing::Span::enter_with_local_parent("export_worker/write_table");
      auto tablet = plan.system_tables.find({ns, "_file_storage"});
      if (tablet == plan.system_tables.end()) throw errors::Error("_file_storage does not exist");
      auto by_id = plan.by_id.find(tablet->second);
      if (by_id == plan.by_id.end()) {
        throw errors::Error(
            fmt::format("no by_id index for {} found", tablet->second.debug_string()));
      }
      auto count = plan.file_counts.find(ns);
      co_await write_storage_table(zip, rt, get_export_path_prefix(path), path, suffix,
                                   count == plan.file_counts.end() ? 0 : count->second,
                                   tablet->second, by_id->second, iterator, components, usage,
                                   requestor, progress);
    }
  }
  co_await zip.finish();
}

}  // namespace

std::string get_export_path_prefix(const ComponentPath& path) {
  std::string prefix;
  for (const auto& name : path.names()) prefix += "_components/" + name.as_str() + "/";
  return prefix;
}

runtime::Future<ExportResult> export_inner(ExportComponents components, bool include_storage,
                                           model::exports::ExportRequestor requestor,
                                           ProgressCallback progress) {
  metrics::StatusTimer timer(*EXPORT_TIMER_SECONDS);
  timer.add_label(metrics::MetricLabel("instance_name", components.instance_name));
  co_await progress("Beginning backup");
  const ExportPlan plan = plan_export(components.database);

  std::vector<value::TabletId> tables;
  for (const auto& [tablet, table] : plan.tables) tables.push_back(tablet);
  if (include_storage) {
    for (const auto& [id, path] : plan.components) {
      auto tablet = plan.system_tables.find({namespace_of(id), "_file_storage"});
      if (tablet == plan.system_tables.end()) throw errors::Error("_file_storage does not exist");
      tables.push_back(tablet->second);
    }
  }
  const database::DatabaseSnapshot& snapshot = components.database;
  table_iteration::TableIterator table_iterator(
      components.runtime, snapshot.persistence_reader(), snapshot.retention_validator(),
      *common::knobs::EXPORT_WORKER_PAGE_SIZE, snapshot.timestamp());
  table_iteration::MultiTableIterator iterator = table_iterator.multi(tables);
  // Started only once nothing can fail before the writing does, which aborts it on a failure.
  storage::BufferedUpload upload = co_await components.exports_storage->start_upload();
  auto [tx, rx] = runtime::bounded_channel<storage::Bytes>(1);
  storage::ByteStreamPtr chunks = storage::channel_stream(std::move(rx));
  std::optional<storage::ChannelWriter> writer(std::in_place, std::move(tx), kChunkSize);
  std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();


  auto write = [&]() -> runtime::Future<void> {
    co_await construct_zip_snapshot(*writer, components, plan, include_storage, requestor, iterator,
                                    *usage, progress);
    // Dropping the writer closes the channel, which ends the upload's stream.
    writer.reset();
  };
  auto send = [&]() -> runtime::Future<void> {
    (void)co_await storage::try_write_parallel_and_hash(upload, *chunks);
  };
  auto ex = co_await asio::this_coro::executor;
  auto [order, write_error, send_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, write(), asio::deferred),
                                                       asio::co_spawn(ex, send(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  std::exception_ptr first = order[0] == 0 ? write_error : send_error;
  std::exception_ptr second = order[0] == 0 ? send_error : write_error;
  if (first || second) {
    // No archive object for a failed export.
    try {
      co_await upload.abort();
    } catch (const std::exception& e) {
      log::warn(kTarget, "Aborting the export's upload failed: {}", e.what());
    }
    std::rethrow_exception(first ? first : second);
  }
  storage::ObjectKey key = co_await upload.complete();
  timer.finish();
  co_return ExportResult{std::move(key), usage};
}

runtime::Future<ExportResult> InProcessExportProvider::run_export(
    ExportComponents components, bool include_storage, model::exports::ExportRequestor requestor,
    value::DeveloperDocumentId, ProgressCallback progress, ResumptionCallback) {
  co_return co_await export_inner(std::move(components), include_storage, requestor,
                                  std::move(progress));
}

runtime::Future<std::optional<ExportResult>> InProcessExportProvider::resume_export(
    std::string, json::Object, value::DeveloperDocumentId, ProgressCallback) {
  co_return std::nullopt;
}

}  // namespace quorva::exports
