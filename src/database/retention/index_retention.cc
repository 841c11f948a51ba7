#include "database/retention/index_retention.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/retention/metrics.h"
#include "sync_types/backoff.h"

namespace quorva::database::retention {

namespace knobs = common::knobs;
using common::bootstrap_model::DatabaseIndexState;
using common::bootstrap_model::IndexConfig;
using common::bootstrap_model::TabletIndexMetadata;
using errors::Error;

namespace {
constexpr std::string_view kTarget = "database::retention";
}  // namespace

void accumulate_index_document(const common::document::ResolvedDocument& document,
                               cp::IndexMap& map) {
  common::document::ParsedDocument<TabletIndexMetadata> parsed =
      TabletIndexMetadata::from_document(document);
  const TabletIndexMetadata& index = parsed.value();
  const auto* database = std::get_if<IndexConfig::Database>(&index.config.v);
  if (database == nullptr) return;
  const DatabaseIndexState& state = database->on_disk_state;
  bool counts = !std::holds_alternative<DatabaseIndexState::Backfilling>(state.v);
  if (const auto* backfilling = std::get_if<DatabaseIndexState::Backfilling>(&state.v)) {
    counts = backfilling->backfill_state.retention_started;
  }
  if (!counts) return;
  map.insert_or_assign(common::types::IndexId(parsed.id().developer_id.internal_id()),
                       std::make_pair(index.name, database->spec.fields));
}

runtime::Future<void> accumulate_indexes(cp::Persistence& persistence, cp::IndexMap& map,
                                         Timestamp& index_cursor, Timestamp latest,
                                         value::TabletId index_table_id,
                                         cp::RetentionValidatorPtr retention_validator) {
  auto span = common::tracing::Span::enter_with_local_parent("accumulate_indexes");
  cp::PersistenceReaderPtr reader = persistence.reader();
  cp::BoxStream<cp::DocumentLogEntry> log = reader->load_documents_from_table(
      index_table_id, cp::TimestampRange::half_open(index_cursor, latest),
      common::interval::Order::Asc, *knobs::DEFAULT_DOCUMENTS_PAGE_SIZE, retention_validator);
  for (;;) {
    std::optional<cp::DocumentLogEntry> entry = co_await log->next();
    if (!entry.has_value()) break;
    if (!entry->value.has_value()) continue;
    const value::TabletId& tablet = entry->value->id().tablet_id;
    if (tablet != index_table_id) {
      throw Error(fmt::format("Condition failed: `doc.id().tablet_id == index_table_id` ({} vs {})",
                              tablet.to_string(), index_table_id.to_string()));
    }
    accumulate_index_document(*entry->value, map);
  }
  index_cursor = latest;
}

runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_index_history(
    RepeatableTimestamp bound, cp::Persistence& persistence, RepeatableTimestamp cursor,
    const cp::IndexMap& map, cp::RetentionValidatorPtr retention_validator,
    RetentionSource source) {
  auto span = common::tracing::Span::enter_with_local_parent("delete");
  if (bound.ts() == Timestamp::min()) co_return std::make_pair(cursor, size_t{0});
  cp::ReclaimResult result =
      co_await persistence.reclaim_index_history(map, std::move(retention_validator), bound, cursor);
  metrics::log_retention_index_entries_deleted(result.deleted, source == RetentionSource::Live);
  co_return std::make_pair(result.cursor, result.expired);
}

namespace {

// One pass up to `bound`; the cursor and the checkpoint move only when the index map did not
// change meanwhile.
runtime::Future<void> delete_indexes_pass(IndexRetentionWorker& w, RepeatableTimestamp bound) {
  auto span = common::tracing::Span::enter_with_local_parent("delete_indexes");
  quorva::metrics::Timer timer = metrics::index_retention_delete_timer();
  log::trace(kTarget, "go_delete_indexes: loaded checkpoint: {}", w.cursor.display());
  // Read into a local first: a lock guard alive across a suspension would block the committer.
  Timestamp persisted = w.snapshot_manager.lock()->persisted_max_repeatable_ts();
  co_await accumulate_indexes(*w.persistence, w.index_map, w.index_cursor, persisted,
                              w.index_table_id, w.retention_validator);
  log::trace(kTarget, "go_delete_indexes: Loaded initial indexes");
  const size_t indexes_before = w.index_map.size();
  auto [new_cursor, expired] = co_await delete_index_history(
      bound, *w.persistence, w.cursor, w.index_map, w.retention_validator, RetentionSource::Live);
  log::trace(kTarget, "go_delete_indexes: processed {} rows up to {}", expired,
             new_cursor.display());
  persisted = w.snapshot_manager.lock()->persisted_max_repeatable_ts();
  co_await accumulate_indexes(*w.persistence, w.index_map, w.index_cursor, persisted,
                              w.index_table_id, w.retention_validator);
  log::trace(kTarget, "go_delete_indexes: loaded second round of indexes");
  if (w.index_map.size() != indexes_before) {
    log::debug(kTarget,
               "go_delete_indexes: Skipping checkpoint, index count changed, now: {}, before: {}",
               w.index_map.size(), indexes_before);
    co_return;
  }
  w.cursor = new_cursor;
  if (std::optional<runtime::Instant> not_until = w.checkpoint_limiter->check()) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        *not_until - w.runtime->monotonic_now());
    log::debug(kTarget, "go_delete_indexes: Not checkpointing, not until: {}",
               runtime::format_duration_short(wait));
    co_return;
  }
  log::debug(kTarget, "go_delete_indexes: Checkpointing at: {}", w.cursor.display());
  co_await checkpoint(*w.persistence, w.cursor, w.checkpoint_writer, RetentionType::Index, w.bounds,
                      w.snapshot_manager);
}

}  // namespace

runtime::Future<void> go_delete_indexes(IndexRetentionWorker w) {
  sync_types::Backoff backoff(sync_types::Duration::from_millis(50),
                              sync_types::Duration::from_chrono(
                                  std::chrono::duration_cast<runtime::Duration>(
                                      knobs::MAX_RETENTION_DELAY_SECONDS.get())));
  for (;;) {
    const Timestamp cursor = w.cursor;
    std::optional<RepeatableTimestamp> bound = co_await w.bound_receiver.wait_for(
        [cursor](const RepeatableTimestamp& b) { return b.ts().nanos() > cursor.nanos() + 1; });
    if (!bound.has_value()) {
      Error e("Index retention bound channel closed");
      co_await errors::report_error(e);
      co_return;
    }
    log::trace(kTarget, "go_delete_indexes: running, current_bounds: {}..{}", w.cursor.display(),
               bound->display());
    std::optional<Error> failure;
    try {
      co_await delete_indexes_pass(w, *bound);
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure.has_value()) {
      backoff.reset();
      continue;
    }
    co_await back_off_after_failure(*w.runtime, backoff, *failure, "go_delete_indexes");
  }
}

}  // namespace quorva::database::retention
