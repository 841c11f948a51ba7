#include "search/in_process_searcher.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::search {

namespace {

errors::Error segment_missing(const FragmentedTextStorageKeys& keys) {
  return errors::Error(fmt::format("Text search segment {} is not in this server's search storage",
                                   keys.segment.display()));
}

}  // namespace

runtime::Future<std::vector<TokenMatch>> InProcessSearcher::query_tokens(
    std::shared_ptr<storage::Storage>, FragmentedTextStorageKeys keys, std::vector<TokenQuery>,
    size_t, common::types::SearchIndexMetricLabels) {
  throw segment_missing(keys);
  co_return std::vector<TokenMatch>{};
}

runtime::Future<Bm25Stats> InProcessSearcher::query_bm25_stats(
    std::shared_ptr<storage::Storage>, FragmentedTextStorageKeys keys, std::vector<lumivar::Term>,
    common::types::SearchIndexMetricLabels) {
  throw segment_missing(keys);
  co_return Bm25Stats{};
}

runtime::Future<std::vector<PostingListMatch>> InProcessSearcher::query_posting_lists(
    std::shared_ptr<storage::Storage>, FragmentedTextStorageKeys keys, PostingListQuery,
    common::types::SearchIndexMetricLabels) {
  throw segment_missing(keys);
  co_return std::vector<PostingListMatch>{};
}

}  // namespace quorva::search
