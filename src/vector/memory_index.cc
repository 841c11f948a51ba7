#include "vector/memory_index.h"

#include <fmt/format.h>

#include "base/error/panic.h"
#include "errors/error_metadata.h"

namespace quorva::vector {

namespace {

uint64_t checked_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) QUORVA_PANIC("memory vector index size overflow");
  return r;
}

uint64_t checked_sub(uint64_t a, uint64_t b) {
  if (b > a) QUORVA_PANIC("memory vector index size underflow");
  return a - b;
}

uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) QUORVA_PANIC("memory vector index size overflow");
  return r;
}

bool after(const WriteTimestamp& ts, sync_types::Timestamp snapshot_ts) {
  return ts.is_pending() || *ts.committed_ts() > snapshot_ts;
}

bool before(const WriteTimestamp& ts, sync_types::Timestamp t) {
  return !ts.is_pending() && *ts.committed_ts() < t;
}

}  // namespace

std::strong_ordering compare(const WriteTimestamp& a, const WriteTimestamp& b) {
  if (a.is_pending() || b.is_pending()) {
    return static_cast<int>(a.is_pending()) <=> static_cast<int>(b.is_pending());
  }
  return *a.committed_ts() <=> *b.committed_ts();
}

uint64_t MemoryVectorIndex::size() const {
  uint64_t n = checked_mul(96, documents_.size());
  n = checked_add(n, documents_size_);
  n = checked_add(n, checked_mul(80, num_tombstones()));
  n = checked_add(n, tombstones_size_);
  return checked_add(n, checked_mul(16, transactions_.size()));
}

void MemoryVectorIndex::update(const value::InternalId& id, WriteTimestamp ts,
                               const BrenixDocument* old_doc, const BrenixDocument* new_doc) {
  if (compare(min_ts_, ts) > 0) {
    throw errors::Error(
        fmt::format("Expected min_ts:{} <= ts:{} ", min_ts_.debug_string(), ts.debug_string()));
  }
  if (compare(max_ts_, ts) > 0) {
    throw errors::Error(
        fmt::format("Expected max_ts:{} <= ts:{} ", max_ts_.debug_string(), ts.debug_string()));
  }
  max_ts_ = ts;
  if (!transactions_.contains(ts)) {
    if (const auto* last = transactions_.max(); last != nullptr && compare(last->first, ts) >= 0) {
      throw errors::Error(fmt::format("Condition failed: `*prev_ts < ts` ({} vs. {})",
                                      last->first.debug_string(), ts.debug_string()));
    }
    transactions_.insert(ts, true);
  }
  if (old_doc != nullptr) {
    auto doc =
        std::make_shared<const NormalizedBrenixDocument>(NormalizedBrenixDocument::from(*old_doc));
    tombstones_size_ = checked_add(tombstones_size_, doc->size());
    tombstones_.push_back({ts, std::move(doc)});
  }
  if (const Revision* prev = documents_.find(id)) {
    documents_size_ = checked_sub(documents_size_, prev->document->size());
    documents_.erase(id);
  }
  if (new_doc != nullptr) {
    auto doc =
        std::make_shared<const NormalizedBrenixDocument>(NormalizedBrenixDocument::from(*new_doc));
    documents_size_ = checked_add(documents_size_, doc->size());
    documents_.insert(id, Revision{ts, std::move(doc)});
  }
}

void MemoryVectorIndex::truncate(sync_types::Timestamp new_min_ts) {
  const WriteTimestamp new_min = WriteTimestamp::committed(new_min_ts);
  if (compare(new_min, min_ts_) < 0) {
    throw errors::Error(fmt::format("Expected new_min_ts:{} >= min_ts:{} ", new_min.debug_string(),
                                    min_ts_.debug_string()));
  }
  std::vector<value::InternalId> stale;
  for (const auto& [id, revision] : documents_) {
    if (before(revision.ts, new_min_ts)) stale.push_back(id);
  }
  for (const value::InternalId& id : stale) {
    documents_size_ = checked_sub(documents_size_, documents_.find(id)->document->size());
    documents_.erase(id);
  }
  while (tombstones_start_ < tombstones_.size() &&
         before(tombstones_[tombstones_start_].first, new_min_ts)) {
    tombstones_size_ = checked_sub(tombstones_size_, tombstones_[tombstones_start_].second->size());
    ++tombstones_start_;
  }
  // The persistent vector has no front removal: once most of it is dead, keep only the live tail.
  if (tombstones_start_ > 0 && tombstones_start_ * 2 >= tombstones_.size()) {
    persistent::PersistentVector<std::pair<WriteTimestamp, DocumentPtr>> kept;
    for (size_t i = tombstones_start_; i < tombstones_.size(); ++i) kept.push_back(tombstones_[i]);
    tombstones_ = std::move(kept);
    tombstones_start_ = 0;
  }
  while (const auto* first = transactions_.min()) {
    if (!before(first->first, new_min_ts)) break;
    const WriteTimestamp key = first->first;
    transactions_.erase(key);
  }
  min_ts_ = new_min;
  if (compare(max_ts_, new_min) < 0) max_ts_ = new_min;
}

void MemoryVectorIndex::check_snapshot(sync_types::Timestamp snapshot_ts, bool two_blanks) const {
  const sync_types::Timestamp next = snapshot_ts.succ();
  if (min_ts_.is_pending() || *min_ts_.committed_ts() > next) {
    throw errors::Error(fmt::format("Timestamps are out of order!{}min ts:{} snapshot_ts:{}",
                                    two_blanks ? "  " : " ", min_ts_.debug_string(),
                                    snapshot_ts.display()));
  }
}

std::vector<VectorSearchQueryResult> MemoryVectorIndex::query(
    sync_types::Timestamp snapshot_ts, const CompiledVectorSearch& query) const {
  check_snapshot(snapshot_ts, true);
  const std::vector<float> q = cosine_preprocess(query.vector);
  std::vector<VectorSearchQueryResult> out;
  for (const auto& [id, revision] : documents_) {
    if (!revision.document->matches(query)) continue;
    // Revisions of this index are all committed: the manager is never fed pending writes.
    const sync_types::Timestamp ts =
        revision.ts.committed_ts().value_or(sync_types::Timestamp::max());
    out.push_back({dot(q, revision.document->vector), id, ts});
  }
  sort_descending(out);
  if (out.size() > query.limit) out.resize(query.limit);
  return out;
}

std::set<value::InternalId> MemoryVectorIndex::updated_matches(
    sync_types::Timestamp snapshot_ts, const CompiledVectorSearch& query) const {
  check_snapshot(snapshot_ts, false);
  std::set<value::InternalId> out;
  for (size_t i = tombstones_start_; i < tombstones_.size(); ++i) {
    const auto& [ts, doc] = tombstones_[i];
    if (after(ts, snapshot_ts) && doc->matches(query)) out.insert(doc->id);
  }
  return out;
}

}  // namespace quorva::vector
