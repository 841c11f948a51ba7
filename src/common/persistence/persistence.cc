#include "common/persistence/persistence.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>

#include "base/text/quote.h"
#include "common/knobs/knobs.h"

namespace quorva::common::persistence {

namespace {

// Pairs each document-log entry with its previous revision, one chunk of entries at a time.
class RevisionPairStream final : public Stream<RevisionPair> {
 public:
  RevisionPairStream(BoxStream<DocumentLogEntry> documents, PersistenceReaderPtr reader,
                     RetentionValidatorPtr retention_validator, size_t chunk_size)
      : documents_(std::move(documents)),
        reader_(std::move(reader)),
        retention_validator_(std::move(retention_validator)),
        chunk_size_(chunk_size) {}

  Future<std::optional<RevisionPair>> next() override {
    if (done_) co_return std::nullopt;
    if (pos_ == chunk_.size()) {
      // `done_` stays set when the read below fails: a failed stream has ended.
      done_ = true;
      co_await fill_chunk();
      if (chunk_.empty()) co_return std::nullopt;
      done_ = false;
    }
    DocumentLogEntry& entry = chunk_[pos_++];
    RevisionPair pair{entry.id, DocRevision{entry.ts, std::move(entry.value)}, std::nullopt};
    if (entry.prev_ts) {
      auto found = prev_.find(DocumentPrevTsQuery{entry.id, entry.ts, *entry.prev_ts});
      if (found == prev_.end()) {
        // Document retention removed the previous revision: keep its timestamp only.
        pair.prev_rev = DocRevision{*entry.prev_ts, std::nullopt};
      } else {
        if (!found->second.value) {
          done_ = true;
          throw errors::Error(fmt::format("prev_ts {} of {}@{} points to a deleted value?",
                                          entry.prev_ts->display(), entry.id.display(),
                                          entry.ts.display()));
        }
        pair.prev_rev = DocRevision{*entry.prev_ts, std::move(found->second.value)};
        prev_.erase(found);
      }
    }
    co_return pair;
  }

 private:
  Future<void> fill_chunk() {
    chunk_.clear();
    pos_ = 0;
    prev_.clear();
    while (chunk_.size() < chunk_size_) {
      std::optional<DocumentLogEntry> entry = co_await documents_->next();
      if (!entry) break;
      chunk_.push_back(std::move(*entry));
    }
    if (chunk_.empty()) co_return;
    std::set<DocumentPrevTsQuery> queries;
    for (const DocumentLogEntry& e : chunk_) {
      if (e.prev_ts) queries.insert(DocumentPrevTsQuery{e.id, e.ts, *e.prev_ts});
    }
    // One batched lookup per chunk, also when no entry has a previous revision.
    prev_ =
        co_await reader_->previous_revisions_of_documents(std::move(queries), retention_validator_);
  }

