#pragma once
// A segment searcher over unpacked segment folders on local disk, for tests and benchmarks: each
// segment's storage key names a folder under `root` holding one engine index of a single segment,
// as the index workers build it. An alive bitset file under its own key, when present, replaces
// the segment's own deletes. The search storage handle is not read. Statistics are the engine's
// figures for the segment's documents, except document counts and document frequencies, which
// count alive documents only.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lumivar/postings/alive_bitset.h"
#include "lumivar/reader/index_reader.h"
#include "search/searcher.h"

namespace quorva::search::testing {

class LocalTextSegmentSearcher final : public Searcher {
 public:
  explicit LocalTextSegmentSearcher(std::string root) : root_(std::move(root)) {}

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
  // Not offered: this searcher reads folders it is given and stores nothing ("Text compaction is
  // not offered by the local test searcher").
  runtime::Future<common::search_index::FragmentedTextSegment> execute_text_compaction(
      std::shared_ptr<storage::Storage> search_storage,
      std::vector<FragmentedTextStorageKeys> segments,
      common::types::SearchIndexMetricLabels labels) override;

  // The same work without the runtime.
  std::vector<TokenMatch> tokens(const FragmentedTextStorageKeys& keys,
                                 const std::vector<TokenQuery>& queries, size_t limit);
  Bm25Stats bm25_stats(const FragmentedTextStorageKeys& keys,
                       const std::vector<lumivar::Term>& terms);
  std::vector<PostingListMatch> posting_lists(const FragmentedTextStorageKeys& keys,
                                              const PostingListQuery& query);

 private:
  struct Segment {
    lumivar::Searcher searcher;
    lumivar::AliveBitSet alive;
    std::map<value::InternalId, uint32_t> doc_ids;  // alive documents only
  };
  std::shared_ptr<const Segment> open(const FragmentedTextStorageKeys& keys);
  // `root_`/`key`, refusing keys that would leave the root.
  std::string path_of(const common::types::ObjectKey& key) const;

  std::string root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Segment>> segments_;  // by segment key
};

}  // namespace quorva::search::testing
