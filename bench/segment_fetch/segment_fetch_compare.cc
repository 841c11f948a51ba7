// Stored search segments fetched and queried by the in-process searcher, against the same work
// done by hand with the stock tools, over a local directory store:
//
// "segment fetch text": 100,000 documents cut from the corpus (its words in order, an equal share
// each) as one text segment with its id tracker and deletion tracker files, uploaded. Ours: a
// fresh searcher's first `query_posting_lists` (fetch the four objects, unpack, open, query).
// Peer: libarchive's seekable ZIP reader extracting the same four objects from their files in the
// store, then the same open and the same query body. Cold queries/s, one run after the other.
//
// "segment fetch vector": 100,000 random 128-d vectors as one HNSW segment, uploaded. Ours: a
// fresh searcher's first vector query (fetch, restore, load, search). Peer: GNU `tar -xf` of the
// stored snapshot and the rest of the restore, libarchive for the two side files,
// `load_disk_segment`, `search_segment`.
//
// "segment query warm": posting-list queries one at a time through the searcher on its cached
// segment, against the query body on an opened segment.
//
//   segment_fetch_compare corpus [documents] [vectors] [warm queries] [cold runs]
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "../support/corpus.h"
#include "indexing/tests/test_util.h"
#include "lumivar/indexer/segment_writer.h"
#include "runtime/prod.h"
#include "search/disk_index/upload.h"
#include "search/schema.h"
#include "search/searcher/in_process.h"
#include "search/searcher/text_segment.h"
#include "storage/local.h"
#include "text_search/text_index.h"
#include "text_search/tracker/deletion_tracker.h"
#include "text_search/tracker/search_memory_id_tracker.h"
#include "vector/brenix_segments.h"
#include "vector/tests/segment_test_util.h"
#include "vector_engine/segment/segment/snapshot.h"

namespace {

using namespace quorva;  // NOLINT
namespace fs = std::filesystem;
namespace si = common::search_index;
using Clock = std::chrono::steady_clock;
using value::QuorvaValue;

constexpr uint32_t kDims = 128;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void report(const char* topic, double ours, double peer) {
  std::printf("%s: ours %.2f, peer %.2f, ratio %.3f (queries/s, higher is better)\n", topic, ours,
              peer, ours / peer);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "segment_fetch_compare: %s\n", why.c_str());
  std::exit(1);
}

const indexing::testing::Tables& tables() {
  static const indexing::testing::Tables t;
  return t;
}

// Lower-case ASCII letter runs of 3 or more characters: the query words.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      if (cur.size() >= 3) out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// Extracts every file entry of the ZIP object at `archive_path` below `dir` with libarchive's
// seekable reader; returns the last file written.
fs::path libarchive_extract(const fs::path& archive_path, const fs::path& dir) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_filename(a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    fail("libarchive: " + std::string(archive_error_string(a)));
  }
  fs::create_directories(dir);
  fs::path last;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) fail("libarchive: " + std::string(archive_error_string(a)));
    const fs::path target = dir / archive_entry_pathname(e);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + target.string());
    if (archive_read_data_into_fd(a, fd) != ARCHIVE_OK) {
      fail("libarchive: " + std::string(archive_error_string(a)));
    }
    ::close(fd);
    last = target;
  }
  archive_read_free(a);
  return last;
}

struct Setup {
  std::shared_ptr<runtime::ProdRuntime> rt;
  std::shared_ptr<storage::LocalDirStorage> store;
  fs::path root;
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt->block_on("bench", std::move(f));
  }
  fs::path blob(const common::types::ObjectKey& key) const {
    return fs::path(store->dir()) / (std::string(key.as_str()) + ".blob");
  }
};

