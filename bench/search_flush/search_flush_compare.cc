// The backfill flushers of the search index workers on SQLite with a local directory store,
// against building and uploading the same segment by hand from documents held in memory:
//
// "vector backfill": 100,000 documents with a 128-d "embedding" in a table, then a vector index
// added. Ours: the vector backfill flusher's steps from `Backfilling` to `Backfilled` (the piece
// budget raised so that one piece holds the table: the scan of `by_id`, the build on its thread,
// the upload, the metadata commit). Peer: `build_disk_index` over the same document log entries
// in memory (an HNSW segment, as 100,000 x 128 x 4 bytes is not below the 50,000 KB full-scan
// threshold) plus the upload of its three files to the same store.
//
// "text backfill": 100,000 documents cut from the corpus (its words in order, an equal share
// each) and a text index. Ours: the text backfill flusher, as above. Peer: the engine's
// single-segment writer with the same memory budget and the same trackers (id tracker, alive
// bitset, deleted terms) over the same texts in memory, plus the same four uploads.
//
// Documents/s, one run each, ours first.
//   search_flush_compare corpus [vector documents] [text documents]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "../support/corpus.h"
#include "database/bootstrap_model/index.h"
#include "database/database.h"
#include "database/tests/database_test_util.h"
#include "database/tests/retention_test_util.h"
#include "lumivar/indexer/segment_writer.h"
#include "runtime/prod.h"
#include "search/disk_index/upload.h"
#include "search/incremental_index/incremental_index.h"
#include "search/metrics.h"
#include "search/searcher/in_process.h"
#include "search_index_workers/flusher.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"
#include "text_search/text_index.h"
#include "text_search/tracker/deletion_tracker.h"
#include "text_search/tracker/search_memory_id_tracker.h"
#include "vector/brenix_segments.h"

namespace {

using namespace quorva;  // NOLINT
namespace fs = std::filesystem;
namespace cbm = common::bootstrap_model;
namespace bm = database::bootstrap_model;
namespace cp = common::persistence;
namespace si = common::search_index;
namespace siw = search_index_workers;
using Clock = std::chrono::steady_clock;
using value::QuorvaValue;

constexpr uint32_t kDims = 128;
constexpr uint64_t kFullScanThresholdKb = 50000;
// The kind's writer budget (bytes, not MiB).
constexpr uint64_t kTextWriterMemoryBudget = 10000000;
constexpr const char* kTable = "docs";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void report(const char* topic, double ours, double peer) {
  std::printf("%s: ours %.1f, peer %.1f, ratio %.3f (documents/s, higher is better)\n", topic, ours,
              peer, ours / peer);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "search_flush_compare: %s\n", why.c_str());
  std::exit(1);
}

