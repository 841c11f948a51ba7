#pragma once
// The searcher that runs inside the server process: one per process, made at start before the
// database is loaded and shared as the text searcher, the term-ordinal fetcher of the index
// workers and the vector searcher. It works in a fresh temporary directory of its own, removed
// with everything unpacked in it when the last handle goes. Nothing is loaded eagerly.
#include <filesystem>
#include <memory>

#include "search/searcher.h"
#include "search/searcher/searcher.h"
#include "vector/vector_index_manager.h"

namespace quorva::search::searcher {

class InProcessSearcher final : public Searcher,
                                public SegmentTermMetadataFetcher,
                                public vector::VectorSearcher {
 public:
  // Fails with the operating-system error when the directory cannot be made.
  static std::shared_ptr<InProcessSearcher> make(runtime::RuntimePtr rt);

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
  runtime::Future<common::search_index::FragmentedTextSegment> execute_text_compaction(
      std::shared_ptr<storage::Storage> search_storage,
      std::vector<FragmentedTextStorageKeys> segments,
      common::types::SearchIndexMetricLabels labels) override;
  runtime::Future<std::map<lumivar::Field, std::vector<uint64_t>>> fetch_term_ordinals(
      std::shared_ptr<storage::Storage> search_storage, common::types::ObjectKey segment_key,
      std::map<lumivar::Field, std::vector<std::vector<uint8_t>>> values,
      common::types::SearchIndexMetricLabels labels) override;

  runtime::Future<std::vector<vector::VectorSearchQueryResult>> execute_multi_segment_vector_query(
      std::shared_ptr<storage::Storage> search_storage,
      std::vector<common::search_index::FragmentedVectorSegmentPaths> segments,
      vector::BrenixSchema schema, vector::CompiledVectorSearch query, uint32_t overfetch_delta,
      common::types::SearchIndexMetricLabels labels) override;
  runtime::Future<common::search_index::FragmentedVectorSegment> execute_vector_compaction(
      std::shared_ptr<storage::Storage> search_storage,
      std::vector<common::search_index::FragmentedVectorSegmentPaths> segments, size_t dimension,
      common::types::SearchIndexMetricLabels labels) override;

  const std::filesystem::path& local_storage_path() const { return dir_->path; }
  SearcherImpl& impl() { return *impl_; }

 private:
  struct LocalDir {
    std::filesystem::path path;
    ~LocalDir();
  };
  InProcessSearcher(std::shared_ptr<LocalDir> dir, std::shared_ptr<SearcherImpl> impl)
      : dir_(std::move(dir)), impl_(std::move(impl)) {}
  // Declared first so that it goes last, after everything that works in it.
  std::shared_ptr<LocalDir> dir_;
  std::shared_ptr<SearcherImpl> impl_;
};

}  // namespace quorva::search::searcher
