// The six search index workers as the server runs them, on SQLite and on Postgres, with the real
// engines, the in-process searcher and a local directory store: a table with a 64-dimensional
// vector index and a text index, backfilled in several pieces (the soft limits are lowered by this
// test's ctest entries) while eight writers insert, replace and delete; then enabled, with live
// flushes and compactions while the writers go on. Every text search must equal a brute-force
// answer over the documents the writers committed, and every vector search too (scores to 1e-5,
// recall@10 at least 0.95). And a backfill worker killed mid-backfill (a child process) resumes
// after its cursor.
//
// The table holds 20,000 documents to start with (a size at which a run under the sanitizers on a
// loaded machine stays within two minutes); the writers are paced so that the backfills keep
// up with them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "database/bootstrap_model/index.h"
#include "errors/error_chain.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/store_process_test_util.h"
#include "database/tests/text_search_test_util.h"
#include "search/searcher/in_process.h"
#include "search_index_workers/flusher.h"
#include "search_index_workers/index_meta.h"
#include "search_index_workers/search_index_kind.h"
#include "search_index_workers/search_index_workers.h"
#include "search_index_workers/tests/search_workers_fixture.h"
#include "storage/local.h"
#include "vector/query.h"

namespace quorva::search_index_workers {
namespace {
namespace brute_force_test {

namespace cbm = common::bootstrap_model;
namespace bm = database::bootstrap_model;
namespace si = common::search_index;
using database::testing::Driver;
using testing::cosine;
using value::QuorvaValue;

constexpr int kDims = 64;
constexpr int kInitialDocs = 20000;
constexpr int kWriters = 8;
constexpr int kWords = 400;
const std::string kTable = "messages";

struct Doc {
  std::string body;
  std::vector<float> vec;
};

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(kDims);
  for (float& x : v) x = d(rng);
  return v;
}

// Two of `kWords` words and the document's own token.
Doc random_doc(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> w(0, kWords - 1);
  return Doc{fmt::format("w{} w{} u{}", w(rng), w(rng), n), random_vector(rng)};
}

value::QuorvaObject to_object(const Doc& d) {
  std::vector<QuorvaValue> e;
  for (float x : d.vec) e.push_back(QuorvaValue::float64(x));
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("body"), QuorvaValue::string(d.body));
  m.insert_or_assign(value::FieldName::from_str("embedding"),
                     QuorvaValue(value::QuorvaArray::try_from(std::move(e))));
  return value::QuorvaObject::try_from(std::move(m));
}

std::set<std::string> tokens_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string t; in >> t;) out.insert(t);
  return out;
}

class BruteForceTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    location_ = database::testing::new_store(GetParam(), dir_);
    open();
    run(db().finish_table_summary_bootstrap());
    run(database::testing::create_table(db(), kTable));
  }
  // Loads the database on the store, with a new searcher and the store of search files.
  void open() { open_store(location_, dir_.path() + "/storage"); }
  void open_store(const database::testing::StoreLocation& location, const std::string& files) {
    searcher_ = search::searcher::InProcessSearcher::make(database::testing::prod_runtime());
    database::DatabaseOptions options;
    options.searcher = searcher_;
    options.vector_searcher = searcher_;
    od_.emplace(database::testing::open_database(location, std::move(options)));
    storage_ = storage::LocalDirStorage::for_use_case(od_->rt, files,
                                                      storage::StorageUseCase::SearchIndexes);
    db().set_search_storage(storage_);
    db().start_search_and_vector_bootstrap();
    ASSERT_TRUE(run(database::testing::eventually(
        *od_->rt,
        [&] {
          const database::Snapshot s = db().latest_snapshot();
          return !s.text_indexes.is_bootstrapping() && !s.vector_indexes.is_bootstrapping();
        },
        std::chrono::seconds(60))));
  }
  // Backfill flushers of both kinds: text pieces of about `piece_bytes`, vector pieces of 32 times
  // that (a vector counts 256 bytes, a body about 13).
  struct Backfills {
    SearchFlusher<TextSearchIndex> text;
    SearchFlusher<VectorSearchIndex> vector;
  };
  Backfills backfills(uint64_t piece_bytes) {
    const BuildArgs args{od_->rt, storage_, searcher_, 50000};
    return Backfills{
        SearchFlusher<TextSearchIndex>(FlusherParams{od_->rt, db(), args, 1 << 20, piece_bytes},
                                       std::make_shared<TextMetadataWriter>(db(), args),
                                       FlusherType::Backfill),
        SearchFlusher<VectorSearchIndex>(
            FlusherParams{od_->rt, db(), args, 1 << 20, piece_bytes * 32},
            std::make_shared<VectorMetadataWriter>(db(), args), FlusherType::Backfill)};
  }

  void TearDown() override {
    if (workers_) {
      workers_->shutdown();
      run(workers_->join());
    }
    workers_.reset();
    if (od_) od_->close();
    searcher_.reset();
  }

  database::Database& db() { return *od_->db; }
  template <typename T>
  T run(runtime::Future<T> f) {
    return od_->run(std::move(f));
  }

  // Runs `f` again while it fails on a conflict with the workers' commits, as a client does.
  template <typename F>
  auto retrying_occs(F f) {
    for (int attempt = 0;; ++attempt) {
      try {
        return f();
      } catch (const errors::Error& e) {
        if (!errors::is_occ(e) || attempt >= 20) throw;
      }
    }
  }
  value::ResolvedDocumentId add_index(const std::string& name, const cbm::IndexConfig& config) {
    return retrying_occs([&] {
      database::Transaction tx = run(db().begin_system());
      cbm::DeveloperIndexMetadata index{
          common::types::IndexName::create(value::TableName::from_str(kTable), name), config};
      auto id = run(bm::IndexModel(tx).add_application_index(value::TableNamespace::global(),
                                                             std::move(index)));
      (void)run(db().commit_with_write_source(std::move(tx), "test"));
      return id;
    });
  }
  cbm::IndexConfig config(const value::ResolvedDocumentId& id) {
    database::Transaction tx = run(db().begin_system());
    return run(bm::IndexModel(tx).require_index_by_id(id))->config;
  }
  template <typename Kind>
  SearchOnDiskState<typename Kind::Segment> on_disk(const value::ResolvedDocumentId& id) {
    return Kind::extract_metadata(config(id)).on_disk_state;
  }
  template <typename Kind>
  bool backfilling(const value::ResolvedDocumentId& id) {
    using S = SearchOnDiskState<typename Kind::Segment>;
    return std::holds_alternative<typename S::Backfilling>(on_disk<Kind>(id).v);
  }
  template <typename Kind>
  uint64_t non_deleted(const value::ResolvedDocumentId& id) {
    uint64_t total = 0;
    for (const auto& seg : on_disk<Kind>(id).segments())
      total += Kind::non_deleted(segment_statistics(seg));
    return total;
  }
  value::ResolvedDocumentId add_text_index() {
    return add_index("search", cbm::IndexConfig{cbm::IndexConfig::Text{
                                   si::TextIndexSpec{value::FieldPath::from_str("body"), {}},
                                   si::TextIndexState{si::TextIndexState::Backfilling{
                                       si::TextBackfillState{{}, std::nullopt, false}}}}});
  }
  value::ResolvedDocumentId add_vector_index() {
    return add_index(
        "by_embedding",
        cbm::IndexConfig{cbm::IndexConfig::Vector{
            si::VectorIndexSpec{si::VectorDimensions::try_from(kDims),
                                value::FieldPath::from_str("embedding"), {}},
            si::VectorIndexState{si::VectorIndexState::Backfilling{
                si::VectorBackfillState{{}, std::nullopt, false}}}}});
  }
  void enable(const value::ResolvedDocumentId& id) {
    retrying_occs([&] {
      database::Transaction tx = run(db().begin_system());
      const bm::ParsedTabletIndex record = run(bm::IndexModel(tx).require_index_by_id(id));
      run(bm::IndexModel(tx).enable_index(*record));
      (void)run(db().commit_with_write_source(std::move(tx), "test"));
    });
  }

  // One writer: inserts, replaces and deletes documents of its own (every write its own
  // transaction, tried again when it conflicts with the workers' index records) until `stop_`,
  // then hands its documents over.
  void writer(int w, std::vector<std::pair<value::ResolvedDocumentId, Doc>> mine) {
    std::mt19937 rng(1000 + w);
    int next = kInitialDocs + w;
    while (!stop_) {
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      const size_t at =
          mine.empty() ? 0 : std::uniform_int_distribution<size_t>(0, mine.size() - 1)(rng);
      const Doc d = random_doc(rng, next);
      next += kWriters;
      const bool insert = op < 4 || mine.empty();
      std::optional<value::ResolvedDocumentId> inserted;
      retrying_occs([&] {
        database::Transaction tx = run(db().begin_system());
        if (insert) {
          inserted = run(database::testing::insert_doc(tx, kTable, to_object(d)));
        } else if (op < 8) {
          (void)run(tx.replace_inner(mine[at].first, to_object(d)));
        } else {
          (void)run(tx.delete_inner(mine[at].first));
        }
        (void)run(db().commit_with_write_source(std::move(tx), "test"));
      });
      if (insert) {
        mine.emplace_back(*inserted, d);
      } else if (op < 8) {
        mine[at].second = d;
      } else {
        mine[at] = std::move(mine.back());
        mine.pop_back();
      }
      ++writes_;
      // Paced, so that the backfills keep up with the writes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mu_);
    for (auto& [id, doc] : mine) live_.emplace(id.display(), std::move(doc));
  }

  // Every query against the brute-force answer over `live_`.
  void check_searches(std::mt19937& rng) {
    std::vector<std::string> text_queries = {"u17", "u9999", "u10003", "u10100", "nothing"};
    for (int i = 0; i < 12; ++i) text_queries.push_back(fmt::format("w{}", (i * 37) % kWords));
    text_queries.push_back("w5 w150");
    for (const std::string& q : text_queries) {
      std::multiset<std::string> want;
      const std::set<std::string> terms = tokens_of(q);
      for (const auto& [id, d] : live_) {
        const std::set<std::string> have = tokens_of(d.body);
        if (std::any_of(terms.begin(), terms.end(), [&](const auto& t) { return have.count(t); }))
          want.insert(d.body);
      }
      database::Transaction tx = run(db().begin_system());
      const std::vector<std::string> got_list =
          run(database::testing::search_bodies(tx, q, false, std::nullopt));
      const std::multiset<std::string> got(got_list.begin(), got_list.end());
      EXPECT_EQ(got, want) << "text query " << q;
    }

    double recall_sum = 0;
    constexpr int kQueries = 20;
    for (int i = 0; i < kQueries; ++i) {
      const std::vector<float> q = random_vector(rng);
      std::vector<std::pair<double, std::string>> brute;
      for (const auto& [id, d] : live_) brute.emplace_back(cosine(q, d.vec), id);
      std::sort(brute.rbegin(), brute.rend());
      brute.resize(10);
      std::string vec;
      for (size_t k = 0; k < q.size(); ++k) vec += (k ? "," : "") + fmt::format("{}", q[k]);
      const auto search = vector::VectorSearch::try_from(json::parse(fmt::format(
          R"({{"indexName":"{}.by_embedding","vector":[{}],"limit":10}})", kTable, vec)));
      const auto results =
          run(db().vector_search(common::identity::Identity::system(), search)).results;
      ASSERT_EQ(results.size(), 10u);
      size_t found = 0;
      for (size_t k = 0; k < results.size(); ++k) {
        const auto it = live_.find(results[k].id);
        ASSERT_NE(it, live_.end()) << "a hit that is not a live document: " << results[k].id;
        EXPECT_NEAR(results[k].score, cosine(q, it->second.vec), 1e-5);
        if (k > 0) {
          EXPECT_GE(results[k - 1].score, results[k].score);
        }
        for (const auto& [score, id] : brute) found += id == results[k].id;
      }
      // Without a graph walked the answer is exact.
      if (found == 10) {
        for (size_t k = 0; k < 10; ++k) EXPECT_NEAR(results[k].score, brute[k].first, 1e-5);
      }
      recall_sum += found / 10.0;
    }
    std::printf("vector recall@10: %.3f\n", recall_sum / kQueries);
    EXPECT_GE(recall_sum / kQueries, 0.95);
  }

  database::testing::TempDir dir_;
  database::testing::StoreLocation location_;
  std::optional<database::testing::OpenDatabase> od_;
  storage::StoragePtr storage_;
  std::shared_ptr<search::searcher::InProcessSearcher> searcher_;
  std::optional<SearchIndexWorkers> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> writes_{0};
  std::mutex mu_;
  std::map<std::string, Doc> live_;
};

