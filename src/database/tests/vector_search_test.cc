// Vector search over a real database on SQLite and on Postgres, at size: a table of 10,000
// documents whose index gets disk segments (one plain, one HNSW) committed as its snapshot, then
// random writes after it (inserts, replaces that keep, change, remove or spoil the vector,
// filter-value changes, deletes), searched as an action's search is (query object read and
// resolved at the latest snapshot, the index looked up, the snapshot's vector index manager asked,
// its segments restored from their archives and loaded) against an exact search over the
// documents as they are. The same after a second snapshot whose flush of the later writes marks
// their stale points deleted in the older segments and truncates the memory index.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/query/mod.h"
#include "database/tests/store_process_test_util.h"
#include "errors/error_chain.h"
#include "runtime/prod.h"
#include "search/disk_index/upload.h"
#include "search/searcher/in_process.h"
#include "storage/local.h"
#include "vector/brenix_segments.h"
#include "vector/query.h"
#include "vector/tests/local_vector_searcher.h"
#include "vector/tests/segment_test_util.h"

namespace quorva::database::testing {
namespace {
namespace vector_search_test {

namespace cbm = common::bootstrap_model;
namespace si = common::search_index;
using sync_types::Timestamp;
using value::QuorvaValue;
using vector::VectorSearchQueryResult;

constexpr uint32_t kDims = 64;
constexpr int kDocs = 10'000;
constexpr int kTags = 8;
constexpr int kGroups = 5;
const value::TableNamespace kGlobal = value::TableNamespace::global();

// What a document of `items` holds, as the test wrote it.
struct Item {
  enum class VectorKind { Valid, Absent, Short, Text };
  VectorKind kind = VectorKind::Valid;
  std::vector<float> vector;
  double tag = 0;
  std::optional<std::string> group;  // absent: the field is left out
  Timestamp ts = Timestamp::min();

  value::QuorvaObject object() const {
    value::FieldMap m;
    const auto array = [](const std::vector<float>& v) {
      std::vector<QuorvaValue> e;
      for (float x : v) e.push_back(QuorvaValue::float64(x));
      return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
    };
    switch (kind) {
      case VectorKind::Valid:
        m.insert_or_assign(value::FieldName::from_str("embedding"), array(vector));
        break;
      case VectorKind::Short:
        m.insert_or_assign(value::FieldName::from_str("embedding"),
                           array(std::vector<float>(vector.begin(), vector.begin() + 3)));
        break;
      case VectorKind::Text:
        m.insert_or_assign(value::FieldName::from_str("embedding"), QuorvaValue::string("x"));
        break;
      case VectorKind::Absent:
        break;
    }
    m.insert_or_assign(value::FieldName::from_str("tag"), QuorvaValue::float64(tag));
    if (group) m.insert_or_assign(value::FieldName::from_str("group"), QuorvaValue::string(*group));
    return value::QuorvaObject::try_from(std::move(m));
  }
};

// One query: its JSON text and the filter as field -> the values any of which matches (a value
// of none matching a document without the field).
struct Query {
  std::string json;
  std::map<std::string, std::set<std::optional<std::string>>> filter;
  uint32_t limit = 10;
};

class VectorSearchAtSize : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    layer_ = open_database(new_store(GetParam(), dir_));
    run(create_table(db(), "items"));
  }
  void TearDown() override { layer_.close(); }

  Database& db() { return *layer_.db; }
  template <typename T>
  T run(runtime::Future<T> f) {
    return layer_.run(std::move(f));
  }

  // Commits `write` in one system transaction; returns the commit timestamp.
  template <typename F>
  Timestamp write(F&& f) {
    Transaction tx = run(db().begin_system());
    f(tx);
    return run(db().commit_with_write_source(std::move(tx), "test"));
  }

