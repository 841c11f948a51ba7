#pragma once
// The segment searcher of a single-process server. This server keeps text indexes in memory only:
// it builds no disk segments, so its search storage holds none and every text search is answered
// from the memory index. A request that names a disk segment therefore concerns an object this
// server never wrote (a database written by another build, say): it fails with "Text search
// segment {} is not in this server's search storage" rather than answering as if the segment were
// empty.
#include <memory>
#include <vector>

#include "common/runtime/runtime.h"
#include "search/searcher.h"

namespace quorva::search {

class InProcessSearcher final : public Searcher {
 public:
  explicit InProcessSearcher(runtime::RuntimePtr rt) : rt_(std::move(rt)) {}

  runtime::Future<std::vector<TokenMatch>> query_tokens(
      std::shared_ptr<storage::Storage> search_storage, FragmentedTextStorageKeys keys,
      std::vector<TokenQuery> queries, size_t limit,
      common::types::SearchIndexMetricLabels labels) override;
  runtime::Future<Bm25Stats> query_bm25_stats(
      std::shared_ptr<storage::Storage> search_storage, FragmentedTextStorageKeys keys,
      std::vector<lumivar::Term> terms, common::types::SearchIndexMetricLabels labels) override;
  runtime::Future<std::vector<PostingListMatch>> query_posting_lists(
      std::shared_ptr<storage::Storage> search_storage, FragmentedTextStorageKeys keys,
      PostingListQuery query, common::types::SearchIndexMetricLabels labels) override;

 private:
  runtime::RuntimePtr rt_;
};

}  // namespace quorva::search
