#include "search/memory_index/memory_text_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/tracing/span.h"
#include "metrics/timer.h"
#include "search/metrics.h"

namespace quorva::search {

namespace {

using common::tracing::Span;
using common::types::WriteTimestamp;

constexpr std::string_view kTarget = "search::memory_index";
constexpr uint64_t kPendingOrder = std::numeric_limits<uint64_t>::max();
// The search field of every text index schema.
constexpr uint32_t kSearchFieldId = 3;

bool is_search_term(const lumivar::Term& t) { return t.field().id == kSearchFieldId; }

uint64_t add_u64(uint64_t a, uint64_t b) {
  QUORVA_CHECK(a <= std::numeric_limits<uint64_t>::max() - b, "attempt to add with overflow");
  return a + b;
}

int32_t add_diff(int32_t value, int32_t delta, const char* underflow, const char* overflow) {
  int32_t out;
  if (__builtin_add_overflow(value, delta, &out)) {
    throw errors::Error(delta < 0 ? underflow : overflow);
  }
  return out;
}

// Adds a signed diff to an unsigned count; nothing when the result leaves the u64 range.
std::optional<uint64_t> apply_diff(uint64_t value, int64_t diff) {
  if (diff < 0) {
    const uint64_t d = static_cast<uint64_t>(-(diff + 1)) + 1;
    if (d > value) return std::nullopt;
    return value - d;
  }
  const uint64_t d = static_cast<uint64_t>(diff);
  if (value > std::numeric_limits<uint64_t>::max() - d) return std::nullopt;
  return value + d;
}

FieldPosition position_of(const DocumentTerm& t) {
  const auto* s = t.as_search();
  return s == nullptr ? 0 : s->position;
}

}  // namespace

uint64_t write_ts_order(const WriteTimestamp& ts) {
  auto c = ts.committed_ts();
  return c ? c->nanos() : kPendingOrder;
}

WriteTimestamp write_ts_from_order(uint64_t order) {
  return order == kPendingOrder ? WriteTimestamp::pending()
                                : WriteTimestamp::committed(sync_types::Timestamp::from_u64(order));
}

MemoryTextIndex::MemoryTextIndex(WriteTimestamp min_ts) : min_ts_(min_ts), max_ts_(min_ts) {}

TermList MemoryTextIndex::term_list_of(const std::vector<DocumentTerm>& terms) {
  std::vector<std::pair<uint32_t, FieldPosition>> pairs;
  pairs.reserve(terms.size());
  for (const DocumentTerm& t : terms)
    pairs.emplace_back(term_table_.incref(t.term()), position_of(t));
  return TermList::create(std::move(pairs));
}

void MemoryTextIndex::release(const TermList& list) {
  auto terms = list.iter_terms();
  auto freqs = list.iter_freqs();
  for (; !terms.done(); terms.next(), freqs.next())
    term_table_.decref(terms.value(), freqs.value());
}

void MemoryTextIndex::apply_stats(TimestampStatistics& stats,
                                  const std::vector<DocumentTerm>& terms, int32_t sign) {
  const bool adding = sign > 0;
  std::set<lumivar::Term> distinct;
  for (const DocumentTerm& t : terms) {
    if (is_search_term(t.term())) distinct.insert(t.term());
  }
  for (const lumivar::Term& term : distinct) {
    std::optional<uint32_t> id = term_table_.lookup(term);
    int32_t* diff = id ? stats.term_freq_diffs.find_mut(*id) : nullptr;
    if (diff != nullptr) {
      *diff = add_diff(*diff, sign, "Underflow on term frequency diff",
                       "Overflow on term frequency diff");
    } else {
      const uint32_t new_id = term_table_.incref(term);
      QUORVA_CHECK(stats.term_freq_diffs.insert(new_id, sign),
                   adding
                       ? "assertion failed: stats.term_freq_diffs.insert(term_id, 1).is_none()"
                       : "assertion failed: stats.term_freq_diffs.insert(term_id, -1).is_none()");
      num_term_freq_diffs_ = add_u64(num_term_freq_diffs_, 1);
    }
  }
  for (const DocumentTerm& t : terms) {
    int32_t& n = stats.num_terms_diffs[t.term().field().id];
    n = add_diff(n, sign, "Underflow on field num terms", "Overflow on field num terms");
  }
  stats.total_docs_diff = add_diff(stats.total_docs_diff, sign, "Underflow on total docs diff",
                                   "Overflow on total docs diff");
}

void MemoryTextIndex::update(const value::InternalId& id, WriteTimestamp ts,
                             const std::vector<DocumentTerm>* old_terms,
                             const std::pair<std::vector<DocumentTerm>, double>* new_value) {
  metrics::StatusTimer timer(*SEARCH_INDEX_UPDATE_SECONDS);
  const uint64_t order = write_ts_order(ts);
  if (order < write_ts_order(min_ts_)) {
    throw errors::Error(
        fmt::format("Expected min_ts:{} <= ts:{} ", min_ts_.debug_string(), ts.debug_string()));
  }
  if (order < write_ts_order(max_ts_)) {
    throw errors::Error(
        fmt::format("Expected max_ts:{} <= ts:{} ", max_ts_.debug_string(), ts.debug_string()));
  }
  max_ts_ = ts;

  TimestampStatistics* stats = statistics_.find_mut(order);
  if (stats == nullptr) {
    if (const auto* last = statistics_.max()) {
      QUORVA_CHECK(last->first < order, "assertion failed: *prev_ts < ts");
    }
    statistics_.insert(order, TimestampStatistics{});
    stats = statistics_.find_mut(order);
  }
  if (old_terms != nullptr) apply_stats(*stats, *old_terms, -1);
  if (new_value != nullptr) apply_stats(*stats, new_value->first, 1);

  if (old_terms != nullptr) {
    if (const auto* last = tombstones_.max()) {
      if (write_ts_order(last->second.first) > order) {
        throw errors::Error("Condition failed: `*prev_ts <= ts`");
      }
    }
    TermList list = term_list_of(*old_terms);
    tombstones_bytes_ += list.bytes();
    tombstones_.insert(next_tombstone_seq_++, {ts, Tombstone{id, std::move(list)}});
  }

  if (const MemoryDocument* existing = documents_.find(id)) {
    const TermList list = existing->term_list;
    documents_.erase(id);
    release(list);
    documents_bytes_ -= list.bytes();
  }

  if (new_value != nullptr) {
    uint64_t num_search = 0;
    for (const DocumentTerm& t : new_value->first) num_search += is_search_term(t.term()) ? 1 : 0;
    if (num_search > std::numeric_limits<uint32_t>::max()) {
      throw errors::Error("out of range integral type conversion attempted");
    }
    TermList list = term_list_of(new_value->first);
    documents_bytes_ += list.bytes();
    QUORVA_CHECK(documents_.insert(id, MemoryDocument{ts, std::move(list), new_value->second,
                                                      static_cast<uint32_t>(num_search)}),
                 "assertion failed: self.documents.insert(id, document).is_none()");
  }
  timer.finish();
}

void MemoryTextIndex::truncate(sync_types::Timestamp t) {
  const WriteTimestamp new_min = WriteTimestamp::committed(t);
  const auto current = min_ts_.committed_ts();
  if (!current || current->nanos() > t.nanos()) {
    throw errors::Error(fmt::format("Expected new_min_ts:{} >= min_ts:{} ", new_min.debug_string(),
                                    min_ts_.debug_string()));
  }
  const uint64_t limit = t.nanos();
  std::vector<value::InternalId> stale;
  for (const auto& [id, doc] : documents_) {
    if (write_ts_order(doc.ts) < limit) stale.push_back(id);
  }
  for (const value::InternalId& id : stale) {
    const TermList list = documents_.find(id)->term_list;
    documents_.erase(id);
    release(list);
    documents_bytes_ -= list.bytes();
  }
  while (const auto* first = tombstones_.min()) {
    if (write_ts_order(first->second.first) >= limit) break;
    const uint64_t seq = first->first;
    const TermList list = first->second.second.term_list;
    tombstones_.erase(seq);
    release(list);
    tombstones_bytes_ -= list.bytes();
  }
  while (const auto* first = statistics_.min()) {
    if (first->first >= limit) break;
    const uint64_t key = first->first;
    const persistent::PersistentMap<uint32_t, int32_t> diffs = first->second.term_freq_diffs;
    statistics_.erase(key);
    for (const auto& [term_id, diff] : diffs) term_table_.decref(term_id, 1);
    QUORVA_CHECK(num_term_freq_diffs_ >= diffs.size(), "attempt to subtract with overflow");
    num_term_freq_diffs_ -= diffs.size();
  }
  min_ts_ = new_min;
  if (write_ts_order(max_ts_) < limit) max_ts_ = new_min;
}

uint64_t MemoryTextIndex::size() const {
  uint64_t n = term_table_.size();
  n = add_u64(n, 56 * documents_.size());
  n = add_u64(n, documents_bytes_.total());
  n = add_u64(n, 40 * tombstones_.size());
  n = add_u64(n, tombstones_bytes_.total());
  n = add_u64(n, 72 * statistics_.size());
  n = add_u64(n, 16 * num_term_freq_diffs_);
  return n;
}

void MemoryTextIndex::check_snapshot(sync_types::Timestamp snapshot_ts, const char* message) const {
  const sync_types::Timestamp next = snapshot_ts.succ();
  const auto min = min_ts_.committed_ts();
  if (!min || min->nanos() > next.nanos()) {
    throw errors::Error(fmt::format("{} min ts:{} snapshot_ts:{}", message, min_ts_.debug_string(),
                                    snapshot_ts.debug_string()));
  }
}

void MemoryTextIndex::query_tokens(const std::vector<TokenQuery>& queries,
                                   TokenMatchAggregator& aggregator) const {
  auto span = Span::enter_with_local_parent("search::memory_index::MemoryTextIndex::query_tokens");
  metrics::Timer timer(*SEARCH_INDEX_QUERY_TOKENS_SECONDS);
  for (uint32_t k = 0; k < queries.size(); ++k) {
    auto visit_span = Span::enter_with_local_parent(
        "search::memory_index::term_table::TermTable::visit_top_terms_for_query");
    const TokenQuery& q = queries[k];
    std::set<std::string> seen;
    const auto offer_fuzzy = [&](uint32_t d, bool prefix) {
      QUORVA_CHECK(q.term.typ() == lumivar::Type::kStr,
                   "assertion failed: query.term.as_str().is_some()");
      // The radix tree's walk is not in byte order: offer the terms sorted, so that the first
      // refusal means every later term would be refused too.
      FuzzyTerms candidates = term_table_.get_fuzzy(q.term, static_cast<uint8_t>(d), prefix);
      std::vector<std::string> terms;
      while (std::optional<FuzzyTermMatch> c = candidates.next()) {
        if (c->distance == d && !seen.contains(c->term)) terms.push_back(std::move(c->term));
      }
      std::sort(terms.begin(), terms.end());
      for (std::string& t : terms) {
        seen.insert(t);
        const auto* bytes = reinterpret_cast<const uint8_t*>(t.data());
        if (!aggregator.insert(TokenMatch{lumivar::Term::wrap({bytes, t.size()}), d, k, prefix})) {
          return false;
        }
      }
      return true;
    };
    for (uint32_t d = 0; d <= std::min<uint32_t>(q.max_distance, 2); ++d) {
      if (d == 0) {
        if (term_table_.lookup(q.term)) {
          const std::string_view bytes = TermTable::bytes_of(q.term);
          if (!seen.insert(std::string(bytes)).second) {
            throw errors::Error("Condition failed: `seen_terms.insert(query.term.clone())`");
          }
          if (!aggregator.insert(TokenMatch{q.term, 0, k, false})) break;
        }
      } else if (!offer_fuzzy(d, false)) {
        break;
      }
      if (q.prefix && !offer_fuzzy(d, true)) break;
    }
  }
}

Bm25Stats MemoryTextIndex::update_bm25_stats(sync_types::Timestamp snapshot_ts,
                                             const std::vector<lumivar::Term>& terms,
                                             Bm25Stats stats) const {
  auto span =
      Span::enter_with_local_parent("search::memory_index::MemoryTextIndex::update_bm25_stats");
  metrics::Timer timer(*SEARCH_INDEX_UPDATE_BM25_STATS_SECONDS);
  check_snapshot(snapshot_ts, "Timestamps are out of order! ");
  std::vector<std::pair<const lumivar::Term*, uint32_t>> resolved;
  for (const lumivar::Term& t : terms) {
    if (auto id = term_table_.lookup(t)) resolved.emplace_back(&t, *id);
  }
  for (auto it = statistics_.lower_bound(snapshot_ts.nanos() + 1); it != statistics_.end(); ++it) {
    const TimestampStatistics& s = it->second;
    auto docs = apply_diff(stats.num_documents, s.total_docs_diff);
    if (!docs) throw errors::Error("num_documents underflow");
    stats.num_documents = *docs;
    for (const auto& [field, diff] : s.num_terms_diffs) {
      auto it = stats.num_terms_by_field.find(field);
      if (it != stats.num_terms_by_field.end()) {
        auto v = apply_diff(it->second, diff);
        if (!v) {
          log::warn(kTarget, "num_terms underflowed for field {}, added {} and {}", field,
                    it->second, diff);
        }
        it->second = v.value_or(0);
      } else if (diff < 0) {
        log::warn(kTarget, "Inserting 0 for num_terms for field {} with {} and error {}", field,
                  diff, "out of range integral type conversion attempted");
        stats.num_terms_by_field.emplace(field, 0);
      } else {
        stats.num_terms_by_field.emplace(field, static_cast<uint64_t>(diff));
      }
    }
    for (const auto& [term, id] : resolved) {
      const int32_t* diff = s.term_freq_diffs.find(id);
      if (diff == nullptr) continue;
      uint64_t& df = stats.doc_frequencies[*term];
      auto v = apply_diff(df, *diff);
      if (!v) throw errors::Error("Doc frequency underflow");
      df = *v;
    }
  }
  return stats;
}

std::optional<PreparedMemoryPostingListQuery> MemoryTextIndex::prepare_posting_list_query(
    const std::vector<lumivar::Term>& and_terms, const std::vector<OrTerm>& or_terms,
    const Bm25Stats& stats) const {
  auto span = Span::enter_with_local_parent(
      "search::memory_index::MemoryTextIndex::prepare_posting_list_query");
  metrics::Timer timer(*SEARCH_INDEX_PREPARE_POSTING_LIST_QUERY_SECONDS);
  std::set<uint32_t> all_ids;
  std::set<uint32_t> filter_ids;
  for (const lumivar::Term& t : and_terms) {
    std::optional<uint32_t> id = term_table_.lookup(t);
    if (!id) return std::nullopt;
    all_ids.insert(*id);
    filter_ids.insert(*id);
  }
  std::map<uint32_t, lumivar::Bm25Weight> weights;
  for (const OrTerm& t : or_terms) {
    std::optional<uint32_t> id = term_table_.lookup(t.term);
    if (!id) continue;
    all_ids.insert(*id);
    auto num_terms = stats.num_terms_by_field.find(t.term.field().id);
    if (num_terms == stats.num_terms_by_field.end()) {
      throw errors::Error("Missing num_terms for field");
    }
    const float average =
        static_cast<float>(num_terms->second) / static_cast<float>(stats.num_documents);
    weights.insert_or_assign(
        *id, lumivar::Bm25Weight::for_one_term(t.doc_frequency, stats.num_documents, average)
                 .boost_by(t.bm25_boost));
  }
  if (weights.empty()) return std::nullopt;
  if (all_ids.size() > MAX_UNIQUE_QUERY_TERMS) {
    throw errors::Error("Condition failed: `all_term_ids.len() <= MAX_UNIQUE_QUERY_TERMS`");
  }
  PreparedMemoryPostingListQuery q;
  uint32_t j = 0;
  for (uint32_t id : all_ids) {
    if (filter_ids.contains(id)) q.filter_term_mask |= uint64_t{1} << j;
    if (auto w = weights.find(id); w != weights.end()) {
      q.weights.push_back(w->second);
      q.search_term_mask |= uint64_t{1} << j;
    }
    q.term_ids.push_back(id);
    ++j;
  }
  return q;
}

std::set<value::InternalId> MemoryTextIndex::query_tombstones(
    sync_types::Timestamp snapshot_ts, const PreparedMemoryPostingListQuery& query) const {
  auto span =
      Span::enter_with_local_parent("search::memory_index::MemoryTextIndex::query_tombstones");
  metrics::Timer timer(*SEARCH_INDEX_QUERY_TOMBSTONES_SECONDS);
  check_snapshot(snapshot_ts, "Timestamps are out of order!");
  std::set<value::InternalId> out;
  const uint64_t after = snapshot_ts.nanos();
  for (const auto& [seq, entry] : tombstones_) {
    if (write_ts_order(entry.first) > after && entry.second.term_list.matches2(query)) {
      out.insert(entry.second.id);
    }
  }
  return out;
}

void MemoryTextIndex::query_posting_lists(sync_types::Timestamp snapshot_ts,
                                          const PreparedMemoryPostingListQuery& query,
                                          PostingListMatchAggregator& aggregator) const {
  auto span =
      Span::enter_with_local_parent("search::memory_index::MemoryTextIndex::query_posting_lists");
  metrics::Timer timer(*SEARCH_INDEX_QUERY_POSTING_LISTS_SECONDS);
  check_snapshot(snapshot_ts, "Timestamps are out of order! ");
  const uint64_t after = snapshot_ts.nanos();
  for (const auto& [id, doc] : documents_) {
    if (write_ts_order(doc.ts) <= after) continue;
    auto [matched, score] = doc.term_list.matches2_with_score(query, doc.num_search_tokens);
    if (matched) aggregator.insert(PostingListMatch{id, doc.ts, doc.creation_time, score});
  }
}

}  // namespace quorva::search