// A SQLite database with its search storage and searcher, in a directory of its own.
struct Deployment {
  std::shared_ptr<runtime::ProdRuntime> rt;
  fs::path root;
  std::shared_ptr<search::searcher::InProcessSearcher> searcher;
  std::shared_ptr<sqlite::SqlitePersistence> persistence;
  std::optional<database::Database> db;
  std::shared_ptr<storage::LocalDirStorage> store;
  std::optional<sync_types::Timestamp> first_insert;

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt->block_on("bench", std::move(f));
  }

  Deployment(std::shared_ptr<runtime::ProdRuntime> runtime, fs::path dir)
      : rt(std::move(runtime)), root(std::move(dir)) {
    fs::create_directories(root);
    searcher = search::searcher::InProcessSearcher::make(rt);
    database::DatabaseOptions options;
    options.searcher = searcher;
    options.vector_searcher = searcher;
    persistence = run(sqlite::SqlitePersistence::open((root / "db.sqlite3").string(), rt));
    db.emplace(run(database::Database::load(persistence, rt, std::move(options))));
    store = storage::LocalDirStorage::for_use_case(rt, (root / "store").string(),
                                                   storage::StorageUseCase::SearchIndexes);
    db->set_search_storage(store);
    db->start_search_and_vector_bootstrap();
    if (!run(database::testing::eventually(
            *rt,
            [&] {
              const database::Snapshot s = db->latest_snapshot();
              return !s.text_indexes.is_bootstrapping() && !s.vector_indexes.is_bootstrapping();
            },
            std::chrono::seconds(60)))) {
      fail("the search index bootstrap did not finish");
    }
    run(db->finish_table_summary_bootstrap());
    run(database::testing::create_table(*db, kTable));
  }
  ~Deployment() {
    run(db->shutdown());
    db.reset();
    persistence.reset();
    searcher.reset();
  }

  void insert(const std::vector<value::QuorvaObject>& objects) {
    const auto started = Clock::now();
    for (size_t i = 0; i < objects.size();) {
      database::Transaction tx = run(db->begin_system());
      for (size_t end = std::min(objects.size(), i + 1000); i < end; ++i) {
        (void)run(database::testing::insert_doc(tx, kTable, objects[i]));
      }
      const sync_types::Timestamp ts = run(db->commit_with_write_source(std::move(tx), "bench"));
      if (!first_insert) first_insert = ts;
    }
    std::fprintf(stderr, "%zu documents inserted in %.1f s\n", objects.size(),
                 seconds_since(started));
  }

  value::ResolvedDocumentId add_index(const std::string& name, cbm::IndexConfig config) {
    database::Transaction tx = run(db->begin_system());
    cbm::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str(kTable), name),
        std::move(config)};
    auto id = run(bm::IndexModel(tx).add_application_index(value::TableNamespace::global(),
                                                           std::move(index)));
    (void)run(db->commit_with_write_source(std::move(tx), "bench"));
    return id;
  }

  template <typename Kind>
  typename Kind::Config state(const value::ResolvedDocumentId& id) {
    database::Transaction tx = run(db->begin_system());
    return Kind::extract_metadata(run(bm::IndexModel(tx).require_index_by_id(id))->config);
  }

  // The backfill flusher's steps until the index is `Backfilled`; seconds.
  template <typename Kind>
  double backfill(const value::ResolvedDocumentId& index, size_t documents) {
    using State = siw::SearchOnDiskState<typename Kind::Segment>;
    const siw::BuildArgs args{rt, store, searcher, kFullScanThresholdKb};
    auto writer = std::make_shared<siw::SearchIndexMetadataWriter<Kind>>(*db, args);
    // One piece for the whole table.
    const uint64_t huge = uint64_t(1) << 40;
    siw::SearchFlusher<Kind> flusher(siw::FlusherParams{rt, *db, args, huge, huge}, writer,
                                     siw::FlusherType::Backfill);
    const auto started = Clock::now();
    int steps = 0;
    while (
        !std::holds_alternative<typename State::Backfilled>(state<Kind>(index).on_disk_state.v)) {
      if (++steps > 5) fail("the backfill did not finish in five steps");
      (void)run(flusher.step());
    }
    const double seconds = seconds_since(started);
    uint64_t alive = 0;
    for (const auto& s : state<Kind>(index).on_disk_state.segments()) {
      alive += Kind::non_deleted(siw::segment_statistics(s));
    }
    if (alive != documents)
      fail("the backfilled index holds " + std::to_string(alive) + " documents");
    std::fprintf(stderr, "%s backfill: %d steps, %.2f s\n", Kind::kWord, steps, seconds);
    return seconds;
  }

  // Every document of the table as the document log holds it (read before the peer's clock).
  template <typename Kind>
  std::vector<typename Kind::Change> table_log() {
    database::Transaction tx = run(db->begin_system());
    const value::TabletId tablet = tx.table_mapping()
                                       .namespace_view(value::TableNamespace::global())
                                       .id(value::TableName::from_str(kTable))
                                       .tablet_id;
    const database::DatabaseSnapshot snapshot = db->latest_database_snapshot();
    const cp::RepeatablePersistence reader(snapshot.persistence_reader(), db->now_ts_for_reads(),
                                           snapshot.retention_validator());
    const cp::TimestampRange range =
        cp::TimestampRange::inclusive(*first_insert, db->now_ts_for_reads().ts());
    typename Kind::Stream changes = Kind::load_changes(reader, tablet, range, cp::Order::Desc);
    return run(cp::collect(*changes));
  }
};

void bench_vector(const std::shared_ptr<runtime::ProdRuntime>& rt, const fs::path& root, size_t n) {
  Deployment d(rt, root / "vector");
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<value::QuorvaObject> objects;
  objects.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<QuorvaValue> e;
    e.reserve(kDims);
    for (uint32_t k = 0; k < kDims; ++k) e.push_back(QuorvaValue::float64(normal(rng)));
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("embedding"),
                       QuorvaValue(value::QuorvaArray::try_from(std::move(e))));
    objects.push_back(value::QuorvaObject::try_from(std::move(m)));
  }
  d.insert(objects);
  objects.clear();
  const si::VectorIndexSpec spec{
      si::VectorDimensions::try_from(kDims), value::FieldPath::from_str("embedding"), {}};
  const auto index = d.add_index(
      "by_embedding", cbm::IndexConfig{cbm::IndexConfig::Vector{
                          spec, si::VectorIndexState{si::VectorIndexState::Backfilling{
                                    si::VectorBackfillState{{}, std::nullopt, false}}}}});
  const double ours = d.backfill<siw::VectorSearchIndex>(index, n);

  std::vector<cp::DocumentLogEntry> entries = d.table_log<siw::VectorSearchIndex>();
  std::reverse(entries.begin(), entries.end());
  const vector::BrenixSchema schema = vector::BrenixSchema::make(spec);
  const auto started = Clock::now();
  search::fragmented_segment::PreviousVectorSegments none({});
  const auto built =
      vector::build_disk_index(schema, d.root / "peer-build", entries, none, kFullScanThresholdKb);
  if (!built) fail("no vector segment built");
  const si::FragmentedVectorSegment uploaded =
      d.run(search::disk_index::upload_vector_segment(d.rt, d.store, *built));
  const double peer = seconds_since(started);
  if (uploaded.num_vectors != n) fail("the peer's segment holds other vectors");
  std::fprintf(stderr, "vector peer: %.2f s\n", peer);
  report("vector backfill", double(n) / ours, double(n) / peer);
}