  Timestamp set_index_state(const value::ResolvedDocumentId& index_doc,
                            si::VectorIndexState state) {
    return write([&](Transaction& tx) {
      cbm::IndexConfig config{cbm::IndexConfig::Vector{spec(), std::move(state)}};
      std::map<value::FieldName, common::types::MaybeValue> fields;
      fields.emplace(value::FieldName::from_str("config"),
                     common::types::MaybeValue(config.to_value()));
      (void)run(bootstrap_model::SystemMetadataModel(tx, kGlobal)
                    .patch(index_doc, PatchValue::from_map(std::move(fields))));
    });
  }

  static si::VectorIndexSpec spec() {
    return si::VectorIndexSpec{
        si::VectorDimensions::try_from(kDims),
        value::FieldPath::from_str("embedding"),
        {value::FieldPath::from_str("tag"), value::FieldPath::from_str("group")}};
  }

  // As the database's vector search runs one attempt: the latest snapshot, the namespace of the
  // search's component, the enabled index, the resolved search, the manager's search.
  std::vector<VectorSearchQueryResult> search(vector::VectorSearch s,
                                              vector::VectorSearcher& searcher) {
    const Snapshot snap = db().latest_snapshot();
    const value::TableNamespace ns =
        s.component_id.is_root() ? kGlobal : value::TableNamespace::by_component(s.component_id);
    const value::NamespacedTableMapping mapping = snap.table_mapping().namespace_view(ns);
    if (!mapping.name_exists(s.index_name.table())) return {};
    const value::TabletId tablet = mapping.id(s.index_name.table()).tablet_id;
    const indexing::Index index = snap.index_registry.require_enabled(
        s.index_name.map_table([&](const value::TableName&) { return tablet; }), s.index_name);
    return vector::testing::run_now(snap.vector_indexes.vector_search(index, std::move(s).resolve(mapping), searcher));
  }

  // Every document of `items` with the timestamp of the revision read.
  std::vector<std::pair<common::document::ResolvedDocument, Timestamp>> read_all() {
    Transaction tx = run(db().begin_system());
    query::ResolvedQuery rq = query::ResolvedQuery::new_bounded(
        tx, kGlobal,
        common::query::Query::full_table_scan(value::TableName::from_str("items"),
                                              common::query::Order::Asc),
        query::QueryPaging::unpaged(), std::nullopt,
        bootstrap_model::TableFilter::ExcludePrivateSystemTables);
    std::vector<std::pair<common::document::ResolvedDocument, Timestamp>> out;
    while (auto next = run(rq.next_with_ts(tx, std::nullopt))) {
      out.emplace_back(std::move(next->first), *next->second.committed_ts());
    }
    return out;
  }

  TempDir dir_;
  OpenDatabase layer_;
};

// The exact answer over the items as they are: cosine similarity in double precision, filter
// conditions joined by "or", best first (score, then id, then ts).
std::vector<VectorSearchQueryResult> exact_answer(
    const std::map<value::ResolvedDocumentId, Item>& items, const std::vector<float>& q,
    const Query& query) {
  double qn = 0;
  for (float x : q) qn += double(x) * x;
  qn = std::sqrt(qn);
  std::vector<VectorSearchQueryResult> out;
  for (const auto& [id, item] : items) {
    if (item.kind != Item::VectorKind::Valid) continue;
    bool pass = query.filter.empty();
    for (const auto& [field, values] : query.filter) {
      const std::optional<std::string> have =
          field == "tag" ? std::optional<std::string>(fmt::format("{}", item.tag)) : item.group;
      pass = pass || values.count(have) > 0;
    }
    if (!pass) continue;
    double dot = 0, vn = 0;
    for (uint32_t i = 0; i < kDims; ++i) {
      dot += double(q[i]) * item.vector[i];
      vn += double(item.vector[i]) * item.vector[i];
    }
    out.push_back({float(dot / (qn * std::sqrt(vn))), id.developer_id.internal_id(), item.ts});
  }
  vector::sort_descending(out);
  return out;
}

// `got` must be a valid answer: best first, as long as the limit allows, and each hit the document
// revision the exact answer holds at that rank, up to scores within 1e-5 (near ties may swap).
void expect_exact(const std::vector<VectorSearchQueryResult>& got,
                  const std::vector<VectorSearchQueryResult>& all, uint32_t limit,
                  const std::string& what) {
  ASSERT_EQ(got.size(), std::min<size_t>(limit, all.size())) << what;
  std::map<value::InternalId, const VectorSearchQueryResult*> by_id;
  for (const auto& r : all) by_id[r.id] = &r;
  std::set<value::InternalId> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(got[i - 1], got[i]) << what << " at " << i;
    }
    EXPECT_TRUE(seen.insert(got[i].id).second) << what << " repeats a hit at " << i;
    auto it = by_id.find(got[i].id);
    ASSERT_NE(it, by_id.end()) << what << ": hit " << i << " is no current match";
    EXPECT_EQ(got[i].ts, it->second->ts) << what << " at " << i;
    EXPECT_NEAR(got[i].score, it->second->score, 1e-5) << what << " at " << i;
    EXPECT_NEAR(got[i].score, all[i].score, 1e-5) << what << " ranks a hit at " << i;
  }
}

