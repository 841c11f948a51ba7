#include "indexing/cache/database_index_snapshot_cache.h"

#include <algorithm>

#include "common/knobs/knobs.h"
#include "indexing/cache/metrics.h"
#include "metrics/reporting.h"

namespace quorva::indexing {

namespace {

using common::interval::BinaryKey;
using common::interval::End;
using common::interval::Interval;
using common::interval::IntervalRef;
using common::interval::Order;
using common::interval::StartIncluded;
using common::types::IndexId;

uint64_t doc_size(const PackedDocument& d) noexcept { return d.packed_len(); }

uint64_t saturating_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

uint64_t max_transaction_cache_size() {
  return common::knobs::MAX_TRANSACTION_CACHE_SIZE_BYTES.get();
}

bool DatabaseIndexSnapshotCache::populate(const IndexId& index_id, bool track_size,
                                          IndexKeyBytes key, sync_types::Timestamp ts,
                                          PackedDocument document) {
  return populate_entry(index_id, track_size, std::move(key), ts, std::move(document), true);
}

bool DatabaseIndexSnapshotCache::populate_covered(const IndexId& index_id, bool track_size,
                                                  IndexKeyBytes key, sync_types::Timestamp ts,
                                                  PackedDocument document) {
  return populate_entry(index_id, track_size, std::move(key), ts, std::move(document), false);
}

bool DatabaseIndexSnapshotCache::populate_entry(const IndexId& index_id, bool track_size,
                                                IndexKeyBytes key, sync_types::Timestamp ts,
                                                PackedDocument document, bool add_prefix) {
  if (size_ > max_transaction_cache_size()) return false;
  std::optional<Interval> prefix;
  if (add_prefix) prefix.emplace(Interval::prefix(BinaryKey::from_bytes(key.as_span())));
  IndexDocuments* entry = cached_indexes_.find_mut(index_id);
  if (entry == nullptr) {
    IndexDocuments fresh;
    if (track_size) fresh.size = 0;
    cached_indexes_.insert(index_id, std::move(fresh));
    entry = cached_indexes_.find_mut(index_id);
  }
  uint64_t added = doc_size(document);
  // A replaced document leaves the cache: only the new one is counted from now on.
  uint64_t replaced = 0;
  if (const auto* old = entry->cached_documents.find(key)) replaced = doc_size(old->second);
  if (track_size) size_ = saturating_sub(size_ + added, replaced);
  if (entry->size) *entry->size = saturating_sub(*entry->size + added, replaced);
  entry->cached_documents.insert_or_assign(std::move(key), {ts, std::move(document)});
  if (prefix) entry->intervals.add(std::move(*prefix));
  return true;
}

std::vector<DatabaseIndexSnapshotCacheResult> DatabaseIndexSnapshotCache::get(
    const IndexId& index_id, const Interval& interval, Order order) const {
  std::vector<DatabaseIndexSnapshotCacheResult> out;
  const IndexDocuments* entry = cached_indexes_.find(index_id);
  if (entry == nullptr) {
    out.push_back(CacheMiss{interval});
    return out;
  }
  int covered = 0;
  auto pieces = entry->intervals.split_interval_components(interval.as_ref());
  while (auto piece = pieces.next()) {
    auto& [inside, ref] = *piece;
    if (covered == 3) {
      // Fragmented coverage: the rest is read from the next source in one go.
      out.push_back(
          CacheMiss{Interval(StartIncluded(BinaryKey::from_bytes(ref.start)), interval.end)});
      break;
    }
    if (!inside) {
      out.push_back(CacheMiss{ref.to_owned()});
      continue;
    }
    ++covered;
    auto& docs = entry->cached_documents;
    for (auto it = docs.lower_bound(IndexKeyBytes({ref.start.begin(), ref.start.end()}));
         it != docs.end(); ++it) {
      if (ref.end && common::interval::compare_keys(it->first.as_span(), *ref.end) >= 0) break;
      out.push_back(CachedDocument{it->first, it->second.first, it->second.second});
    }
  }
  if (order == Order::Desc) std::reverse(out.begin(), out.end());
  return out;
}

void DatabaseIndexSnapshotCache::add_interval(const IndexId& index_id, Interval interval) {
  IndexDocuments* entry = cached_indexes_.find_mut(index_id);
  if (entry == nullptr) {
    cached_indexes_.insert(index_id, IndexDocuments{});
    entry = cached_indexes_.find_mut(index_id);
  }
  entry->intervals.add(std::move(interval));
}

bool DatabaseIndexSnapshotCache::apply_write(
    sync_types::Timestamp ts, const IndexId& index_id, bool track_size,
    const common::document_index_keys::DatabaseIndexWrite& write) {
  if (write.old_key) {
    const IndexDocuments* current = cached_indexes_.find(index_id);
    if (current != nullptr && !current->cached_documents.empty() &&
        current->cached_documents.contains(*write.old_key)) {
      IndexDocuments* entry = cached_indexes_.find_mut(index_id);
      uint64_t removed = doc_size(entry->cached_documents.find(*write.old_key)->second);
      entry->cached_documents.erase(*write.old_key);
      if (entry->size) *entry->size = saturating_sub(*entry->size, removed);
      if (track_size) size_ = saturating_sub(size_, removed);
    }
  }
  if (write.new_key && write.new_document) {
    const IndexDocuments* entry = cached_indexes_.find(index_id);
    if (entry != nullptr && entry->intervals.contains(write.new_key->as_span())) {
      if (!populate(index_id, track_size, *write.new_key, ts, *write.new_document)) {
        ::quorva::metrics::log_counter(*TRANSACTION_INDEX_CACHE_CLEARED_TOTAL, 1);
        cached_indexes_.clear();
        size_ = 0;
        return false;
      }
    }
  }
  return true;
}

void DatabaseIndexSnapshotCache::remove_index(const IndexId& index_id) {
  const IndexDocuments* entry = cached_indexes_.find(index_id);
  if (entry == nullptr) return;
  if (entry->size) size_ = saturating_sub(size_, *entry->size);
  cached_indexes_.erase(index_id);
}

std::vector<IndexId> DatabaseIndexSnapshotCache::tracked_index_ids() const {
  std::vector<IndexId> out;
  out.reserve(cached_indexes_.size());
  for (const auto& [id, _] : cached_indexes_) out.push_back(id);
  return out;
}

void DatabaseIndexSnapshotCache::retain_read_intervals(
    const std::map<IndexId, IntervalSet>& read_intervals) {
  ::quorva::metrics::log_distribution(*TRANSACTION_INDEX_CACHE_MAX_SIZE_BYTES,
                                      static_cast<double>(size_));
  for (const IndexId& id : tracked_index_ids()) {
    auto read = read_intervals.find(id);
    if (read == read_intervals.end()) {
      remove_index(id);
      continue;
    }
    IndexDocuments* entry = cached_indexes_.find_mut(id);
    IntervalSet kept;
    auto cached = entry->intervals.iter();
    while (auto ref = cached.next()) {
      auto pieces = read->second.split_interval_components(*ref);
      while (auto piece = pieces.next()) {
        if (piece->first) kept.add(piece->second.to_owned());
      }
    }
    uint64_t old = entry->size.value_or(0);
    uint64_t retained = 0;
    decltype(entry->cached_documents) docs;
    auto member = kept.membership_cursor();
    for (const auto& [key, value] : entry->cached_documents) {
      if (!member.contains(key.as_span())) continue;
      if (entry->size) retained += doc_size(value.second);
      docs.insert(key, value);
    }
    entry->cached_documents = std::move(docs);
    entry->intervals = std::move(kept);
    if (entry->size) entry->size = retained;
    size_ = saturating_sub(size_, saturating_sub(old, retained));
  }
  ::quorva::metrics::log_distribution(*TRANSACTION_INDEX_CACHE_RETAINED_SIZE_BYTES,
                                      static_cast<double>(size_));
}

}  // namespace quorva::indexing
