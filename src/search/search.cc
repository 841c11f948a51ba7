#include "search/search.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "common/runtime/block_in_place.h"
#include "common/runtime/join_set.h"
#include "common/runtime/task_names.h"
#include "search/metrics.h"
#include "value/sorting.h"

namespace quorva::search {

namespace {

namespace names = runtime::task_names;

runtime::Future<std::vector<TokenMatch>> segment_tokens(
    std::shared_ptr<Searcher> searcher, std::shared_ptr<storage::Storage> storage,
    FragmentedTextStorageKeys keys, std::vector<TokenQuery> queries,
    common::types::SearchIndexMetricLabels labels) {
  co_return co_await searcher->query_tokens(std::move(storage), std::move(keys), std::move(queries),
                                            kMaxTokenMatches, std::move(labels));
}

runtime::Future<Bm25Stats> segment_stats(std::shared_ptr<Searcher> searcher,
                                         std::shared_ptr<storage::Storage> storage,
                                         FragmentedTextStorageKeys keys,
                                         std::vector<lumivar::Term> terms,
                                         common::types::SearchIndexMetricLabels labels) {
  co_return co_await searcher->query_bm25_stats(std::move(storage), std::move(keys),
                                                std::move(terms), std::move(labels));
}

runtime::Future<std::vector<PostingListMatch>> segment_postings(
    std::shared_ptr<Searcher> searcher, std::shared_ptr<storage::Storage> storage,
    FragmentedTextStorageKeys keys, PostingListQuery query,
    common::types::SearchIndexMetricLabels labels) {
  co_return co_await searcher->query_posting_lists(std::move(storage), std::move(keys),
                                                   std::move(query), std::move(labels));
}

// The best match of one term: smallest (distance, prefix, query index).
struct MatchedTerm {
  uint32_t distance;
  bool prefix;
  uint32_t query_index;
};

}  // namespace

common::index::IndexKeyBytes candidate_index_key(const CandidateRevision& c) {
  // The key of [Float64(-score), Float64(-creation time), Bytes(id)], written into one buffer
  // of its final size: up to 1,024 of them are made per search.
  const auto& id = c.id.bytes();
  value::SortKeyBuffer out;
  out.reserve(2 * 9 + 1 + 2 * id.size() + 1);
  value::write_sort_key(value::QuorvaValue::float64(-static_cast<double>(c.score)), out);
  value::write_sort_key(value::QuorvaValue::float64(-c.creation_time), out);
  out.push_back(value::sort_tag::kBytes);
  value::write_escaped_bytes(std::span<const uint8_t>(id.data(), id.size()), out);
  return common::index::IndexKeyBytes(std::move(out));
}

runtime::Future<SearchCandidates> search(TextSearchInputs in) {
  log_num_segments_searched_total(in.segments.size());
  const uint32_t num_search_tokens = static_cast<uint32_t>(in.text_query.size());
  const size_t num_filters = in.filter_conditions.size();

  std::vector<TokenQuery> token_queries;
  for (const QueryTerm& t : in.text_query) token_queries.push_back({t.term, 0, t.prefix});
  for (const lumivar::Term& t : in.filter_conditions) token_queries.push_back({t, 0, false});

  // Token phase.
  TokenMatchAggregator token_agg(kMaxTokenMatches);
  {
    runtime::JoinSet<std::vector<TokenMatch>> tasks;
    for (const auto& keys : in.segments) {
      tasks.spawn(names::kQueryTokens,
                  segment_tokens(in.searcher, in.search_storage, keys, token_queries, in.labels));
    }
    runtime::block_in_place([&] { in.memory_index.query_tokens(token_queries, token_agg); });
    while (auto outcome = co_await tasks.join_next()) {
      std::vector<TokenMatch> matches = std::move(*outcome).get();
      if (!std::is_sorted(matches.begin(), matches.end(), token_match_less)) {
        throw errors::Error("Condition failed: `segment_token_matches.is_sorted()`");
      }
      for (TokenMatch& m : matches) {
        if (!token_agg.insert(std::move(m))) break;
      }
    }
  }

  std::map<lumivar::Term, MatchedTerm> terms;
  for (const TokenMatch& m : std::move(token_agg).into_results()) {
    const bool is_filter = m.query_index >= num_search_tokens;
    auto [it, inserted] =
        terms.try_emplace(m.term, MatchedTerm{m.distance, m.prefix, m.query_index});
    if (inserted) continue;
    const bool existing_is_filter = it->second.query_index >= num_search_tokens;
    if (existing_is_filter != is_filter) {
      throw errors::Error("Condition failed: `existing_is_intersection == is_intersection`");
    }
    const auto key = [](const MatchedTerm& e) {
      return std::tie(e.distance, e.prefix, e.query_index);
    };
    const MatchedTerm candidate{m.distance, m.prefix, m.query_index};
    if (key(candidate) < key(it->second)) it->second = candidate;
  }
  if (terms.empty()) co_return SearchCandidates{};
  if (num_filters > 0) {
    // Distinct matched filter terms against the distinct filter terms of the query: a query that
    // repeats one condition still needs only that one term.
    const std::set<lumivar::Term> distinct_filters(in.filter_conditions.begin(),
                                                   in.filter_conditions.end());
    size_t matched_filters = 0;
    for (const auto& [term, e] : terms) matched_filters += e.query_index >= num_search_tokens;
    if (matched_filters < distinct_filters.size()) co_return SearchCandidates{};
  }

  // Statistics phase.
  std::vector<lumivar::Term> matched_terms;
  for (const auto& [term, e] : terms) matched_terms.push_back(term);
  Bm25Stats disk_stats;
  {
    runtime::JoinSet<Bm25Stats> tasks;
    for (const auto& keys : in.segments) {
      tasks.spawn(names::kQueryBm25Stats,
                  segment_stats(in.searcher, in.search_storage, keys, matched_terms, in.labels));
    }
    while (auto outcome = co_await tasks.join_next()) disk_stats += std::move(*outcome).get();
  }
  const Bm25Stats stats = runtime::block_in_place([&] {
    return in.memory_index.update_bm25_stats(in.disk_index_ts, matched_terms,
                                             std::move(disk_stats));
  });

  std::vector<lumivar::Term> and_terms;
  std::vector<OrTerm> or_terms;
  for (const auto& [term, e] : terms) {
    if (e.query_index >= num_search_tokens) {
      if (e.distance != 0 || e.prefix)
        throw errors::Error("Condition failed: `distance == 0 && !prefix`");
      and_terms.push_back(term);
      continue;
    }
    auto df = stats.doc_frequencies.find(term);
    if (df == stats.doc_frequencies.end()) throw errors::Error("Missing term frequency");
    log_search_term_edit_distance(e.distance, e.prefix);
    float boost = 1.0f / static_cast<float>(e.distance + 1);
    if (e.prefix) boost *= 0.5f;
    or_terms.push_back(OrTerm{term, df->second, boost});
  }
  if (or_terms.empty()) co_return SearchCandidates{};

  std::optional<PreparedMemoryPostingListQuery> prepared;
  PostingListQuery query;
  runtime::block_in_place([&] {
    prepared = in.memory_index.prepare_posting_list_query(and_terms, or_terms, stats);
    if (prepared) {
      const std::set<value::InternalId> tombstoned =
          in.memory_index.query_tombstones(in.disk_index_ts, *prepared);
      query.deleted_internal_ids.assign(tombstoned.begin(), tombstoned.end());
    }
  });
  query.or_terms = or_terms;
  query.and_terms = and_terms;
  query.num_terms_by_field = stats.num_terms_by_field;
  query.num_documents = stats.num_documents;
  query.max_results = kMaxPostingListResults;

  // Document phase.
  PostingListMatchAggregator posting_agg(kMaxPostingListResults);
  {
    runtime::JoinSet<std::vector<PostingListMatch>> tasks;
    for (const auto& keys : in.segments) {
      tasks.spawn(names::kQueryPostingLists,
                  segment_postings(in.searcher, in.search_storage, keys, query, in.labels));
    }
    if (prepared) {
      runtime::block_in_place(
          [&] { in.memory_index.query_posting_lists(in.disk_index_ts, *prepared, posting_agg); });
    }
    while (auto outcome = co_await tasks.join_next()) {
      for (PostingListMatch& m : std::move(*outcome).get()) {
        if (!posting_agg.insert(std::move(m))) break;
      }
    }
  }

  co_return runtime::block_in_place([&] {
    SearchCandidates out;
    for (PostingListMatch& m : std::move(posting_agg).into_results()) {
      CandidateRevision c{m.ts, m.internal_id, m.creation_time, m.bm25_score};
      common::index::IndexKeyBytes key = candidate_index_key(c);
      out.emplace_back(std::move(c), std::move(key));
    }
    return out;
  });
}

}  // namespace quorva::search
