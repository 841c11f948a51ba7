#pragma once
// A reader over another one that can fail index scans on demand and counts what is asked of it.
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "common/persistence/persistence.h"

namespace quorva::table_iteration::testing {

namespace cp = common::persistence;

class FaultyReader final : public cp::PersistenceReader {
 public:
  explicit FaultyReader(cp::PersistenceReaderPtr inner) : inner_(std::move(inner)) {}

  // Each index scan started takes the next of these, if any, and fails with it at its first item.
  std::deque<errors::Error> scan_failures;
  int scans = 0;
  int global_reads = 0;
  // The number of ids of each revision lookup.
  std::vector<size_t> revision_lookups;

  cp::BoxStream<cp::DocumentLogEntry> load_documents(cp::TimestampRange range, cp::Order order,
                                                     uint32_t page_size,
                                                     cp::RetentionValidatorPtr rv) override {
    return inner_->load_documents(range, order, page_size, std::move(rv));
  }
  cp::BoxStream<cp::DocumentLogEntry> load_documents_from_table(
      value::TabletId tablet_id, cp::TimestampRange range, cp::Order order, uint32_t page_size,
      cp::RetentionValidatorPtr rv) override {
    return inner_->load_documents_from_table(tablet_id, range, order, page_size, std::move(rv));
  }
  cp::BoxStream<cp::IndexScanItem> index_scan(common::types::IndexId index_id,
                                              value::TabletId tablet_id,
                                              sync_types::Timestamp read_ts, cp::Interval interval,
                                              cp::Order order, size_t size_hint,
                                              cp::RetentionValidatorPtr rv) override {
    ++scans;
    if (!scan_failures.empty()) {
      auto failure = std::make_shared<errors::Error>(std::move(scan_failures.front()));
      scan_failures.pop_front();
      return cp::stream_from_fn<cp::IndexScanItem>(
          [failure]() -> runtime::Future<std::optional<cp::IndexScanItem>> { throw *failure; });
    }
    return inner_->index_scan(index_id, tablet_id, read_ts, std::move(interval), order, size_hint,
                              std::move(rv));
  }
  runtime::Future<std::optional<json::Value>> get_persistence_global(
      cp::PersistenceGlobalKey key) override {
    ++global_reads;
    co_return co_await inner_->get_persistence_global(key);
  }
  cp::PersistenceVersion version() override { return inner_->version(); }

 protected:
  runtime::Future<cp::PrevRevisionMap> read_previous_revisions(
      const std::set<cp::PrevRevisionKey>& ids) override {
    co_return co_await inner_->previous_revisions(ids, noop());
  }
  runtime::Future<cp::PrevTsRevisionMap> read_previous_revisions_of_documents(
      const std::set<cp::DocumentPrevTsQuery>& ids) override {
    revision_lookups.push_back(ids.size());
    co_return co_await inner_->previous_revisions_of_documents(ids, noop());
  }

 private:
  static cp::RetentionValidatorPtr noop() { return std::make_shared<cp::NoopRetentionValidator>(); }
  cp::PersistenceReaderPtr inner_;
};

}  // namespace quorva::table_iteration::testing