// One posting-list query of 1-3 words of a document, with the segment's statistics.
search::PostingListQuery make_query(const search::searcher::TextSegment& segment,
                                    const search::LumivarSearchIndexSchema& schema,
                                    const std::vector<std::string>& words) {
  std::vector<lumivar::Term> terms;
  for (const std::string& w : words)
    terms.push_back(lumivar::Term::from_field_text(schema.search_field(), w));
  const search::Bm25Stats stats = search::searcher::query_bm25_stats_impl(segment, terms);
  search::PostingListQuery q;
  for (const lumivar::Term& t : terms) {
    auto it = stats.doc_frequencies.find(t);
    q.or_terms.push_back({t, it == stats.doc_frequencies.end() ? 0 : it->second, 1.0f});
  }
  q.num_terms_by_field = stats.num_terms_by_field;
  q.num_documents = stats.num_documents;
  q.max_results = 10;
  return q;
}

void bench_text(Setup& s, const std::string& corpus, size_t num_docs, int warm_queries,
                int cold_runs) {
  const auto schema = search::LumivarSearchIndexSchema::make(
      si::TextIndexSpec{indexing::testing::path("body"), {}});
  const std::vector<std::string> docs = bench::cut_corpus(corpus, num_docs);
  const fs::path local = s.root / "text-build";
  std::optional<si::FragmentedTextSegment> segment;
  {
    const auto started = Clock::now();
    fs::create_directories(local / "index");
    lumivar::SingleSegmentIndexWriter writer(
        text_search::create_text_index_in_dir((local / "index").string(), schema.schema()),
        500'000'000);
    text_search::tracker::SearchMemoryIdTracker ids;
    for (uint32_t i = 0; i < docs.size(); ++i) {
      const auto d = indexing::testing::user_doc(
          tables(), tables().users, i + 1,
          indexing::testing::obj({{"body", QuorvaValue::string(docs[i])}}));
      writer.add_document(
          schema.index_into_lumivar_document(d, sync_types::Timestamp::from_u64(100 + i)));
      ids.set_link(d.id().developer_id.internal_id(), i);
    }
    writer.finalize();
    std::move(ids).write(local / "id_tracker");
    text_search::tracker::MemoryDeletionTracker(static_cast<uint32_t>(docs.size()))
        .write_to_path(local / "alive_bitset", local / "deleted_terms");
    segment = s.run(search::disk_index::upload_text_segment(
        s.rt, s.store,
        search::disk_index::TextSegmentFiles{local / "index", local / "id_tracker",
                                             local / "alive_bitset", local / "deleted_terms"},
        docs.size(), 0));
    fs::remove_all(local);
    std::fprintf(stderr, "text segment of %zu documents built and uploaded in %.1f s (%.1f MB)\n",
                 docs.size(), seconds_since(started),
                 double(fs::file_size(s.blob(segment->segment_key))) / 1e6);
  }
  const search::FragmentedTextStorageKeys keys = search::FragmentedTextStorageKeys::from(*segment);

  // The peer's fetch and open: extract the four objects, open the segment.
  int peer_dirs = 0;
  auto peer_open = [&] {
    const fs::path dir = s.root / ("peer-text-" + std::to_string(peer_dirs++));
    search::searcher::TextDiskSegmentPaths paths;
    libarchive_extract(s.blob(keys.segment), dir / "index");
    paths.index_path = dir / "index";
    paths.alive_bitset_path = libarchive_extract(s.blob(keys.alive_bitset), dir / "alive");
    paths.deleted_terms_table_path =
        libarchive_extract(s.blob(keys.deleted_terms_table), dir / "terms");
    paths.id_tracker_path = libarchive_extract(s.blob(keys.id_tracker), dir / "ids");
    return std::make_pair(dir, search::searcher::open_text_segment(paths));
  };

  // Queries: 1-3 words of random documents.
  std::vector<search::PostingListQuery> queries;
  {
    auto [dir, opened] = peer_open();
    std::mt19937 rng(11);
    while (queries.size() < size_t(std::max(warm_queries, cold_runs))) {
      const std::vector<std::string> w = words_of(docs[rng() % docs.size()]);
      if (w.empty()) continue;
      std::vector<std::string> picked;
      const size_t n = 1 + rng() % 3;
      for (size_t i = 0; i < n; ++i) picked.push_back(w[rng() % w.size()]);
      queries.push_back(make_query(opened, schema, picked));
    }
    fs::remove_all(dir);
  }

  // Cold: one run of each after the other.
  double ours_seconds = 0, peer_seconds = 0;
  size_t ours_hits = 0, peer_hits = 0;
  for (int r = 0; r < cold_runs; ++r) {
    {
      auto searcher = search::searcher::InProcessSearcher::make(s.rt);
      const auto started = Clock::now();
      ours_hits += s.run(searcher->query_posting_lists(s.store, keys, queries[r], {})).size();
      ours_seconds += seconds_since(started);
    }
    {
      const auto started = Clock::now();
      auto [dir, opened] = peer_open();
      peer_hits += search::searcher::query_posting_lists_impl(opened, queries[r]).size();
      peer_seconds += seconds_since(started);
      fs::remove_all(dir);
    }
  }
  if (ours_hits != peer_hits) fail("cold text queries found different hits");
  std::fprintf(stderr, "cold text: ours %.1f ms, peer %.1f ms a query\n",
               1e3 * ours_seconds / cold_runs, 1e3 * peer_seconds / cold_runs);
  report("segment fetch text", cold_runs / ours_seconds, cold_runs / peer_seconds);

  // Warm: the same queries one at a time, best of three rounds each.
  auto searcher = search::searcher::InProcessSearcher::make(s.rt);
  (void)s.run(searcher->query_posting_lists(s.store, keys, queries[0], {}));
  auto [dir, opened] = peer_open();
  double ours_best = 1e300, peer_best = 1e300;
  for (int round = 0; round < 3; ++round) {
    size_t ours_total = 0, peer_total = 0;
    auto started = Clock::now();
    for (int i = 0; i < warm_queries; ++i) {
      ours_total += s.run(searcher->query_posting_lists(s.store, keys, queries[i], {})).size();
    }
    ours_best = std::min(ours_best, seconds_since(started));
    started = Clock::now();
    for (int i = 0; i < warm_queries; ++i) {
      peer_total += search::searcher::query_posting_lists_impl(opened, queries[i]).size();
    }
    peer_best = std::min(peer_best, seconds_since(started));
    if (ours_total != peer_total) fail("warm text queries found different hits");
  }
  fs::remove_all(dir);
  // The searcher's own share: the same path with a query of no terms, whose body does nothing.
  search::PostingListQuery empty = queries[0];
  empty.or_terms.clear();
  empty.max_results = 0;
  double path_best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto started = Clock::now();
    for (int i = 0; i < warm_queries; ++i) {
      (void)s.run(searcher->query_posting_lists(s.store, keys, empty, {}));
    }
    path_best = std::min(path_best, seconds_since(started));
  }
  std::fprintf(stderr,
               "warm text: ours %.1f us, peer %.1f us a query; a query of no terms %.1f us\n",
               1e6 * ours_best / warm_queries, 1e6 * peer_best / warm_queries,
               1e6 * path_best / warm_queries);
  report("segment query warm", warm_queries / ours_best, warm_queries / peer_best);
}

