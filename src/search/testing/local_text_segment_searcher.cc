#include "search/testing/local_text_segment_searcher.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/error/error.h"
#include "common/runtime/block_in_place.h"
#include "lumivar/collector/top_docs.h"
#include "search/aggregation.h"
#include "search/levenshtein_dfa.h"
#include "search/quorva_query.h"
#include "text_search/text_index.h"

namespace quorva::search::testing {

namespace fs = std::filesystem;

std::string LocalTextSegmentSearcher::path_of(const common::types::ObjectKey& key) const {
  const fs::path rel(key.as_str());
  if (rel.is_absolute()) throw errors::Error("Segment key must be relative: " + key.as_str());
  for (const auto& part : rel) {
    if (part == "..") throw errors::Error("Segment key must stay below the root: " + key.as_str());
  }
  return (fs::path(root_) / rel).string();
}

std::shared_ptr<const LocalTextSegmentSearcher::Segment> LocalTextSegmentSearcher::open(
    const FragmentedTextStorageKeys& keys) {
  {
    std::lock_guard lock(mu_);
    auto it = segments_.find(keys.segment.as_str());
    if (it != segments_.end()) return it->second;
  }
  const std::string dir = path_of(keys.segment);
  if (!fs::is_directory(dir)) throw errors::Error("No segment folder at " + dir);
  lumivar::Searcher searcher = text_search::open_text_index_in_dir(dir).reader().searcher();
  if (searcher.segment_readers().size() != 1) {
    throw errors::Error("Expected one segment in " + dir + ", found " +
                        std::to_string(searcher.segment_readers().size()));
  }
  const lumivar::SegmentReader& reader = searcher.segment_reader(0);
  std::optional<lumivar::AliveBitSet> alive;
  const std::string alive_path = path_of(keys.alive_bitset);
  if (fs::is_regular_file(alive_path)) {
    std::ifstream in(alive_path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    alive = lumivar::AliveBitSet::open(lumivar::OwnedBytes(std::move(bytes)));
    if (alive->num_bits() != reader.max_doc()) {
      throw errors::Error("Alive bitset " + alive_path + " covers " +
                          std::to_string(alive->num_bits()) + " documents, the segment has " +
                          std::to_string(reader.max_doc()));
    }
  } else if (reader.alive_bitset()) {
    alive = *reader.alive_bitset();
  } else {
    alive = lumivar::AliveBitSet::from_bitset(
        lumivar::BitSet::with_max_value_and_full(reader.max_doc()));
  }
  std::map<value::InternalId, uint32_t> doc_ids;
  const lumivar::BytesFastFieldReader ids = reader.fast_fields().bytes("internal_id");
  for (uint32_t d : alive->iter_alive())
    doc_ids.emplace(value::InternalId::try_from(ids.get_bytes(d)), d);
  auto segment = std::make_shared<const Segment>(
      Segment{std::move(searcher), std::move(*alive), std::move(doc_ids)});
  std::lock_guard lock(mu_);
  return segments_.emplace(keys.segment.as_str(), std::move(segment)).first->second;
}

std::vector<TokenMatch> LocalTextSegmentSearcher::tokens(const FragmentedTextStorageKeys& keys,
                                                         const std::vector<TokenQuery>& queries,
                                                         size_t limit) {
  const std::shared_ptr<const Segment> seg = open(keys);
  const lumivar::SegmentReader& reader = seg->searcher.segment_reader(0);
  TokenMatchAggregator aggregator(limit);
  for (uint32_t k = 0; k < queries.size(); ++k) {
    const TokenQuery& q = queries[k];
    if (q.term.typ() != lumivar::Type::kStr && (q.max_distance > 0 || q.prefix)) {
      throw errors::Error("Fuzzy token queries need a text term");
    }
    const auto dict = reader.inverted_index(q.term.field());
    const auto value = q.term.value_bytes();
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    std::set<std::vector<uint8_t>> seen;
    // Terms at exactly distance `d`, as a prefix match or a whole-word one.
    const auto offer = [&](uint32_t d, bool prefix) {
      if (d == 0 && !prefix) {
        if (!dict->terms().term_ord(value)) return true;
        seen.emplace(value.begin(), value.end());
        return aggregator.insert(TokenMatch{q.term, 0, k, false});
      }
      const LevenshteinDfa dfa = build_fuzzy_dfa(text, static_cast<uint8_t>(d), prefix);
      auto stream = dict->terms().stream();
      while (stream.next()) {
        const std::vector<uint8_t>& key = stream.key();
        const Distance dist = dfa.distance(
            dfa.eval(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
        if (!dist.exact || dist.value != d || seen.contains(key)) continue;
        seen.insert(key);
        lumivar::Term term = lumivar::Term::from_field_text(
            q.term.field(),
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        if (!aggregator.insert(TokenMatch{std::move(term), d, k, prefix})) return false;
      }
      return true;
    };
    for (uint32_t d = 0; d <= std::min<uint32_t>(q.max_distance, 2); ++d) {
      if (!offer(d, false)) break;
      if (q.prefix && !offer(d, true)) break;
    }
  }
  std::vector<TokenMatch> out = std::move(aggregator).into_results();
  std::sort(out.begin(), out.end(), token_match_less);
  return out;
}

Bm25Stats LocalTextSegmentSearcher::bm25_stats(const FragmentedTextStorageKeys& keys,
                                               const std::vector<lumivar::Term>& terms) {
  const std::shared_ptr<const Segment> seg = open(keys);
  const lumivar::SegmentReader& reader = seg->searcher.segment_reader(0);
  Bm25Stats stats;
  stats.num_documents = seg->alive.num_alive_docs();
  for (const lumivar::Term& t : terms) {
    const auto inverted = reader.inverted_index(t.field());
    stats.num_terms_by_field[t.field().id] = inverted->total_num_tokens();
    uint64_t df = 0;
    if (auto info = inverted->terms().get(t.value_bytes())) {
      auto postings =
          inverted->read_postings_from_terminfo(*info, lumivar::IndexRecordOption::kBasic);
      for (uint32_t d = postings.doc(); d != lumivar::kDocEnd; d = postings.advance()) {
        df += seg->alive.is_alive(d);
      }
    }
    stats.doc_frequencies[t] = df;
  }
  return stats;
}

std::vector<PostingListMatch> LocalTextSegmentSearcher::posting_lists(
    const FragmentedTextStorageKeys& keys, const PostingListQuery& query) {
  const std::shared_ptr<const Segment> seg = open(keys);
  if (query.max_results == 0 || query.or_terms.empty()) return {};
  const lumivar::SegmentReader& reader = seg->searcher.segment_reader(0);
  AliveDocuments alive{seg->alive.bitset(), seg->alive.num_alive_docs(), {}};
  for (const value::InternalId& id : query.deleted_internal_ids) {
    auto it = seg->doc_ids.find(id);
    if (it != seg->doc_ids.end()) alive.memory_deleted.insert(it->second);
  }
  const Bm25StatsProvider stats(query.or_terms, query.num_terms_by_field, query.num_documents);
  const lumivar::QueryPtr q =
      QuorvaSearchQuery::make(query.or_terms, query.and_terms, std::move(alive));
  const lumivar::WeightPtr weight =
      q->weight(lumivar::EnableScoring::enabled(seg->searcher.schema(), stats, &seg->searcher));
  const auto hits =
      lumivar::TopDocs::with_limit(query.max_results).collect_segment(*weight, 0, reader);
  const lumivar::BytesFastFieldReader ids = reader.fast_fields().bytes("internal_id");
  const auto ts = reader.fast_fields().u64("ts");
  const auto creation = reader.fast_fields().f64("creation_time");
  std::vector<PostingListMatch> out;
  out.reserve(hits.size());
  for (const auto& [score, address] : hits) {
    const uint32_t d = address.doc_id;
    out.push_back(PostingListMatch{
        value::InternalId::try_from(ids.get_bytes(d)),
        common::types::WriteTimestamp::committed(sync_types::Timestamp::from_u64(ts->get_val(d))),
        creation->get_val(d), score});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return posting_list_match_less(b, a); });
  return out;
}

runtime::Future<std::vector<TokenMatch>> LocalTextSegmentSearcher::query_tokens(
    std::shared_ptr<storage::Storage>, FragmentedTextStorageKeys keys,
    std::vector<TokenQuery> queries, size_t limit, common::types::SearchIndexMetricLabels) {
  co_return runtime::block_in_place([&] { return tokens(keys, queries, limit); });
}

runtime::Future<Bm25Stats> LocalTextSegmentSearcher::query_bm25_stats(
    std::shared_ptr<storage::Storage>, FragmentedTextStorageKeys keys,
    std::vector<lumivar::Term> terms, common::types::SearchIndexMetricLabels) {
  co_return runtime::block_in_place([&] { return bm25_stats(keys, terms); });
}

runtime::Future<std::vector<PostingListMatch>> LocalTextSegmentSearcher::query_posting_lists(
    std::shared_ptr<storage::Storage>, FragmentedTextStorageKeys keys, PostingListQuery query,
    common::types::SearchIndexMetricLabels) {
  co_return runtime::block_in_place([&] { return posting_lists(keys, query); });
}

runtime::Future<common::search_index::FragmentedTextSegment>
LocalTextSegmentSearcher::execute_text_compaction(std::shared_ptr<storage::Storage>,
                                                  std::vector<FragmentedTextStorageKeys>,
                                                  common::types::SearchIndexMetricLabels) {
  std::optional<common::search_index::FragmentedTextSegment> none;
  if (!none) throw errors::Error("Text compaction is not offered by the local test searcher");
  co_return std::move(*none);
}

}  // namespace quorva::search::testing
