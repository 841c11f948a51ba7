#pragma once
// `Query`, `Weight` and the loops every weight shares. A query is independent of any index;
// binding it (`weight`) to corpus statistics gives a `Weight`; asking the weight for one segment
// gives a `Scorer` over that segment's documents. Errors are thrown `LumivarError`s.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "lumivar/core/searcher.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/query/bm25.h"
#include "lumivar/query/scorer.h"
#include "lumivar/schema/schema.h"
#include "lumivar/schema/term.h"

namespace quorva::lumivar {

// Whether a weight scores, with the statistics it scores with.
class EnableScoring {
 public:
  static EnableScoring enabled(const Schema& schema, const Bm25StatisticsProvider& stats,
                               const Searcher* searcher = nullptr) {
    return EnableScoring(true, &schema, &stats, searcher);
  }
  static EnableScoring disabled(const Schema& schema, const Searcher* searcher = nullptr) {
    return EnableScoring(false, &schema, nullptr, searcher);
  }
  // Scoring with the searcher's own statistics.
  static EnableScoring enabled_from_searcher(const Searcher& searcher) {
    return enabled(searcher.schema(), searcher, &searcher);
  }
  bool is_scoring_enabled() const { return enabled_; }
  const Schema& schema() const { return *schema_; }
  // Only while scoring is enabled.
  const Bm25StatisticsProvider& statistics() const { return *stats_; }
  const Searcher* searcher() const { return searcher_; }

 private:
  EnableScoring(bool e, const Schema* s, const Bm25StatisticsProvider* p, const Searcher* r)
      : enabled_(e), schema_(s), stats_(p), searcher_(r) {}
  bool enabled_;
  const Schema* schema_;
  const Bm25StatisticsProvider* stats_;
  const Searcher* searcher_;
};

using DocCallback = std::function<void(uint32_t)>;
using ScoredDocCallback = std::function<void(uint32_t, float)>;
// Called for documents scoring strictly above the threshold; returns the new threshold.
using PruningCallback = std::function<float(uint32_t, float)>;

inline constexpr float kLowestScore = std::numeric_limits<float>::lowest();

class Weight {
 public:
  virtual ~Weight() = default;
  virtual ScorerPtr scorer(const SegmentReader& reader, float boost) const = 0;
  virtual Explanation explain(const SegmentReader& reader, uint32_t doc) const = 0;
  // Alive documents matched in the segment.
  virtual uint32_t count(const SegmentReader& reader) const;
  virtual void for_each(const SegmentReader& reader, const ScoredDocCallback& callback) const;
  virtual void for_each_no_score(const SegmentReader& reader, const DocCallback& callback) const;
  virtual void for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const;
};

using WeightPtr = std::unique_ptr<Weight>;

// Passed each term of a query, with whether its positions are needed.
using TermVisitor = std::function<void(const Term&, bool)>;

class Query {
 public:
  virtual ~Query() = default;
  virtual WeightPtr weight(const EnableScoring& scoring) const = 0;
  // The explanation of one document's score, with the searcher's statistics.
  virtual Explanation explain(const Searcher& searcher, DocAddress address) const;
  // Alive documents matched over every segment (scoring off).
  virtual uint64_t count(const Searcher& searcher) const;
  virtual void query_terms(const TermVisitor& visitor) const = 0;
  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual std::string debug_string() const = 0;
};

using QueryPtr = std::unique_ptr<Query>;

void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback);
void for_each_docset(DocSet& docs, const DocCallback& callback);
void for_each_above_threshold(Scorer& scorer, float threshold, const PruningCallback& callback);

// "Document #(7) does not match"
[[noreturn]] void throw_does_not_match(uint32_t doc);

}  // namespace quorva::lumivar
