#include "search/memory_index/term_list.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/error/panic.h"
#include "lumivar/fieldnorm/fieldnorm.h"

namespace quorva::search {

TermListBytes& TermListBytes::operator+=(const TermListBytes& o) {
  filter += o.filter;
  term_ids += o.term_ids;
  cumulative_freqs += o.cumulative_freqs;
  positions += o.positions;
  return *this;
}

TermListBytes& TermListBytes::operator-=(const TermListBytes& o) {
  QUORVA_CHECK(filter >= o.filter && term_ids >= o.term_ids &&
                   cumulative_freqs >= o.cumulative_freqs && positions >= o.positions,
               "term list byte counts went below zero");
  filter -= o.filter;
  term_ids -= o.term_ids;
  cumulative_freqs -= o.cumulative_freqs;
  positions -= o.positions;
  return *this;
}

TermList TermList::create(std::vector<std::pair<uint32_t, FieldPosition>> pairs) {
  if (pairs.empty()) return TermList();
  QUORVA_CHECK(pairs.size() <= std::numeric_limits<uint32_t>::max(),
               "a document with more than 2^32 - 1 term occurrences");
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint64_t> term_ids;
  std::vector<uint64_t> cumulative;
  std::vector<uint64_t> positions;
  positions.reserve(pairs.size());
  uint32_t count = 0;
  for (size_t i = 0; i < pairs.size();) {
    size_t end = i;
    while (end < pairs.size() && pairs[end].first == pairs[i].first)
      positions.push_back(pairs[end++].second);
    term_ids.push_back(pairs[i].first);
    count += static_cast<uint32_t>(end - i);
    cumulative.push_back(count);
    i = end;
  }
  auto list = std::make_shared<NonemptyTermList>();
  list->term_filter = succinct::BinaryFuse16::build(term_ids);
  list->term_ids = succinct::EliasFano::build(term_ids, term_ids.back() + 1);
  list->cumulative_freqs = succinct::EliasFano::build(cumulative, uint64_t{count} + 1);
  list->positions = succinct::DacVector::build(positions);
  TermList out;
  out.list_ = std::move(list);
  return out;
}

TermList::TermIter TermList::iter_terms() const {
  TermIter it;
  if (list_) it.it_ = list_->term_ids.iter();
  return it;
}

TermList::FreqIter TermList::iter_freqs() const {
  FreqIter it;
  if (list_) it.it_ = list_->cumulative_freqs.iter();
  return it;
}

bool TermList::may_match(const PreparedMemoryPostingListQuery& query) const {
  const size_t n = query.term_ids.size();
  for (uint64_t mask = query.filter_term_mask; mask != 0; mask &= mask - 1) {
    const auto j = static_cast<size_t>(std::countr_zero(mask));
    if (j >= n || !list_->term_filter.contains(query.term_ids[j])) return false;
  }
  for (uint64_t mask = query.search_term_mask; mask != 0; mask &= mask - 1) {
    const auto j = static_cast<size_t>(std::countr_zero(mask));
    if (j < n && list_->term_filter.contains(query.term_ids[j])) return true;
  }
  return false;
}

template <class F>
uint64_t TermList::walk(const PreparedMemoryPostingListQuery& query, F&& f) const {
  uint64_t found = 0;
  for (size_t j = 0; j < query.term_ids.size(); ++j) {
    const uint32_t id = query.term_ids[j];
    const size_t rank = list_->term_ids.rank(id);
    std::optional<uint64_t> at = list_->term_ids.select(rank);
    if (!at) break;  // past every term of the list, and so is every later id
    if (*at != id) continue;
    QUORVA_CHECK(j < 64, "assertion failed: i < 64");
    found |= uint64_t{1} << j;
    f(j, rank);
  }
  return found;
}

bool TermList::matches2(const PreparedMemoryPostingListQuery& query) const {
  if (!list_ || !may_match(query)) return false;
  const uint64_t found = walk(query, [](size_t, size_t) {});
  return (found & query.filter_term_mask) == query.filter_term_mask &&
         (found & query.search_term_mask) != 0;
}

std::pair<bool, float> TermList::matches2_with_score(const PreparedMemoryPostingListQuery& query,
                                                     uint32_t document_length) const {
  if (!list_ || !may_match(query)) return {false, 0.0f};
  const uint8_t norm_id = lumivar::encode_norm(document_length);
  float score = 0.0f;
  const uint64_t found = walk(query, [&](size_t j, size_t rank) {
    if (!(query.search_term_mask >> j & 1)) return;
    std::optional<uint64_t> upto = list_->cumulative_freqs.select(rank);
    QUORVA_CHECK(upto.has_value(), "term position missing from cumulative_freqs");
    const uint64_t before = rank == 0 ? 0 : *list_->cumulative_freqs.select(rank - 1);
    const auto tf = static_cast<uint32_t>(*upto - before);
    const auto k =
        static_cast<size_t>(std::popcount(query.search_term_mask & ((uint64_t{1} << j) - 1)));
    QUORVA_CHECK(k < query.weights.size(),
                 "a search term of a prepared query without its BM25 weight");
    score += query.weights[k].score(norm_id, tf);
  });
  const bool matched = (found & query.filter_term_mask) == query.filter_term_mask &&
                       (found & query.search_term_mask) != 0;
  return {matched, score};
}

TermListBytes TermList::bytes() const {
  if (!list_) return {};
  return TermListBytes{list_->term_filter.size_in_bytes(), list_->term_ids.size_in_bytes(),
                       list_->cumulative_freqs.size_in_bytes(), list_->positions.size_in_bytes()};
}

}  // namespace quorva::search
