#include "vector/memory_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/error/panic.h"
#include "errors/error_metadata.h"
#include "vector_engine/segment/spaces/metric.h"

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
  // The `limit` best under the results' total order, kept in a heap whose top is the worst kept:
  // the same list as sorting every match and cutting it.
  const auto better = [](const VectorSearchQueryResult& a, const VectorSearchQueryResult& b) {
    return (a <=> b) > 0;
  };
  std::vector<VectorSearchQueryResult> out;
  if (query.limit == 0) return out;
  out.reserve(std::min<size_t>(query.limit, documents_.size()));
  const auto keep = [&](const VectorSearchQueryResult& r) {
    if (out.size() < query.limit) {
      out.push_back(r);
      std::push_heap(out.begin(), out.end(), better);
    } else if (better(r, out.front())) {
      std::pop_heap(out.begin(), out.end(), better);
      out.back() = r;
      std::push_heap(out.begin(), out.end(), better);
    }
  };
  // Matches are scored in batches: the documents' vectors lie apart in memory, and the batch
  // kernel fetches the next ones while it scores (same bits as one call per vector).
  constexpr size_t kBatch = 64;
  std::array<const float*, kBatch> vectors{};
  std::array<float, kBatch> scores{};
  std::array<VectorSearchQueryResult, kBatch> pending{};
  size_t n = 0;
  const auto score_batch = [&] {
    segment::spaces::dot_similarity_batch(q, vectors.data(), n, scores.data());
    for (size_t i = 0; i < n; ++i) {
      pending[i].score = scores[i];
      keep(pending[i]);
    }
    n = 0;
  };
  // A second iterator runs ahead and asks for the documents it passes, so that their records
  // are in cache when the scan reaches them.
  constexpr int kAhead = 8;
  auto ahead = documents_.begin();
  for (int i = 0; i < kAhead && ahead != documents_.end(); ++i, ++ahead) {
    __builtin_prefetch((*ahead).second.document.get());
  }
  for (const auto& [id, revision] : documents_) {
    if (ahead != documents_.end()) {
      __builtin_prefetch((*ahead).second.document.get());
      ++ahead;
    }
    const NormalizedBrenixDocument& doc = *revision.document;
    if (!doc.matches(query)) continue;
    // Revisions of this index are all committed: the manager is never fed pending writes.
    const sync_types::Timestamp ts =
        revision.ts.committed_ts().value_or(sync_types::Timestamp::max());
    if (doc.vector.size() != q.size()) {
      keep({dot(q, doc.vector), id, ts});
      continue;
    }
    vectors[n] = doc.vector.data();
    pending[n] = {0, id, ts};
    if (++n == kBatch) score_batch();
  }
  if (n > 0) score_batch();
  std::sort_heap(out.begin(), out.end(), better);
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
