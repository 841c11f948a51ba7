#include "search/aggregation.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/error/panic.h"
#include "common/tracing/span.h"

namespace quorva::search {

namespace {

// Floats by their total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
template <typename F, typename I>
I total_order_key(F f) {
  I bits = std::bit_cast<I>(f);
  using U = std::make_unsigned_t<I>;
  return bits < 0 ? static_cast<I>(bits ^ static_cast<I>(~U{0} >> 1)) : bits;
}

// Committed timestamps by value, a pending write after every committed one.
std::pair<bool, uint64_t> ts_key(const common::types::WriteTimestamp& ts) {
  auto c = ts.committed_ts();
  return c ? std::pair<bool, uint64_t>{false, c->nanos()} : std::pair<bool, uint64_t>{true, 0};
}

auto token_key(const TokenMatch& m) {
  return std::make_tuple(m.distance, m.prefix, std::cref(m.term), m.query_index);
}

auto posting_key(const PostingListMatch& m) {
  return std::make_tuple(total_order_key<float, int32_t>(m.bm25_score),
                         total_order_key<double, int64_t>(m.creation_time),
                         std::cref(m.internal_id.bytes()), ts_key(m.ts));
}

}  // namespace

bool token_match_less(const TokenMatch& a, const TokenMatch& b) {
  return token_key(a) < token_key(b);
}

bool posting_list_match_less(const PostingListMatch& a, const PostingListMatch& b) {
  return posting_key(a) < posting_key(b);
}

Bm25Stats& Bm25Stats::operator+=(const Bm25Stats& other) {
  num_documents += other.num_documents;
  for (const auto& [field, n] : other.num_terms_by_field) num_terms_by_field[field] += n;
  for (const auto& [term, n] : other.doc_frequencies) doc_frequencies[term] += n;
  return *this;
}

TokenMatchAggregator::TokenMatchAggregator(size_t limit) : limit_(limit) { heap_.reserve(limit); }

bool TokenMatchAggregator::insert(TokenMatch m) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "search::aggregation::TokenMatchAggregator::insert");
  auto it = term_counts_.find(m.term);
  if (it != term_counts_.end()) {
    ++it->second;
    heap_.push_back(std::move(m));
    std::push_heap(heap_.begin(), heap_.end(), token_match_less);
    return true;
  }
  while (term_counts_.size() >= limit_) {
    QUORVA_CHECK(!heap_.empty(), "Empty matches with non-empty term_counts?");
    if (token_match_less(heap_.front(), m)) return false;
    std::pop_heap(heap_.begin(), heap_.end(), token_match_less);
    TokenMatch worst = std::move(heap_.back());
    heap_.pop_back();
    auto w = term_counts_.find(worst.term);
    QUORVA_CHECK(w != term_counts_.end(), "Term missing from term_counts?");
    if (--w->second == 0) term_counts_.erase(w);
  }
  term_counts_.emplace(m.term, 1);
  heap_.push_back(std::move(m));
  std::push_heap(heap_.begin(), heap_.end(), token_match_less);
  return true;
}

std::vector<TokenMatch> TokenMatchAggregator::into_results() && {
  std::sort_heap(heap_.begin(), heap_.end(), token_match_less);
  return std::move(heap_);
}

namespace {
bool posting_greater(const PostingListMatch& a, const PostingListMatch& b) {
  return posting_list_match_less(b, a);
}
}  // namespace

PostingListMatchAggregator::PostingListMatchAggregator(size_t limit) : limit_(limit) {
  heap_.reserve(limit);
}

bool PostingListMatchAggregator::insert(PostingListMatch m) {
  if (heap_.size() >= limit_) {
    if (limit_ == 0 || posting_list_match_less(m, heap_.front())) return false;
    std::pop_heap(heap_.begin(), heap_.end(), posting_greater);
    heap_.pop_back();
  }
  heap_.push_back(std::move(m));
  std::push_heap(heap_.begin(), heap_.end(), posting_greater);
  return true;
}

std::vector<PostingListMatch> PostingListMatchAggregator::into_results() && {
  // A min-heap sorted with the greater-than order lists the largest first.
  std::sort_heap(heap_.begin(), heap_.end(), posting_greater);
  return std::move(heap_);
}

}  // namespace quorva::search