void bench_vector(Setup& s, uint32_t num_vectors, int cold_runs) {
  const si::VectorIndexSpec spec{
      si::VectorDimensions::try_from(kDims), indexing::testing::path("embedding"), {}};
  const vector::BrenixSchema schema = vector::BrenixSchema::make(spec);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
  };
  std::optional<si::FragmentedVectorSegment> stored;
  {
    const auto started = Clock::now();
    std::vector<common::persistence::DocumentLogEntry> entries;
    entries.reserve(num_vectors);
    for (uint32_t n = 1; n <= num_vectors; ++n) {
      std::vector<QuorvaValue> e;
      for (float x : random_vector()) e.push_back(QuorvaValue::float64(x));
      const auto d = indexing::testing::user_doc(
          tables(), tables().users, n,
          indexing::testing::obj(
              {{"embedding", QuorvaValue(value::QuorvaArray::try_from(std::move(e)))}}));
      entries.push_back(vector::testing::log_entry(d, 1 + n % 900));
    }
    vector::testing::LoadedPreviousSegments none;
    const auto built = vector::build_disk_index(schema, s.root / "vector-build", entries, none, 0);
    if (!built) fail("no vector segment built");
    stored = s.run(search::disk_index::upload_vector_segment(s.rt, s.store, *built));
    fs::remove_all(s.root / "vector-build");
    std::fprintf(stderr, "vector segment of %u vectors built and uploaded in %.1f s (%.1f MB)\n",
                 num_vectors, seconds_since(started),
                 double(fs::file_size(s.blob(stored->segment_key))) / 1e6);
  }
  const si::FragmentedVectorSegment& segment = *stored;
  std::vector<vector::CompiledVectorSearch> queries;
  for (int r = 0; r < cold_runs; ++r) queries.push_back({random_vector(), {}, 10});

  double ours_seconds = 0, peer_seconds = 0;
  for (int r = 0; r < cold_runs; ++r) {
    std::vector<vector::VectorSearchQueryResult> ours, peer;
    {
      auto searcher = search::searcher::InProcessSearcher::make(s.rt);
      const auto started = Clock::now();
      ours = s.run(searcher->execute_multi_segment_vector_query(s.store, {segment.to_paths_proto()},
                                                                schema, queries[r], 0, {}));
      ours_seconds += seconds_since(started);
    }
    {
      const fs::path dir = s.root / ("peer-vector-" + std::to_string(r));
      const auto started = Clock::now();
      fs::create_directories(dir / "segment");
      const std::string cmd = "tar -xf '" + s.blob(segment.segment_key).string() + "' -C '" +
                              (dir / "segment").string() + "'";
      if (std::system(cmd.c_str()) != 0) fail("tar -xf failed");
      segment::restore_unpacked_snapshot(dir / "segment");
      vector::UntarredVectorDiskSegmentPaths paths{
          dir / "segment", libarchive_extract(s.blob(segment.id_tracker_key), dir / "ids"),
          libarchive_extract(s.blob(segment.deleted_bitset_key), dir / "deleted")};
      const auto loaded = vector::load_disk_segment(paths);
      peer = vector::search_segment(*loaded, queries[r], 0, 100, false);
      peer_seconds += seconds_since(started);
      fs::remove_all(dir);
    }
    if (ours != peer) fail("cold vector queries found different hits");
  }
  std::fprintf(stderr, "cold vector: ours %.1f ms, peer %.1f ms a query\n",
               1e3 * ours_seconds / cold_runs, 1e3 * peer_seconds / cold_runs);
  report("segment fetch vector", cold_runs / ours_seconds, cold_runs / peer_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: segment_fetch_compare corpus [documents] [vectors] [warm] [cold]");
  const size_t docs = argc > 2 ? size_t(std::atol(argv[2])) : 100'000;
  const uint32_t vectors = argc > 3 ? uint32_t(std::atol(argv[3])) : 100'000;
  const int warm = argc > 4 ? std::atoi(argv[4]) : 1'000;
  const int cold = argc > 5 ? std::atoi(argv[5]) : 5;
  auto executor = runtime::init_executor();
  int code = 0;
  {
    vector::testing::TempDir dir;
    Setup s;
    s.rt = runtime::ProdRuntime::make(executor);
    s.root = dir.path;
    s.store = storage::LocalDirStorage::for_use_case(s.rt, (dir.path / "store").string(),
                                                     storage::StorageUseCase::SearchIndexes);
    try {
      bench_text(s, argv[1], docs, warm, cold);
      bench_vector(s, vectors, cold);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "segment_fetch_compare: %s\n", e.what());
      code = 1;
    }
  }
  executor->shutdown();
  return code;
}
