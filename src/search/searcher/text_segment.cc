#include "search/searcher/text_segment.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "common/id_tracker/segment_file_io.h"
#include "lumivar/collector/top_docs.h"
#include "search/aggregation.h"
#include "search/disk_index/index_reader.h"
#include "search/levenshtein_dfa.h"
#include "search/quorva_query.h"

namespace quorva::search::searcher {

namespace {

constexpr std::string_view kTarget = "search::searcher::searcher";

using common::id_tracker::condition_failed;

// Every key the automaton accepts at exactly `distance`, in ascending byte order, with its term
// ordinal, walking only the branches the automaton can still accept. `visit` answers false to
// stop.
template <typename Visit>
void walk_fst(const lumivar::Fst& fst, const LevenshteinDfa& dfa, uint8_t distance, Visit&& visit) {
  struct Frame {
    lumivar::Fst::Node node;
    uint32_t state;
    uint64_t out;
    size_t next;
    size_t key_len;
  };
  std::vector<uint8_t> key;
  std::vector<Frame> stack;
  stack.push_back(Frame{fst.root(), dfa.initial_state(), 0, 0, 0});
  // The root itself (the empty key).
  {
    const Frame& f = stack.back();
    if (f.node.is_final()) {
      const Distance d = dfa.distance(f.state);
      if (d.exact && d.value == distance && !visit(key, f.out + f.node.final_output())) return;
    }
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.node.len()) {
      stack.pop_back();
      continue;
    }
    const lumivar::Fst::Transition t = f.node.transition(f.next++);
    const uint32_t state = dfa.transition(f.state, t.inp);
    if (state == 0) continue;
    key.resize(f.key_len);
    key.push_back(t.inp);
    const uint64_t out = f.out + t.out;
    lumivar::Fst::Node child = fst.node(t.addr);
    const size_t len = key.size();
    if (child.is_final()) {
      const Distance d = dfa.distance(state);
      if (d.exact && d.value == distance && !visit(key, out + child.final_output())) return;
    }
    stack.push_back(Frame{child, state, out, 0, len});
  }
}

std::string_view as_text(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::string TextDiskSegmentPaths::debug_string() const {
  return fmt::format(
      "TextDiskSegmentPaths {{ index_path: {}, alive_bitset_path: {}, deleted_terms_table_path: "
      "{}, id_tracker_path: {} }}",
      text::debug_quote(index_path.native()), text::debug_quote(alive_bitset_path.native()),
      text::debug_quote(deleted_terms_table_path.native()),
      text::debug_quote(id_tracker_path.native()));
}

TextSegment open_text_segment(const TextDiskSegmentPaths& paths) {
  lumivar::IndexReader reader = disk_index::index_reader_for_directory_blocking(paths.index_path);
  lumivar::Searcher searcher = reader.searcher();
  const size_t n = searcher.segment_readers().size();
  if (n == 0) return TextSegment{};
  if (n != 1) throw condition_failed("searcher.segment_readers().len() == 1", n, 1);
  lumivar::AliveBitSet alive = text_search::tracker::load_alive_bitset(paths.alive_bitset_path);
  text_search::tracker::StaticDeletionTracker deletion =
      text_search::tracker::StaticDeletionTracker::load(std::move(alive),
                                                        paths.deleted_terms_table_path);
  common::id_tracker::StaticIdTracker ids =
      common::id_tracker::StaticIdTracker::load_from_path(paths.id_tracker_path);
  return TextSegment{std::make_shared<const TextSegment::Opened>(
      TextSegment::Opened{std::move(ids), std::move(searcher), std::move(deletion), 0}), {}};
}

std::vector<TokenMatch> query_tokens_impl(const TextSegment& segment,
                                          const std::vector<TokenQuery>& queries,
                                          size_t max_results) {
  auto span = log::make_span("query_tokens_impl");
  log::SpanGuard guard(span);
  if (!segment.segment) return {};
  if (max_results > MAX_UNIQUE_QUERY_TERMS) {
    throw condition_failed("max_results <= MAX_UNIQUE_QUERY_TERMS", max_results,
                           MAX_UNIQUE_QUERY_TERMS);
  }
  const TextSegment::Opened& seg = *segment.segment;
  const lumivar::SegmentReader& reader = seg.searcher.segment_reader(seg.segment_ord);
  TokenMatchAggregator aggregator(max_results);
  for (uint32_t token_ord = 0; token_ord < queries.size(); ++token_ord) {
    const TokenQuery& q = queries[token_ord];
    if (q.max_distance > MAX_EDIT_DISTANCE) {
      throw condition_failed("token_query.max_distance <= MAX_EDIT_DISTANCE", q.max_distance,
                             MAX_EDIT_DISTANCE);
    }
    auto visit_span = log::make_span("visit_top_terms_for_query");
    log::SpanGuard visit_guard(visit_span);
    const lumivar::Field field = q.term.field();
    const auto inverted = reader.inverted_index(field);
    const lumivar::TermDictionary& dict = inverted->terms();
    std::set<std::vector<uint8_t>> seen;
    const std::span<const uint8_t> value = q.term.value_bytes();
    bool stop = false;
    for (uint32_t d = 0; d <= MAX_EDIT_DISTANCE && !stop; ++d) {
      if (d > q.max_distance) break;
      for (int p = 0; p < 2 && !stop; ++p) {
        const bool prefix = p == 1;
        if (prefix && !q.prefix) continue;
        if (d == 0 && !prefix) {
          std::optional<uint64_t> ord = dict.term_ord(value);
          if (ord && seg.deletion_tracker.doc_frequency(field, dict, *ord) > 0) {
            if (!seen.emplace(value.begin(), value.end()).second) {
              throw errors::Error("Condition failed: `seen_terms.insert(query.term.clone())`");
            }
            if (!aggregator.insert(TokenMatch{q.term, 0, token_ord, false})) stop = true;
          }
          continue;
        }
        if (q.term.typ() != lumivar::Type::kStr || !text::is_valid_utf8(as_text(value))) {
          throw errors::Error("Non-exact match for non-string field");
        }
        const LevenshteinDfa dfa = build_fuzzy_dfa(as_text(value), static_cast<uint8_t>(d), prefix);
        walk_fst(*dict.fst(), dfa, static_cast<uint8_t>(d),
                 [&](const std::vector<uint8_t>& key, uint64_t ord) {
                   const std::string_view key_text(reinterpret_cast<const char*>(key.data()),
                                                   key.size());
                   if (!text::is_valid_utf8(key_text)) {
                     throw errors::Error("invalid utf-8 sequence in a dictionary term");
                   }
                   if (seg.deletion_tracker.doc_frequency(field, dict, ord) == 0) return true;
                   if (seen.contains(key)) return true;
                   seen.insert(key);
                   lumivar::Term term = lumivar::Term::from_field_text(field, key_text);
                   if (!aggregator.insert(TokenMatch{std::move(term), d, token_ord, prefix})) {
                     stop = true;
                     return false;
                   }
                   return true;
                 });
      }
    }
  }
  std::vector<TokenMatch> out = std::move(aggregator).into_results();
  std::sort(out.begin(), out.end(), token_match_less);
  return out;
}

Bm25Stats query_bm25_stats_impl(const TextSegment& segment,
                                const std::vector<lumivar::Term>& terms) {
  auto span = log::make_span("query_bm25_stats_impl");
  log::SpanGuard guard(span);
  Bm25Stats stats;
  if (!segment.segment) return stats;
  const TextSegment::Opened& seg = *segment.segment;
  const lumivar::SegmentReader& reader = seg.searcher.segment_reader(seg.segment_ord);
  std::map<lumivar::Field, std::shared_ptr<const lumivar::InvertedIndexReader>> fields;
  for (const lumivar::Term& t : terms) fields.emplace(t.field(), nullptr);
  for (auto& [field, inverted] : fields) inverted = reader.inverted_index(field);
  for (const lumivar::Term& t : terms) {
    auto it = fields.find(t.field());
    if (it == fields.end() || !it->second) throw errors::Error("Missing inverted index for field");
    const lumivar::TermDictionary& dict = it->second->terms();
    uint64_t df = 0;
    if (std::optional<uint64_t> ord = dict.term_ord(t.value_bytes())) {
      df = seg.deletion_tracker.doc_frequency(t.field(), dict, *ord);
    }
    stats.doc_frequencies.emplace(t, df);
  }
  for (const auto& [field, inverted] : fields) {
    const uint64_t total = inverted->total_num_tokens();
    const uint64_t deleted = seg.deletion_tracker.num_terms_deleted(field);
    uint64_t tokens = 0;
    if (deleted > total) {
      log::warn(kTarget,
                "num_terms underflowed for field {} in query_bm_25_stats_impl, subtracted "
                "num_terms_deleted: {} from total_num_tokens: {}",
                field.debug_string(), deleted, total);
    } else {
      tokens = total - deleted;
    }
    stats.num_terms_by_field[field.id] = tokens;
  }
  stats.num_documents = seg.deletion_tracker.alive_bitset().num_alive_docs();
  if (stats.num_terms_by_field.empty() && stats.doc_frequencies.empty() &&
      stats.num_documents == 0) {
    log::warn(kTarget, "Empty BM25 stats");
  }
  return stats;
}

std::vector<PostingListMatch> query_posting_lists_impl(const TextSegment& segment,
                                                       const PostingListQuery& query) {
  auto span = log::make_span("query_posting_lists_impl");
  log::SpanGuard guard(span);
  if (!segment.segment) return {};
  // Callers ask for at least one result; none asked, none given.
  if (query.max_results == 0) return {};
  const TextSegment::Opened& seg = *segment.segment;
  const lumivar::SegmentReader& reader = seg.searcher.segment_reader(seg.segment_ord);
  const lumivar::AliveBitSet& alive_set = seg.deletion_tracker.alive_bitset();
  AliveDocuments alive{alive_set.bitset(), alive_set.num_alive_docs(), {}};
  for (const value::InternalId& id : query.deleted_internal_ids) {
    if (std::optional<uint32_t> d = seg.id_tracker.lookup(id.bytes()))
      alive.memory_deleted.insert(*d);
  }
  const Bm25StatsProvider stats(query.or_terms, query.num_terms_by_field, query.num_documents);
  const lumivar::QueryPtr q =
      QuorvaSearchQuery::make(query.or_terms, query.and_terms, std::move(alive));
  const lumivar::WeightPtr weight =
      q->weight(lumivar::EnableScoring::enabled(seg.searcher.schema(), stats, &seg.searcher));
  const auto hits = lumivar::TopDocs::with_limit(query.max_results)
                        .collect_segment(*weight, seg.segment_ord, reader);
  const lumivar::BytesFastFieldReader ids = reader.fast_fields().bytes("internal_id");
  const auto ts = reader.fast_fields().u64("ts");
  const auto creation = reader.fast_fields().f64("creation_time");
  std::vector<PostingListMatch> out;
  out.reserve(hits.size());
  for (const auto& [score, address] : hits) {
    const uint32_t d = address.doc_id;
    const uint64_t raw_ts = ts->get_val(d);
    if (raw_ts > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw errors::Error(fmt::format("Invalid timestamp {}", raw_ts));
    }
    out.push_back(PostingListMatch{
        value::InternalId::try_from(ids.get_bytes(d)),
        common::types::WriteTimestamp::committed(sync_types::Timestamp::from_u64(raw_ts)),
        creation->get_val(d), score});
  }
  if (out.size() > query.max_results) {
    throw condition_failed("results.len() <= query.max_results", out.size(), query.max_results);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return posting_list_match_less(b, a); });
  return out;
}

std::map<lumivar::Field, std::vector<uint64_t>> term_ordinals(
    const lumivar::Searcher& searcher,
    const std::map<lumivar::Field, std::vector<std::vector<uint8_t>>>& values) {
  if (searcher.segment_readers().size() != 1) {
    throw errors::Error(
        fmt::format("Expected 1 reader, but got {}", searcher.segment_readers().size()));
  }
  const lumivar::SegmentReader& reader = searcher.segment_reader(0);
  std::map<lumivar::Field, std::vector<uint64_t>> out;
  for (const auto& [field, list] : values) {
    const auto inverted = reader.inverted_index(field);
    std::vector<uint64_t> ords;
    ords.reserve(list.size());
    for (const std::vector<uint8_t>& v : list) {
      std::optional<uint64_t> ord = inverted->terms().term_ord(v);
      if (!ord) throw errors::Error("Segment must contain term");
      ords.push_back(*ord);
    }
    out.emplace(field, std::move(ords));
  }
  return out;
}

}  // namespace quorva::search::searcher