TEST_P(BruteForceTest, WritersDuringBackfillThenLiveFlushesAndCompactions) {
  log::CapturedLogs logs;
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::mt19937 rng(7);
  std::vector<std::vector<std::pair<value::ResolvedDocumentId, Doc>>> owned(kWriters);
  for (int n = 0; n < kInitialDocs; n += 100) {
    database::Transaction tx = run(db().begin_system());
    for (int k = n; k < n + 100; ++k) {
      Doc d = random_doc(rng, k);
      const auto id = run(database::testing::insert_doc(tx, kTable, to_object(d)));
      owned[k % kWriters].emplace_back(id, std::move(d));
    }
    (void)run(db().commit_with_write_source(std::move(tx), "test"));
  }
  workers_.emplace(SearchIndexWorkers::create_and_start(od_->rt, db(), storage_, searcher_,
                                                        searcher_, searcher_));
  const auto text = add_text_index();
  const auto vec = add_vector_index();

  std::vector<std::thread> threads;
  // Stops and joins the writers however the test body ends.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop_, threads};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w, mine = std::move(owned[w])]() mutable {
      try {
        writer(w, std::move(mine));
      } catch (const errors::Error& e) {
        ADD_FAILURE() << "writer " << w << ": " << e.chain();
        stop_ = true;
      }
    });
  }
  // Backfilling, seen in pieces: segments committed while the state is still `Backfilling`.
  size_t text_pieces = 0, vector_pieces = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (;;) {
    const bool text_backfilling = backfilling<TextSearchIndex>(text);
    const bool vector_backfilling = backfilling<VectorSearchIndex>(vec);
    if (text_backfilling)
      text_pieces = std::max(text_pieces, on_disk<TextSearchIndex>(text).segments().size());
    if (vector_backfilling)
      vector_pieces = std::max(vector_pieces, on_disk<VectorSearchIndex>(vec).segments().size());
    if (!text_backfilling && !vector_backfilling) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the backfills did not finish: text " << text_backfilling << " (" << text_pieces
        << " pieces), vector " << vector_backfilling << " (" << vector_pieces << " pieces), "
        << writes_ << " writes";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(text_pieces, 2u);
  EXPECT_GE(vector_pieces, 2u);
  std::printf("backfilled after %.1f s\n", seconds());
  const uint64_t writes_during_backfill = writes_;
  EXPECT_GT(writes_during_backfill, 0u);
  enable(text);
  enable(vec);

  // Enabled: the writers go on until both kinds had live flushes and compactions.
  const std::vector<std::string> wanted = {
      "SearchIndexFlusher (LiveFlush) built 1 text", "SearchIndexFlusher (LiveFlush) built 1 vector",
      "SearchIndexCompactor built 1 Text", "SearchIndexCompactor built 1 Vector"};
  logs.clear();
  for (;;) {
    if (std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) { return logs.contains(w); }))
      break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop_ = true;
  for (std::thread& t : threads) t.join();
  for (const std::string& w : wanted) EXPECT_TRUE(logs.contains(w)) << w;
  EXPECT_GT(writes_, writes_during_backfill);
  std::printf("backfill pieces: text %zu, vector %zu; writes: %llu (%llu while backfilling); "
              "live documents: %zu\n",
              text_pieces, vector_pieces, static_cast<unsigned long long>(writes_.load()),
              static_cast<unsigned long long>(writes_during_backfill), live_.size());

  std::printf("writers stopped after %.1f s\n", seconds());
  check_searches(rng);
  std::printf("searches checked after %.1f s\n", seconds());
}

