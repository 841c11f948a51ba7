#include "vector_engine/sparse/search_context.h"

#include <algorithm>
#include <limits>

#include "vector_engine/common/cpu.h"

namespace quorva::sparse {

using Queue = brenix_common::FixedLengthPriorityQueue<ScoredPointOffset>;

// ---------------------------------------------------------------------------------------------
// Score buffer pool

ScoresMemoryPool::ScoresMemoryPool() : keep_limit_(brenix_common::pool_keep_limit()) {
  stack_.reserve(keep_limit_);
}

ScoresMemoryPool::Handle ScoresMemoryPool::get() {
  std::vector<float> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!stack_.empty()) {
      buffer = std::move(stack_.back());
      stack_.pop_back();
    }
  }
  return Handle(this, std::move(buffer));
}

void ScoresMemoryPool::put_back(std::vector<float> buffer) {
  std::lock_guard lock(mutex_);
  if (stack_.size() < keep_limit_) stack_.push_back(std::move(buffer));
}

size_t ScoresMemoryPool::idle() const {
  std::lock_guard lock(mutex_);
  return stack_.size();
}

// ---------------------------------------------------------------------------------------------
// Search

void SearchContext::init() {
  PointOffset min_offset = std::numeric_limits<PointOffset>::max();
  for (const auto& it : iterators_) {
    const auto rest = it.iterator.remaining_elements();
    min_offset = std::min(min_offset, rest.front().point_offset);
    max_offset_ = std::max(max_offset_, rest.back().point_offset);
  }
  next_offset_ = min_offset;
  const size_t n = std::min(query_.indices.size(), query_.values.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(query_.values[i] >= 0.0f)) pruning_allowed_ = false;
  }
}

std::optional<PointOffset> SearchContext::min_current_offset() const {
  std::optional<PointOffset> best;
  for (const auto& it : iterators_) {
    if (const PostingElement* e = it.iterator.peek()) {
      if (!best || e->point_offset < *best) best = e->point_offset;
    }
  }
  return best;
}

std::vector<ScoredPointOffset> SearchContext::plain_search(std::span<const PointOffset> offsets) {
  std::vector<PointOffset> sorted(offsets.begin(), offsets.end());
  std::sort(sorted.begin(), sorted.end());
  Queue queue(top_);
  std::vector<std::pair<DimId, DimWeight>> found;
  for (const PointOffset offset : sorted) {
    if (is_stopped_.load(std::memory_order_relaxed)) break;
    found.clear();
    for (auto& it : iterators_) {
      if (const auto e = it.iterator.skip_to(offset)) found.emplace_back(it.dimension, e->weight);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Both lists ascend by dimension: a merge pairs each weight with its query value.
    float score = 0.0f;
    size_t q = 0;
    const size_t qn = std::min(query_.indices.size(), query_.values.size());
    for (const auto& [dim, weight] : found) {
      while (q < qn && query_.indices[q] < dim) ++q;
      if (q < qn && query_.indices[q] == dim) score += weight * query_.values[q];
    }
    queue.push({offset, score});
  }
  return std::move(queue).into_sorted_vec();
}

std::vector<ScoredPointOffset> SearchContext::search(
    const std::function<bool(PointOffset)>& filter) {
  if (iterators_.empty()) return {};
  Queue queue(top_);
  float last_pruned_at = std::numeric_limits<float>::lowest();
  auto& scores = scores_.buffer();
  while (!is_stopped_.load(std::memory_order_relaxed) && next_offset_) {
    const PointOffset start = *next_offset_;
    const auto end = static_cast<PointOffset>(
        std::min<uint64_t>(max_offset_, static_cast<uint64_t>(start) + 10000));
    scores.assign(static_cast<size_t>(end - start) + 1, 0.0f);
    for (auto& it : iterators_) {
      const auto rest = it.iterator.remaining_elements();
      size_t used = 0;
      for (; used < rest.size() && rest[used].point_offset <= end; ++used) {
        scores[rest[used].point_offset - start] += rest[used].weight * it.query_value;
      }
      it.iterator.advance_by(used);
    }
    const bool full = queue.size() == top_;
    const float threshold = full ? queue.top()->score : 0.0f;
    for (size_t i = 0; i < scores.size(); ++i) {
      const float s = scores[i];
      if (s == 0.0f) continue;
      if (full && !(s > threshold)) continue;
      const PointOffset offset = start + static_cast<PointOffset>(i);
      if (!filter(offset)) continue;
      queue.push({offset, s});
    }
    std::erase_if(iterators_, [](const auto& it) { return it.iterator.exhausted(); });
    if (iterators_.empty()) {
      next_offset_.reset();
      break;
    }
    next_offset_ = min_current_offset();
    if (iterators_.size() == 1) {
      const auto& only = iterators_.front();
      for (const PostingElement& e : only.iterator.remaining_elements()) {
        if (filter(e.point_offset)) queue.push({e.point_offset, e.weight * only.query_value});
      }
      break;
    }
    if (pruning_allowed_ && queue.size() == top_) {
      const float m = queue.top()->score;
      if (m != last_pruned_at) {
        promote_longest_posting_lists_to_the_front();
        const bool pruned = prune_longest_posting_list(m);
        last_pruned_at = m;
        if (pruned) next_offset_ = min_current_offset();
      }
    }
  }
  return std::move(queue).into_sorted_vec();
}

void SearchContext::promote_longest_posting_lists_to_the_front() {
  if (iterators_.size() < 2) return;
  size_t longest = 0;
  for (size_t i = 1; i < iterators_.size(); ++i) {
    if (iterators_[i].iterator.len_to_end() >= iterators_[longest].iterator.len_to_end()) {
      longest = i;
    }
  }
  std::swap(iterators_[0], iterators_[longest]);
}

bool SearchContext::prune_longest_posting_list(float min_score) {
  if (iterators_.empty()) return false;
  auto& longest = iterators_.front();
  const PostingElement* e = longest.iterator.peek();
  if (!e) return false;
  const float bound = max_ignoring_nan(e->weight, e->max_following_weight) * longest.query_value;
  std::optional<PointOffset> next;
  for (size_t i = 1; i < iterators_.size(); ++i) {
    if (const PostingElement* o = iterators_[i].iterator.peek()) {
      if (!next || o->point_offset < *next) next = o->point_offset;
    }
  }
  if (next) {
    if (!(e->point_offset < *next)) return false;
    if (bound > min_score || bound != bound) return false;
    const size_t before = longest.iterator.position();
    longest.iterator.skip_to(*next);
    return longest.iterator.position() != before;
  }
  if (bound <= min_score) {
    longest.iterator.advance_by(longest.iterator.len_to_end());
    return true;
  }
  return false;
}

}  // namespace quorva::sparse
