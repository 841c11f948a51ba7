#include "common/persistence/repeatable.h"

#include <fmt/format.h>

#include "common/knobs/knobs.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::common::persistence {

BoxStream<IndexScanItem> PersistenceSnapshot::index_scan(types::IndexId index_id,
                                                         value::TabletId tablet_id,
                                                         Interval interval, Order order,
                                                         size_t size_hint) const {
  return reader_->index_scan(index_id, tablet_id, at_, std::move(interval), order, size_hint,
                             retention_validator_);
}

Future<IndexPage> PersistenceSnapshot::index_page(types::IndexId index_id,
                                                  value::TabletId tablet_id, Interval interval,
                                                  Order order, size_t max_size) {
  // Left unfinished when the scan fails, so that the time is recorded as "error".
  ::quorva::metrics::StatusTimer timer(*INDEX_PAGE_SECONDS);
  timer.add_label(::quorva::metrics::MetricLabel("source", "local"));
  if (interval.is_singleton()) ::quorva::metrics::log_counter(*INDEX_PAGE_POINT_LOOKUP_TOTAL, 1);

  BoxStream<IndexScanItem> scan =
      index_scan(index_id, tablet_id, std::move(interval), order, max_size);
  std::vector<std::shared_ptr<const IndexPageEntry>> entries;
  while (true) {
    std::optional<IndexScanItem> item = co_await scan->next();
    if (!item) break;
    auto& [key, latest] = *item;
    // The page's reader most likely unpacks the document again soon: the packed form keeps the
    // object it was packed from for that (caches take the bytes alone).
    const document::ResolvedDocument& doc = latest.value;
    document::PackedDocument packed = document::PackedDocument::from_parts(
        packed_value::PackedValue::pack_object_keeping(doc.value()),
        static_cast<uint32_t>(doc.size()), doc.id());
    entries.push_back(std::make_shared<const IndexPageEntry>(
        IndexPageEntry{std::move(key), latest.ts, std::move(packed), latest.prev_ts}));
    if (entries.size() >= max_size) {
      // The page is full: the rest of the scan is dropped unread.
      interval::BinaryKey last(entries.back()->key.bytes());
      timer.finish();
      co_return IndexPage{std::move(entries), interval::CursorPosition::after(std::move(last))};
    }
  }
  timer.finish();
  co_return IndexPage{std::move(entries), interval::CursorPosition::end()};
}

PersistenceSnapshot RepeatablePersistence::read_snapshot(Timestamp at) const {
  if (at > upper_bound_.ts()) {
    throw errors::Error(fmt::format("Condition failed: `at <= self.upper_bound` ({} vs {})",
                                    at.display(), upper_bound_.display()));
  }
  retention_validator_->optimistic_validate_snapshot(at);
  return PersistenceSnapshot(reader_, RepeatableTimestamp::new_validated(at), retention_validator_);
}

BoxStream<DocumentLogEntry> RepeatablePersistence::load_documents(TimestampRange range,
                                                                  Order order) const {
  return reader_->load_documents(bounded(range), order, knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get(),
                                 retention_validator_);
}

BoxStream<DocumentLogEntry> RepeatablePersistence::load_documents_from_table(
    value::TabletId tablet_id, TimestampRange range, Order order) const {
  return reader_->load_documents_from_table(tablet_id, bounded(range), order,
                                            knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get(),
                                            retention_validator_);
}

BoxStream<RevisionPair> RepeatablePersistence::load_revision_pairs(
    std::optional<value::TabletId> tablet_id, TimestampRange range, Order order) const {
  return reader_->load_revision_pairs(tablet_id, bounded(range), order,
                                      knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get(),
                                      retention_validator_);
}

Future<PrevTsRevisionMap> RepeatablePersistence::previous_revisions_of_documents(
    std::set<DocumentPrevTsQuery> ids) const {
  for (const DocumentPrevTsQuery& q : ids) {
    if (q.prev_ts > upper_bound_.ts()) {
      throw errors::Error(fmt::format("Condition failed: `*prev_ts <= self.upper_bound` ({} vs {})",
                                      q.prev_ts.display(), upper_bound_.display()));
    }
  }
  co_return co_await reader_->previous_revisions_of_documents(std::move(ids), retention_validator_);
}

Future<RepeatableTimestamp> new_static_repeatable_recent(PersistenceReaderPtr reader) {
  std::optional<json::Value> stored =
      co_await reader->get_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp);
  if (!stored) co_return RepeatableTimestamp::min();
  co_return RepeatableTimestamp::new_validated(Timestamp::from_json(*stored));
}

}  // namespace quorva::common::persistence