// The child of the kill test: backfills both indexes of the store it is given in small pieces,
// reporting after each piece, until it is killed.
constexpr const char* kKillStoreEnv = "QUORVA_SEARCH_WORKERS_STORE";
constexpr const char* kKillFilesEnv = "QUORVA_SEARCH_WORKERS_FILES";

class BackfillChild : public BruteForceTest {
 public:
  void SetUp() override {}
  void TestBody() override {
    open_store(database::testing::StoreLocation::decode(std::getenv(kKillStoreEnv)),
               std::getenv(kKillFilesEnv));
    Backfills b = backfills(2000);
    for (int piece = 0;; ++piece) {
      (void)run(b.text.step());
      (void)run(b.vector.step());
      database::testing::report("piece " + std::to_string(piece));
    }
  }
};

const bool kBackfillChildRegistered = [] {
  if (std::getenv(kKillStoreEnv) == nullptr) return false;
  ::testing::RegisterTest("BackfillChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new BackfillChild; });
  return true;
}();

// A backfill worker killed during its third piece: started again, it keeps the pieces the first
// one committed and goes on after their cursor, so that every document ends up indexed once.
TEST_P(BruteForceTest, KilledBackfillResumesAfterItsCursor) {
  constexpr int kDocs = 600;
  std::mt19937 rng(3);
  for (int n = 0; n < kDocs; n += 100) {
    database::Transaction tx = run(db().begin_system());
    for (int k = n; k < n + 100; ++k)
      (void)run(database::testing::insert_doc(tx, kTable, to_object(random_doc(rng, k))));
    (void)run(db().commit_with_write_source(std::move(tx), "test"));
  }
  const auto text = add_text_index();
  const auto vec = add_vector_index();
  od_->close();
  od_.reset();
  {
    database::testing::ChildProcess child(
        "BackfillChild.Run", {std::string(kKillStoreEnv) + "=" + location_.encode(),
                              std::string(kKillFilesEnv) + "=" + dir_.path() + "/storage"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int pieces = 0;
    while (pieces < 2) {
      std::optional<std::string> line = child.read_line(deadline);
      ASSERT_TRUE(line.has_value()) << "the child ended or hung before its second piece";
      if (line->rfind("piece ", 0) == 0) ++pieces;
    }
    child.kill();
    (void)child.wait();
  }
  open();
  using TS = SearchOnDiskState<si::FragmentedTextSegment>;
  using VS = SearchOnDiskState<si::FragmentedVectorSegment>;
  const auto text_before = on_disk<TextSearchIndex>(text);
  const auto vector_before = on_disk<VectorSearchIndex>(vec);
  ASSERT_TRUE(std::holds_alternative<TS::Backfilling>(text_before.v));
  ASSERT_TRUE(std::holds_alternative<VS::Backfilling>(vector_before.v));
  ASSERT_GE(text_before.segments().size(), 2u);
  ASSERT_GE(vector_before.segments().size(), 2u);
  ASSERT_LT(non_deleted<TextSearchIndex>(text), uint64_t(kDocs));

  Backfills b = backfills(2000);
  for (int i = 0; i < 200 && (backfilling<TextSearchIndex>(text) ||
                              backfilling<VectorSearchIndex>(vec));
       ++i) {
    (void)run(b.text.step());
    (void)run(b.vector.step());
  }
  ASSERT_FALSE(backfilling<TextSearchIndex>(text));
  ASSERT_FALSE(backfilling<VectorSearchIndex>(vec));
  // The first run's pieces are kept beside the new ones.
  const auto ids_of = [](const auto& list) {
    std::set<std::string> out;
    for (const auto& seg : list) out.insert(seg.id);
    return out;
  };
  const std::set<std::string> text_ids = ids_of(on_disk<TextSearchIndex>(text).segments());
  const std::set<std::string> vector_ids = ids_of(on_disk<VectorSearchIndex>(vec).segments());
  EXPECT_GT(text_ids.size(), text_before.segments().size());
  EXPECT_GT(vector_ids.size(), vector_before.segments().size());
  for (const std::string& id : ids_of(text_before.segments())) EXPECT_TRUE(text_ids.count(id)) << id;
  for (const std::string& id : ids_of(vector_before.segments()))
    EXPECT_TRUE(vector_ids.count(id)) << id;
  // Each document once: none read again from before the cursor, none skipped.
  EXPECT_EQ(non_deleted<TextSearchIndex>(text), uint64_t(kDocs));
  EXPECT_EQ(non_deleted<VectorSearchIndex>(vec), uint64_t(kDocs));
}

INSTANTIATE_TEST_SUITE_P(Drivers, BruteForceTest, testing::kEachStore, testing::store_name);

}  // namespace brute_force_test
}  // namespace
}  // namespace quorva::search_index_workers
