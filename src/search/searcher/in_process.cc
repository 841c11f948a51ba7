#include "search/searcher/in_process.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/temp_dir/temp_dir.h"

namespace quorva::search::searcher {

namespace fs = std::filesystem;
using common::types::SearchIndexMetricLabels;

namespace {
constexpr std::string_view kTarget = "search::searcher::in_process";

template <typename F>
auto in_span(std::string_view name, F&& f) {
  auto span = log::make_span(std::string(name));
  log::SpanGuard guard(span);
  return f();
}
}  // namespace

InProcessSearcher::LocalDir::~LocalDir() {
  // The archive cache's cleaner thread may still be deleting fetched directories below it, which
  // can make one pass fail on an entry that vanished under it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec || !fs::exists(path)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  log::warn(kTarget, "Failed to remove the searcher's directory {}", path.string());
}

std::shared_ptr<InProcessSearcher> InProcessSearcher::make(runtime::RuntimePtr rt) {
  // The folders of searchers whose server was killed are removed first.
  const std::string parent = fs::temp_directory_path().string();
  (void)base::temp_dir::remove_stale(parent, "quorva-searcher-");
  std::string path;
  try {
    path = base::temp_dir::make_owned(parent, "quorva-searcher-");
  } catch (const errors::Error& e) {
    throw errors::Error(fmt::format("Failed to create the searcher's directory: {}", e.what()));
  }
  // Made in place: a temporary would remove the directory when it goes.
  auto dir = std::make_shared<LocalDir>();
  dir->path = path;
  log::info(kTarget, "Orvendale starting, local_storage_path: {} max_size: {}", dir->path.string(),
            "500.00 MiB");
  auto impl = std::make_shared<SearcherImpl>(rt, dir->path);
  return std::shared_ptr<InProcessSearcher>(new InProcessSearcher(std::move(dir), std::move(impl)));
}

runtime::Future<std::vector<TokenMatch>> InProcessSearcher::query_tokens(
    std::shared_ptr<storage::Storage> s, FragmentedTextStorageKeys keys,
    std::vector<TokenQuery> queries, size_t limit, SearchIndexMetricLabels labels) {
  auto impl = impl_;
  auto pending = in_span("query_tokens", [&] {
    return impl->query_tokens(std::move(s), std::move(keys), std::move(queries), limit,
                              std::move(labels));
  });
  co_return co_await std::move(pending);
}

runtime::Future<Bm25Stats> InProcessSearcher::query_bm25_stats(std::shared_ptr<storage::Storage> s,
                                                               FragmentedTextStorageKeys keys,
                                                               std::vector<lumivar::Term> terms,
                                                               SearchIndexMetricLabels labels) {
  auto impl = impl_;
  auto pending = in_span("query_bm25_stats", [&] {
    return impl->query_bm25_stats(std::move(s), std::move(keys), std::move(terms),
                                  std::move(labels));
  });
  co_return co_await std::move(pending);
}

runtime::Future<std::vector<PostingListMatch>> InProcessSearcher::query_posting_lists(
    std::shared_ptr<storage::Storage> s, FragmentedTextStorageKeys keys, PostingListQuery query,
    SearchIndexMetricLabels labels) {
  auto impl = impl_;
  auto pending = in_span("query_posting_lists", [&] {
    return impl->query_posting_lists(std::move(s), std::move(keys), std::move(query),
                                     std::move(labels));
  });
  co_return co_await std::move(pending);
}

runtime::Future<common::search_index::FragmentedTextSegment>
InProcessSearcher::execute_text_compaction(std::shared_ptr<storage::Storage> s,
                                           std::vector<FragmentedTextStorageKeys> segments,
                                           SearchIndexMetricLabels labels) {
  auto impl = impl_;
  auto pending = in_span(
      "<search::searcher::searcher::SearcherImpl<_> as search::searcher::searcher::Searcher>::"
      "execute_text_compaction",
      [&] {
        return impl->execute_text_compaction(std::move(s), std::move(segments), std::move(labels));
      });
  co_return co_await std::move(pending);
}

runtime::Future<std::map<lumivar::Field, std::vector<uint64_t>>>
InProcessSearcher::fetch_term_ordinals(
    std::shared_ptr<storage::Storage> s, common::types::ObjectKey segment_key,
    std::map<lumivar::Field, std::vector<std::vector<uint8_t>>> values,
    SearchIndexMetricLabels labels) {
  auto impl = impl_;
  auto pending = in_span("fetch_term_ordinals", [&] {
    return impl->fetch_term_ordinals(std::move(s), std::move(segment_key), std::move(values),
                                     std::move(labels));
  });
  co_return co_await std::move(pending);
}

runtime::Future<std::vector<vector::VectorSearchQueryResult>>
InProcessSearcher::execute_multi_segment_vector_query(
    std::shared_ptr<storage::Storage> s,
    std::vector<common::search_index::FragmentedVectorSegmentPaths> segments,
    vector::BrenixSchema schema, vector::CompiledVectorSearch query, uint32_t overfetch_delta,
    SearchIndexMetricLabels labels) {
  auto impl = impl_;
  auto pending = in_span("execute_multi_segment_vector_query", [&] {
    return impl->execute_multi_segment_vector_query(std::move(s), std::move(segments),
                                                    std::move(schema), std::move(query),
                                                    overfetch_delta, std::move(labels));
  });
  co_return co_await std::move(pending);
}

runtime::Future<common::search_index::FragmentedVectorSegment>
InProcessSearcher::execute_vector_compaction(
    std::shared_ptr<storage::Storage> s,
    std::vector<common::search_index::FragmentedVectorSegmentPaths> segments, size_t dimension,
    SearchIndexMetricLabels labels) {
  auto impl = impl_;
  auto pending = in_span("execute_vector_compaction", [&] {
    return impl->execute_vector_compaction(std::move(s), std::move(segments), dimension,
                                           std::move(labels));
  });
  co_return co_await std::move(pending);
}

}  // namespace quorva::search::searcher
