#pragma once
// `TopDocs`: the k best-scoring documents of one segment for a weight. A bounded heap keeps the
// best hits seen so far; the score of the worst one is handed back to the weight as its pruning
// threshold once k hits are held. Among equal scores the lower doc id wins.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lumivar/core/searcher.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/query/weight.h"

namespace quorva::lumivar {

class TopDocs {
 public:
  // k >= 1 ("Limit must be strictly greater than 0.").
  static TopDocs with_limit(size_t k);

  // The segment's best documents, best first; the weight's errors are thrown unchanged.
  std::vector<std::pair<float, DocAddress>> collect_segment(const Weight& weight,
                                                            uint32_t segment_ord,
                                                            const SegmentReader& reader) const;
  size_t limit() const { return k_; }

 private:
  explicit TopDocs(size_t k) : k_(k) {}
  size_t k_;
};

}  // namespace quorva::lumivar
