#pragma once
// The engine query that scores one disk segment for the document phase of a text search. Only the
// search terms (OR terms) score, each with its own boost and with statistics of the whole index
// supplied at binding; the filter terms (AND terms) only restrict the documents. Its own notion of
// alive documents is the segment's alive bitset minus the documents the memory index has
// tombstoned. It never skips documents by block maxima: every matching document is visited.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lumivar/common/bitset.h"
#include "lumivar/query/boolean_query.h"
#include "lumivar/query/scorer.h"
#include "lumivar/query/term_query.h"
#include "lumivar/query/weight.h"
#include "search/searcher.h"

namespace quorva::search {

struct AliveDocuments {
  lumivar::ReadOnlyBitSet alive_bitset;
  uint64_t num_segment_alive = 0;
  std::set<uint32_t> memory_deleted;  // doc ids of this segment
  // "AliveDocuments { memory_deleted: {..}, num_segment_alive: N }"
  std::string debug_string() const;
};

class QuorvaSearchQuery final : public lumivar::Query {
 public:
  static lumivar::QueryPtr make(std::vector<OrTerm> or_terms, std::vector<lumivar::Term> and_terms,
                                AliveDocuments alive);

  lumivar::WeightPtr weight(const lumivar::EnableScoring& scoring) const override;
  void query_terms(const lumivar::TermVisitor& visitor) const override;
  lumivar::QueryPtr box_clone() const override;
  std::string debug_string() const override;

 private:
  QuorvaSearchQuery(lumivar::BooleanQuery or_query, std::vector<lumivar::TermQuery> and_queries,
                    AliveDocuments alive)
      : or_query_(std::move(or_query)),
        and_queries_(std::move(and_queries)),
        alive_documents_(std::move(alive)) {}

  lumivar::BooleanQuery or_query_;
  std::vector<lumivar::TermQuery> and_queries_;
  AliveDocuments alive_documents_;
};

// The alive documents that the memory index has not tombstoned; every score is 1.
class AliveDocumentsScorer final : public lumivar::Scorer {
 public:
  explicit AliveDocumentsScorer(const AliveDocuments& alive);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return size_hint_; }
  float score() override { return 1.0f; }

 private:
  uint32_t skip_memory_deleted();

  lumivar::BitSetDocSet bits_;
  std::set<uint32_t> memory_deleted_;
  uint32_t size_hint_ = 0;
  uint32_t doc_ = 0;
};

// The binding of a search-statistics record as the engine's statistics provider.
class Bm25StatsProvider final : public lumivar::Bm25StatisticsProvider {
 public:
  Bm25StatsProvider(const std::vector<OrTerm>& or_terms,
                    const std::map<uint32_t, uint64_t>& num_terms_by_field, uint64_t num_documents);
  uint64_t total_num_tokens(lumivar::Field field) const override;
  uint64_t total_num_docs() const override { return num_documents_; }
  uint64_t doc_freq(const lumivar::Term& term) const override;

 private:
  std::map<lumivar::Term, uint64_t> doc_frequencies_;
  std::map<uint32_t, uint64_t> num_terms_by_field_;
  uint64_t num_documents_;
};

}  // namespace quorva::search
