#include "database/retention/tablet_deletion.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "database/retention/document_retention.h"
#include "database/retention/metrics.h"
#include "sync_types/backoff.h"

namespace quorva::database::retention {

namespace knobs = common::knobs;
using common::bootstrap_model::TableMetadata;
using common::bootstrap_model::TableState;
using errors::Error;

namespace {
constexpr std::string_view kTarget = "database::retention";
}  // namespace

std::map<value::TabletId, Timestamp> tablets_to_delete(const Snapshot& snapshot,
                                                       const IndexId& tables_by_id) {
  std::optional<std::vector<indexing::MemoryIndexEntry>> entries;
  if (snapshot.in_memory_indexes != nullptr) {
    entries = snapshot.in_memory_indexes->range(tables_by_id, common::interval::Interval::all(),
                                                common::interval::Order::Asc);
  }
  if (!entries.has_value()) throw Error("Expected to find `_tables.by_id` in in-memory index");
  std::map<value::TabletId, Timestamp> pending;
  for (const indexing::MemoryIndexEntry& entry : *entries) {
    auto parsed = entry.document.force<TableMetadata>();
    if (parsed->value().state == TableState::Deleting) {
      pending.emplace(value::TabletId{parsed->id().developer_id.internal_id().bytes()}, entry.ts);
    }
  }
  return pending;
}

runtime::Future<std::map<value::TabletId, Timestamp>> delete_documents_in_tablets(
    TabletDeletionWorker& w, RepeatableTimestamp bound) {
  std::map<value::TabletId, Timestamp> kept;
  const uint16_t chunk = *knobs::DELETE_TABLET_CHUNK_SIZE;
  for (const auto& [tablet, deleted_at] : w.pending) {
    if (deleted_at >= bound.ts()) {
      kept.emplace(tablet, deleted_at);
      continue;
    }
    log::info(kTarget,
              "go_delete_table_documents: Deleting documents in tablet {} deleted at timestamp {}",
              tablet.to_string(), deleted_at.display());
    uint64_t cells = chunk;
    for (;;) {
      if (cells > w.rate_limiter->burst_size()) {
        log::warn(kTarget,
                  "Retention rate limiter quota is insufficient for chunks of {} documents "
                  "(current quota: {}/sec), rate limit will be exceeded",
                  cells, w.rate_limiter->burst_size());
        cells = w.rate_limiter->burst_size();
      }
      co_await runtime::until_n_ready(*w.rate_limiter, static_cast<uint32_t>(cells), true);
      const size_t deleted = co_await w.persistence->delete_tablet_documents(tablet, chunk);
      log::debug(kTarget, "go_delete_table_documents: Deleted {} documents in tablet {}", deleted,
                 tablet.to_string());
      metrics::log_deleted_tablet_documents_deleted(deleted);
      if (deleted == 0) break;
    }
    // Without a receiver (the cleanup of `_tables` rows is switched off) the table's documents
    // are still deleted; only the report is dropped, said once.
    std::optional<value::TabletId> unsent = co_await w.sender.send(tablet);
    if (unsent.has_value() && !w.channel_closed_logged) {
      w.channel_closed_logged = true;
      log::warn(kTarget,
                "go_delete_table_documents: deleted-tablet channel closed; the `_tables` rows of "
                "deleted tables are kept");
    }
    log::debug(kTarget, "go_delete_table_documents: Finished deleting documents in tablet {}",
               tablet.to_string());
  }
  co_return kept;
}

runtime::Future<void> go_delete_table_documents(TabletDeletionWorker w) {
  const runtime::Duration interval = knobs::DOCUMENT_RETENTION_BATCH_INTERVAL_SECONDS.get();
  sync_types::Backoff backoff(sync_types::Duration::from_millis(50),
                              sync_types::Duration::from_chrono(interval));
  bool bound_channel_open = true;
  for (;;) {
    if (w.pending.empty()) {
      log::info(kTarget, "No tablets left to delete");
      co_return;
    }
    RepeatableTimestamp bound = RepeatableTimestamp::min();
    if (bound_channel_open && co_await w.bound_receiver.changed()) {
      bound = w.bound_receiver.borrow_and_update();
    } else {
      if (bound_channel_open) {
        bound_channel_open = false;
        Error e("Document retention bound channel closed");
        co_await errors::report_error(e);
      }
      co_await wait_with_jitter(*w.runtime, interval);
      bound = w.bounds.lock()->min_document_snapshot_ts;
    }
    std::optional<Error> failure;
    try {
      w.pending = co_await delete_documents_in_tablets(w, bound);
      backoff.reset();
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure.has_value()) continue;
    co_await back_off_after_failure(*w.runtime, backoff, *failure, "go_delete_table_documents");
  }
}

}  // namespace quorva::database::retention
