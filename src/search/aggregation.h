#pragma once
// The bounded collections that keep the best token matches and the best scored documents of a
// search across the memory index and every disk segment.
#include <cstddef>
#include <map>
#include <vector>

#include "lumivar/schema/term.h"
#include "search/searcher.h"

namespace quorva::search {

// Keeps the best matches over at most `limit` distinct terms; matches of a kept term are never
// refused, so it may hold more than `limit` matches.
class TokenMatchAggregator {
 public:
  explicit TokenMatchAggregator(size_t limit);
  // False when the match was rejected.
  bool insert(TokenMatch m);
  // Best first.
  std::vector<TokenMatch> into_results() &&;

 private:
  size_t limit_;
  std::vector<TokenMatch> heap_;  // max-heap: the worst kept match on top
  std::map<lumivar::Term, size_t> term_counts_;
};

// Keeps the best `limit` documents.
class PostingListMatchAggregator {
 public:
  explicit PostingListMatchAggregator(size_t limit);
  bool insert(PostingListMatch m);
  // Best first.
  std::vector<PostingListMatch> into_results() &&;

 private:
  size_t limit_;
  std::vector<PostingListMatch> heap_;  // min-heap: the worst kept match on top
};

}  // namespace quorva::search