TEST_P(VectorSearchAtSize, MatchesExactSearchAcrossSnapshots) {
  std::mt19937 rng(GetParam() == Driver::Sqlite ? 21 : 22);
  std::normal_distribution<float> normal;
  const auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const auto random_group = [&]() -> std::optional<std::string> {
    const int g = int(rng() % (kGroups + 1));
    if (g == kGroups) return std::nullopt;
    return "g" + std::to_string(g);
  };

  // The table's vector index, created backfilling; the start-up rebuild makes the manager ready.
  const common::types::IndexName index_name =
      common::types::IndexName::create(value::TableName::from_str("items"), "by_embedding");
  std::optional<value::ResolvedDocumentId> index_doc_slot;
  write([&](Transaction& tx) {
    index_doc_slot = run(bootstrap_model::IndexModel(tx).add_application_index(
        kGlobal,
        cbm::DeveloperIndexMetadata{
            index_name, cbm::IndexConfig{cbm::IndexConfig::Vector{
                            spec(), si::VectorIndexState{si::VectorIndexState::Backfilling{}}}}}));
  });
  const value::ResolvedDocumentId index_doc = *index_doc_slot;
  db().start_search_and_vector_bootstrap();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (db().latest_snapshot().vector_indexes.is_bootstrapping()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the vector bootstrap did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::map<value::ResolvedDocumentId, Item> items;
  for (int batch = 0; batch < kDocs / 500; ++batch) {
    std::vector<std::pair<value::ResolvedDocumentId, Item>> added;
    const Timestamp ts = write([&](Transaction& tx) {
      for (int i = 0; i < 500; ++i) {
        Item item{Item::VectorKind::Valid, random_vector(), double(rng() % kTags), random_group()};
        added.emplace_back(run(insert_doc(tx, "items", item.object())), std::move(item));
      }
    });
    for (auto& [id, item] : added) {
      item.ts = ts;
      items.insert_or_assign(id, std::move(item));
    }
  }

  const auto parse = [](const std::string& json) {
    return vector::VectorSearch::try_from(json::parse(json));
  };
  const auto vector_json = [](const std::vector<float>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fmt::format("{}", v[i]);
    return out + "]";
  };
  const auto query_json = [&](const std::vector<float>& v, const std::string& expressions,
                              uint32_t limit) {
    return fmt::format(R"({{"indexName":"items.by_embedding","vector":{},"limit":{}{}}})",
                       vector_json(v), limit,
                       expressions.empty() ? "" : R"(,"expressions":)" + expressions);
  };

  vector::testing::LocalVectorSearcher searcher;
  // A backfilling index is refused by the registry and by the manager; so is a database index.
  {
    const std::string q = query_json(random_vector(), "", 10);
    const std::string want =
        "Index items.by_embedding is currently backfilling and not available to query yet.";
    try {
      (void)search(parse(q), searcher);
      ADD_FAILURE() << "a backfilling index answered";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::is_bad_request(e));
      EXPECT_EQ(errors::msg(e), want);
    }
    const Snapshot snap = db().latest_snapshot();
    const value::NamespacedTableMapping mapping = snap.table_mapping().namespace_view(kGlobal);
    const value::TabletId tablet = mapping.id(value::TableName::from_str("items")).tablet_id;
    const auto pending = snap.index_registry.get_pending(
        common::types::TabletIndexName::create(tablet, "by_embedding"));
    ASSERT_NE(pending, nullptr);
    const auto manager_message = [&](const indexing::Index& index) -> std::string {
      try {
        (void)vector::testing::run_now(snap.vector_indexes.vector_search(index, parse(q).resolve(mapping), searcher));
      } catch (const errors::Error& e) {
        return std::string(errors::short_msg(e)) + ": " + std::string(errors::msg(e));
      }
      return "ok";
    };
    EXPECT_EQ(manager_message(*pending), "IndexBackfillingError: " + want);
    const auto by_creation_time =
        snap.index_registry.get_enabled(common::types::TabletIndexName::by_creation_time(tablet));
    ASSERT_NE(by_creation_time, nullptr);
    EXPECT_EQ(manager_message(*by_creation_time),
              "IndexNotAVectorIndexError: Index items.by_embedding is not a vector index");
  }

  // The disk snapshot: every document as the table holds it, half in a plain segment and half in
  // an HNSW one, committed backfilled, then enabled.
  const vector::BrenixSchema schema = vector::BrenixSchema::make(spec());
  const std::filesystem::path segments_dir = std::filesystem::path(dir_.path()) / "segments";
  const auto rows = read_all();
  ASSERT_EQ(rows.size(), size_t(kDocs));
  vector::testing::LoadedPreviousSegments previous;
  std::vector<std::pair<std::string, vector::VectorDiskSegmentValues>> built_values;
  const auto flush = [&](const std::string& id,
                         const std::vector<common::persistence::DocumentLogEntry>& entries,
                         uint64_t full_scan_threshold_kb) {
    const auto built = vector::build_disk_index(schema, segments_dir / id, entries, previous,
                                                full_scan_threshold_kb);
    if (!built) throw errors::Error("no segment built for " + id);
    built_values.emplace_back(id, *built);
    searcher.segments[id] = vector::testing::restore_and_load(*built);
    return vector::testing::segment_record(id, built->num_vectors, built->num_deleted);
  };
  std::vector<si::FragmentedVectorSegment> segment_list;
  {
    std::vector<common::persistence::DocumentLogEntry> plain, hnsw;
    for (size_t i = 0; i < rows.size(); ++i) {
      (i % 2 ? plain : hnsw)
          .push_back(vector::testing::log_entry(rows[i].first, rows[i].second.nanos()));
    }
    segment_list.push_back(flush("s1-plain", plain, UINT64_MAX));
    segment_list.push_back(flush("s1-hnsw", hnsw, 0));
    ASSERT_EQ(searcher.segments["s1-plain"]->segment_type(), segment::SegmentType::kPlain);
    ASSERT_EQ(searcher.segments["s1-hnsw"]->segment_type(), segment::SegmentType::kIndexed);
  }
  Timestamp snapshot_ts = Timestamp::min();
  for (const auto& [id, item] : items) snapshot_ts = std::max(snapshot_ts, item.ts);
  const si::VectorIndexSnapshot s1{si::VectorIndexSnapshotData::multi_segment(segment_list),
                                   snapshot_ts};
  set_index_state(index_doc, {si::VectorIndexState::Backfilled{s1, false}});
  set_index_state(index_doc, {si::VectorIndexState::SnapshottedAt{s1}});

  // Random writes; the deleted ids with their timestamps are kept for the next flush.
  std::map<value::ResolvedDocumentId, Timestamp> deleted;
  const auto random_writes = [&](int count) {
    for (int done = 0; done < count;) {
      std::vector<std::pair<value::ResolvedDocumentId, std::optional<Item>>> changes;
      const Timestamp ts = write([&](Transaction& tx) {
        for (int i = 0; i < 10; ++i, ++done) {
          const int op = int(rng() % 8);
          if (op == 0 || items.empty()) {
            Item item{Item::VectorKind::Valid, random_vector(), double(rng() % kTags),
                      random_group()};
            const auto id = run(insert_doc(tx, "items", item.object()));
            changes.emplace_back(id, item);
            items.insert_or_assign(id, std::move(item));
            continue;
          }
          auto it = std::next(items.begin(), long(rng() % items.size()));
          Item next = it->second;
          switch (op) {
            case 1:  // vector kept, tag changed
              next.tag = double((int(next.tag) + 1) % kTags);
              break;
            case 2:  // vector changed (or given back to a document without one)
              next.kind = Item::VectorKind::Valid;
              next.vector = random_vector();
              break;
            case 3:  // vector removed
              next.kind = Item::VectorKind::Absent;
              if (next.vector.empty()) next.vector = random_vector();
              break;
            case 4:  // vector made unusable
              next.kind = rng() % 2 ? Item::VectorKind::Short : Item::VectorKind::Text;
              if (next.vector.empty()) next.vector = random_vector();
              break;
            case 5:  // group changed or removed
            case 6: {
              auto g = random_group();
              next.group =
                  g == next.group ? (g ? std::nullopt : std::optional<std::string>("g0")) : g;
              break;
            }
            default: {  // deleted
              (void)run(tx.delete_inner(it->first));
              changes.emplace_back(it->first, std::nullopt);
              items.erase(it);
              continue;
            }
          }
          if (next.object() == it->second.object()) continue;  // would write nothing
          (void)run(tx.replace_inner(it->first, next.object()));
          changes.emplace_back(it->first, next);
          it->second = std::move(next);
        }
      });
      for (const auto& [id, item] : changes) {
        if (auto it = items.find(id); it != items.end()) {
          it->second.ts = ts;
        } else {
          deleted.insert_or_assign(id, ts);
        }
      }
    }
  };

  const std::vector<
      std::pair<std::string, std::map<std::string, std::set<std::optional<std::string>>>>>
      filters = {
          {"", {}},
          {R"({"$eq":[{"$field":"tag"},{"$literal":3}]})", {{"tag", {"3"}}}},
          {R"({"$or":[{"$eq":[{"$field":"group"},{"$literal":"g1"}]},)"
           R"({"$eq":[{"$field":"group"},{"$literal":"g3"}]}]})",
           {{"group", {"g1", "g3"}}}},
          {R"({"$or":[{"$eq":[{"$field":"tag"},{"$literal":5}]},)"
           R"({"$eq":[{"$field":"group"},{"$literal":"g0"}]}]})",
           {{"tag", {"5"}}, {"group", {"g0"}}}},
          {R"({"$eq":[{"$field":"group"},{"$literal":{"$undefined":null}}]})",
           {{"group", {std::nullopt}}}},
      };
  const auto check_queries = [&](const std::string& stage) {
    size_t found = 0, wanted = 0;
    for (int n = 0; n < 500; ++n) {
      const auto& [expressions, filter] = filters[n % filters.size()];
      const uint32_t limit = n % 25 == 0 ? 50 : 10;
      const std::vector<float> v = random_vector();
      const Query query{query_json(v, expressions, limit), filter, limit};
      const auto all = exact_answer(items, v, query);
      searcher.exact = true;
      expect_exact(search(parse(query.json), searcher), all, limit,
                   stage + " query " + std::to_string(n));
      if (limit != 10) continue;
      std::set<value::InternalId> want;
      for (size_t i = 0; i < std::min<size_t>(10, all.size()); ++i) want.insert(all[i].id);
      searcher.exact = false;
      for (const auto& r : search(parse(query.json), searcher)) found += want.count(r.id);
      wanted += want.size();
    }
    EXPECT_GE(double(found) / double(wanted), 0.95) << stage << ": graph recall@10";
  };

  // The first snapshot's segments, stored in a search storage and searched through the server's
  // in-process searcher, answer as the local searcher's graph search over the same segments.
  {
    auto executor = runtime::init_executor();
    {
      auto prod = runtime::ProdRuntime::make(executor);
      auto store = storage::LocalDirStorage::for_use_case(prod, dir_.path() + "/search-store",
                                                          storage::StorageUseCase::SearchIndexes);
      auto in_process = search::searcher::InProcessSearcher::make(prod);
      std::vector<si::FragmentedVectorSegmentPaths> stored, local;
      for (const auto& [id, values] : built_values) {
        stored.push_back(prod->block_on(
                                 "upload", search::disk_index::upload_vector_segment(prod, store, values))
                             .to_paths_proto());
        local.push_back(vector::testing::segment_record(id).to_paths_proto());
      }
      searcher.exact = false;
      for (int n = 0; n < 20; ++n) {
        const vector::CompiledVectorSearch q{random_vector(), {}, n % 2 ? 10u : 3u};
        const auto want = vector::testing::run_now(
            searcher.execute_multi_segment_vector_query(nullptr, local, schema, q, n % 3, {}));
        const auto got = prod->block_on(
            "search", in_process->execute_multi_segment_vector_query(store, stored, schema, q, n % 3, {}));
        EXPECT_EQ(got, want) << "query " << n;
        EXPECT_EQ(got.size(), q.limit + n % 3) << "query " << n;
      }
    }
    executor->shutdown();
  }

  random_writes(600);
  check_queries("first snapshot");

  // The second snapshot: a segment of the documents written since the first, their stale points
  // deleted from the older segments; committing it truncates the memory index.
  {
    std::vector<common::persistence::DocumentLogEntry> later;
    std::set<value::ResolvedDocumentId> present;
    for (const auto& [doc, ts] : read_all()) {
      if (ts <= snapshot_ts) continue;
      present.insert(doc.id());
      later.push_back(vector::testing::log_entry(doc, ts.nanos()));
    }
    for (const auto& [id, ts] : deleted) {
      if (ts > snapshot_ts && present.count(id) == 0) {
        later.push_back({ts, id.internal_document_id(), std::nullopt, std::nullopt});
      }
    }
    previous.segments = {searcher.segments.at("s1-plain").get(),
                         searcher.segments.at("s1-hnsw").get()};
    segment_list.push_back(flush("s2", later, 0));
    for (const auto& [id, item] : items) snapshot_ts = std::max(snapshot_ts, item.ts);
  }
  set_index_state(index_doc,
                  {si::VectorIndexState::SnapshottedAt{si::VectorIndexSnapshot{
                      si::VectorIndexSnapshotData::multi_segment(segment_list), snapshot_ts}}});
  {
    const Snapshot snap = db().latest_snapshot();
    const value::TabletId tablet = snap.table_mapping()
                                       .namespace_view(kGlobal)
                                       .id(value::TableName::from_str("items"))
                                       .tablet_id;
    const indexing::Index* index = snap.index_registry.get_enabled(
        common::types::TabletIndexName::create(tablet, "by_embedding"));
    ASSERT_NE(index, nullptr);
    const auto* entry = snap.vector_indexes.require_ready_index(index->id());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->memory_index->num_documents(), 0u);
    EXPECT_EQ(entry->memory_index->num_transactions(), 0u);
  }
  check_queries("second snapshot, memory index truncated");
  random_writes(300);
  check_queries("second snapshot with later writes");
}

INSTANTIATE_TEST_SUITE_P(Drivers, VectorSearchAtSize,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         [](const auto& info) { return driver_name(info.param); });

}  // namespace vector_search_test
}  // namespace
}  // namespace quorva::database::testing
