#pragma once
// One sparse search: the dot product of a query with the indexed points, either exactly over a
// given list of offsets (`plain_search`) or over the whole index (`search`), which walks the
// query's posting lists in windows of offsets and skips the parts of the longest list that can no
// longer reach the kept results.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vector_engine/common/fixed_length_priority_queue.h"
#include "vector_engine/common/scored_point_offset.h"
#include "vector_engine/sparse/posting_list.h"
#include "vector_engine/sparse/sparse_vector.h"

namespace quorva::sparse {

using brenix_common::ScoredPointOffset;

// Score buffers kept between searches (at most `pool_keep_limit()` idle ones).
class ScoresMemoryPool {
 public:
  class Handle {
   public:
    Handle(ScoresMemoryPool* pool, std::vector<float> buffer)
        : pool_(pool), buffer_(std::move(buffer)) {}
    Handle(Handle&& other) noexcept : pool_(other.pool_), buffer_(std::move(other.buffer_)) {
      other.pool_ = nullptr;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
      if (pool_) pool_->put_back(std::move(buffer_));
    }
    std::vector<float>& buffer() { return buffer_; }

   private:
    ScoresMemoryPool* pool_;
    std::vector<float> buffer_;
  };

  ScoresMemoryPool();
  Handle get();
  size_t idle() const;

 private:
  void put_back(std::vector<float> buffer);

  mutable std::mutex mutex_;
  std::vector<std::vector<float>> stack_;
  size_t keep_limit_;
};

struct IndexedPostingListIterator {
  PostingListIterator iterator;
  DimId dimension = 0;
  DimWeight query_value = 0.0f;
};

class SearchContext {
 public:
  // `query` in internal dimension ids and sorted form; `top` at least 1. `index` is either kind of
  // inverted index, read through its `get`; it must outlive the context.
  template <typename Index>
  SearchContext(SparseVector query, size_t top, const Index& index, ScoresMemoryPool::Handle scores,
                const std::atomic<bool>& is_stopped)
      : query_(std::move(query)), top_(top), scores_(std::move(scores)), is_stopped_(is_stopped) {
    const size_t n = std::min(query_.indices.size(), query_.values.size());
    for (size_t i = 0; i < n; ++i) {
      auto it = index.get(query_.indices[i]);
      if (it && it->len() > 0) {
        iterators_.push_back({*it, query_.indices[i], query_.values[i]});
      }
    }
    init();
  }

  std::vector<ScoredPointOffset> plain_search(std::span<const PointOffset> offsets);
  std::vector<ScoredPointOffset> search(const std::function<bool(PointOffset)>& filter);

  void promote_longest_posting_lists_to_the_front();
  bool prune_longest_posting_list(float min_score);

 private:
  void init();
  std::optional<PointOffset> min_current_offset() const;

  std::vector<IndexedPostingListIterator> iterators_;
  SparseVector query_;
  size_t top_;
  std::optional<PointOffset> next_offset_;
  PointOffset max_offset_ = 0;
  ScoresMemoryPool::Handle scores_;
  const std::atomic<bool>& is_stopped_;
  bool pruning_allowed_ = true;
};

}  // namespace quorva::sparse