  BoxStream<DocumentLogEntry> documents_;
  PersistenceReaderPtr reader_;
  RetentionValidatorPtr retention_validator_;
  size_t chunk_size_;
  std::vector<DocumentLogEntry> chunk_;
  size_t pos_ = 0;
  PrevTsRevisionMap prev_;
  bool done_ = false;
};

Future<std::optional<Timestamp>> newest_log_ts(PersistenceReaderPtr reader) {
  BoxStream<DocumentLogEntry> stream = reader->load_documents(
      TimestampRange::all(), Order::Desc, 1, std::make_shared<NoopRetentionValidator>());
  std::optional<DocumentLogEntry> newest = co_await stream->next();
  if (!newest) co_return std::nullopt;
  co_return newest->ts;
}

Future<std::optional<Timestamp>> stored_max_repeatable_ts(PersistenceReaderPtr reader) {
  std::optional<json::Value> stored =
      co_await reader->get_persistence_global(PersistenceGlobalKey::MaxRepeatableTimestamp);
  if (!stored) co_return std::nullopt;
  co_return Timestamp::from_json(*stored);
}

}  // namespace

errors::Error invalid_global_json(PersistenceGlobalKey key) {
  return errors::Error(
      fmt::format("Invalid JSON at persistence key {}", text::debug_quote(stored_text(key))));
}

BoxStream<RevisionPair> persistence_reader_stream_revision_pairs(
    BoxStream<DocumentLogEntry> documents, PersistenceReaderPtr reader,
    RetentionValidatorPtr retention_validator) {
  // The knob reads 0 as 1, so a chunk always holds at least one entry.
  size_t chunk_size = std::max<size_t>(knobs::DOCUMENTS_IN_MEMORY.get(), 1);
  return std::make_unique<RevisionPairStream>(std::move(documents), std::move(reader),
                                              std::move(retention_validator), chunk_size);
}

BoxStream<RevisionPair> PersistenceReader::load_revision_pairs(
    std::optional<value::TabletId> tablet_id, TimestampRange range, Order order, uint32_t page_size,
    RetentionValidatorPtr retention_validator) {
  BoxStream<DocumentLogEntry> documents =
      tablet_id
          ? load_documents_from_table(*tablet_id, range, order, page_size, retention_validator)
          : load_documents(range, order, page_size, retention_validator);
  return persistence_reader_stream_revision_pairs(std::move(documents), shared_from_this(),
                                                  std::move(retention_validator));
}

Future<PrevRevisionMap> PersistenceReader::previous_revisions(
    std::set<PrevRevisionKey> ids, RetentionValidatorPtr retention_validator) {
  PrevRevisionMap result = co_await read_previous_revisions(ids);
  // The smallest timestamp of an empty set does not exist: nothing was read, nothing to check.
  if (!ids.empty()) {
    Timestamp min_ts = std::min_element(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->second;
    co_await retention_validator->validate_document_snapshot(min_ts);
  }
  co_return result;
}

Future<PrevTsRevisionMap> PersistenceReader::previous_revisions_of_documents(
    std::set<DocumentPrevTsQuery> ids, RetentionValidatorPtr retention_validator) {
  PrevTsRevisionMap result = co_await read_previous_revisions_of_documents(ids);
  if (!ids.empty()) {
    Timestamp min_ts = std::min_element(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
                         return a.ts < b.ts;
                       })->ts;
    co_await retention_validator->validate_document_snapshot(min_ts);
  }
  co_return result;
}

Future<std::optional<LatestDocument>> PersistenceReader::index_get(
    types::IndexId index_id, value::TabletId tablet_id, Timestamp read_ts, index::IndexKey key,
    RetentionValidatorPtr retention_validator) {
  index::IndexKeyBytes bytes = key.to_bytes();
  BoxStream<IndexScanItem> scan =
      index_scan(index_id, tablet_id, read_ts, Interval::prefix(interval::BinaryKey(bytes.bytes())),
                 Order::Asc, 2, std::move(retention_validator));
  std::optional<IndexScanItem> first = co_await scan->next();
  if (!first) co_return std::nullopt;
  std::optional<IndexScanItem> second = co_await scan->next();
  if (second) {
    throw errors::Error(fmt::format("Got multiple values for key {}", bytes.debug_string()));
  }
  co_return std::move(first->second);
}

Future<std::optional<Timestamp>> PersistenceReader::max_ts() {
  using namespace boost::asio::experimental::awaitable_operators;
  PersistenceReaderPtr self = shared_from_this();
  auto [newest, stored] = co_await (newest_log_ts(self) && stored_max_repeatable_ts(self));
  if (newest && stored) co_return std::max(*newest, *stored);
  co_return newest ? newest : stored;
}

Future<std::vector<PersistenceTableSize>> PersistenceReader::table_size_stats() {
  co_return std::vector<PersistenceTableSize>{};
}

Future<void> Persistence::shutdown() { co_return; }

Future<void> Persistence::import_documents_batch(
    BoxStream<std::vector<DocumentLogEntry>> documents) {
  while (true) {
    std::optional<std::vector<DocumentLogEntry>> batch = co_await documents->next();
    if (!batch) break;
    co_await write(*batch, {}, ConflictStrategy::Error);
  }
}

Future<void> Persistence::import_indexes_batch(
    BoxStream<std::vector<PersistenceIndexEntry>> indexes) {
  while (true) {
    std::optional<std::vector<PersistenceIndexEntry>> batch = co_await indexes->next();
    if (!batch) break;
    co_await write({}, *batch, ConflictStrategy::Error);
  }
}

Future<void> Persistence::finish_loading() { co_return; }

}  // namespace quorva::common::persistence