void bench_text(const std::shared_ptr<runtime::ProdRuntime>& rt, const fs::path& root,
                const std::string& corpus, size_t n) {
  Deployment d(rt, root / "text");
  std::vector<value::QuorvaObject> objects;
  objects.reserve(n);
  for (std::string& body : bench::cut_corpus(corpus, n)) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("body"), QuorvaValue::string(std::move(body)));
    objects.push_back(value::QuorvaObject::try_from(std::move(m)));
  }
  d.insert(objects);
  objects.clear();
  const si::TextIndexSpec spec{value::FieldPath::from_str("body"), {}};
  const auto index =
      d.add_index("search", cbm::IndexConfig{cbm::IndexConfig::Text{
                                spec, si::TextIndexState{si::TextIndexState::Backfilling{
                                          si::TextBackfillState{{}, std::nullopt, false}}}}});
  const double ours = d.backfill<siw::TextSearchIndex>(index, n);

  const std::vector<cp::RevisionPair> pairs = d.table_log<siw::TextSearchIndex>();
  const auto schema = search::LumivarSearchIndexSchema::make(spec);
  const fs::path dir = d.root / "peer-build";
  const auto started = Clock::now();
  fs::create_directories(dir / "index_path");
  lumivar::SingleSegmentIndexWriter writer(
      text_search::create_text_index_in_dir((dir / "index_path").string(), schema.schema()),
      kTextWriterMemoryBudget);
  text_search::tracker::SearchMemoryIdTracker ids;
  uint32_t added = 0;
  for (const cp::RevisionPair& pair : pairs) {
    const common::document::ResolvedDocument& doc = *pair.rev.document;
    lumivar::Document ld = schema.index_into_lumivar_document(doc, pair.rev.ts);
    search::log_text_document_indexed(schema, ld);
    writer.add_document(ld);
    ids.set_link(doc.id().developer_id.internal_id(), added++);
  }
  writer.finalize();
  search::disk_index::TextSegmentFiles files{dir / "index_path", dir / "id_tracker",
                                             dir / "lumivar_alive_bitset", dir / "deleted_terms"};
  text_search::tracker::MemoryDeletionTracker(added).write_to_path(files.alive_bitset,
                                                                   files.deleted_terms);
  std::move(ids).write(files.id_tracker);
  namespace ii = search::incremental_index;
  const uint64_t size =
      ii::get_size_blocking(files.index_dir) + ii::get_size_blocking(files.id_tracker) +
      ii::get_size_blocking(files.alive_bitset) + ii::get_size_blocking(files.deleted_terms);
  const si::FragmentedTextSegment uploaded =
      d.run(search::disk_index::upload_text_segment(d.rt, d.store, files, added, size));
  const double peer = seconds_since(started);
  if (uploaded.num_indexed_documents != n) fail("the peer's segment holds other documents");
  std::fprintf(stderr, "text peer: %.2f s\n", peer);
  report("text backfill", double(n) / ours, double(n) / peer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: search_flush_compare corpus [vector documents] [text documents]");
  const size_t vectors = argc > 2 ? size_t(std::atol(argv[2])) : 100'000;
  const size_t texts = argc > 3 ? size_t(std::atol(argv[3])) : 100'000;
  auto executor = runtime::init_executor();
  int code = 0;
  {
    const fs::path root =
        fs::temp_directory_path() / ("quorva-search-flush-" + std::to_string(::getpid()));
    auto rt = runtime::ProdRuntime::make(executor);
    try {
      bench_vector(rt, root, vectors);
      bench_text(rt, root, argv[1], texts);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "search_flush_compare: %s\n", e.what());
      code = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  executor->shutdown();
  return code;
}
