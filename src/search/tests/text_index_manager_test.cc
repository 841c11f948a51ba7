// The text index manager: index state transitions with their errors, writes laid over the memory
// indexes, snapshot lookups and queries.
#include "search/text_index_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "search/metrics.h"
#include "search/tests/test_util.h"

namespace quorva::search {
namespace {
namespace text_index_manager_test {

using namespace testing;  // NOLINT
using common::bootstrap_model::IndexConfig;
using common::types::WriteTimestamp;
using indexing::testing::Tables;
namespace si = common::search_index;

WriteTimestamp at(uint64_t ts) {
  return WriteTimestamp::committed(sync_types::Timestamp::from_u64(ts));
}

si::TextIndexSnapshot snapshot(uint64_t ts) {
  return {si::TextIndexSnapshotData::multi_segment({}), sync_types::Timestamp::from_u64(ts),
          si::TextSnapshotVersion::V2UseStringIds};
}

IndexConfig config(si::TextIndexState state) {
  return {IndexConfig::Text{spec("body", {"channel"}), std::move(state)}};
}
si::TextIndexState backfilling(std::optional<uint64_t> cursor_ts = std::nullopt) {
  si::TextBackfillState b{{}, std::nullopt, false};
  if (cursor_ts)
    b.cursor = si::SearchBackfillCursor{sync_types::Timestamp::from_u64(*cursor_ts), {}};
  return {si::TextIndexState::Backfilling{b}};
}
si::TextIndexState backfilled(uint64_t ts, bool staged = false) {
  return {si::TextIndexState::Backfilled{snapshot(ts), staged}};
}
si::TextIndexState enabled(uint64_t ts) {
  return {si::TextIndexState::SnapshottedAt{snapshot(ts)}};
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.what();
  }
  return "no error";
}

class TextIndexManagerTest : public ::testing::Test {
 protected:
  Tables t;
  common::document::ResolvedDocument index_doc(si::TextIndexState state) {
    return indexing::testing::index_doc(t, 8, t.users, "search", config(std::move(state)));
  }
  IndexId id() { return IndexId(index_doc(backfilling()).id().developer_id.internal_id()); }
  indexing::IndexRegistry registry() {
    auto docs = indexing::testing::standard_index_docs(t);
    docs.push_back(index_doc(backfilling()));
    return indexing::testing::bootstrap_from(t, docs);
  }
  common::document::ResolvedDocument user(uint32_t n, const std::string& body) {
    return indexing::testing::user_doc(
        t, t.users, n, obj({{"body", str(body)}, {"channel", QuorvaValue::int64(1)}}));
  }
  // Moves the index from `from` to `to` at `ts`.
  void change(TextIndexManager& m, si::TextIndexState from, si::TextIndexState to, uint64_t ts) {
    const auto a = index_doc(std::move(from));
    const auto b = index_doc(std::move(to));
    m.update(reg, &a, &b, at(ts));
  }
  SearchCandidates run(const TextIndexManager& m, const std::string& text) {
    auto rt = runtime::TestRuntime::make();
    const auto s = LumivarSearchIndexSchema::make(spec("body", {"channel"}));
    CompiledQuery q = compile(s, internal_search({search_expr("body", text)}), false);
    return rt->block_on(m.run_compiled_query(id(), indexing::testing::printable("users", "search"),
                                             std::move(q), nullptr, nullptr, {}));
  }
  indexing::IndexRegistry reg = registry();
};

TEST_F(TextIndexManagerTest, BootstrappingIgnoresWritesAndRefusesQueries) {
  TextIndexManager m = TextIndexManager::bootstrapping();
  const auto d = user(1, "cat");
  EXPECT_EQ(m.update(reg, nullptr, &d, at(5)), 0u);
  EXPECT_TRUE(m.flushable_in_memory_index_sizes().empty());
  for (const auto& f : std::vector<std::function<void()>>{
           [&] { m.backfilled_and_enabled_index_sizes(); }, [&] { m.num_transactions(id()); },
           [&] { m.get_snapshot_info(id(), indexing::testing::printable("users", "search")); }}) {
    try {
      f();
      ADD_FAILURE();
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::short_msg(e), "SearchIndexesUnavailable");
    }
  }
  EXPECT_TRUE(run(m, "...").empty());  // an empty query never reaches the index
}

TEST_F(TextIndexManagerTest, LifecycleFromBackfillToNewerSnapshots) {
  TextIndexManager m = TextIndexManager::ready({});
  const auto created = index_doc(backfilling());
  m.update(reg, nullptr, &created, at(10));
  ASSERT_NE(m.get(id()), nullptr);
  EXPECT_FALSE(m.num_transactions(id()).has_value());

  const auto d1 = user(1, "cat one");
  const auto d2 = user(2, "cat two");
  const auto d3 = user(3, "cat three");
  const QuorvaValue one = QuorvaValue::int64(1);
  EXPECT_EQ(m.update(reg, nullptr, &d1, at(11)),
            7u + common::query::search_value_to_bytes(&one).size());  // text and filter value
  m.update(reg, nullptr, &d2, at(12));
  m.update(reg, nullptr, &d3, at(14));
  // A backfill step truncates the memory index after its cursor.
  change(m, backfilling(), backfilling(11), 15);
  EXPECT_EQ(m.get(id())->memory_index().documents().size(), 2u);

  EXPECT_THAT(error_of([&] { run(m, "cat"); }), ::testing::HasSubstr("is currently backfilling"));
  change(m, backfilling(11), backfilled(12), 16);
  ASSERT_TRUE(std::holds_alternative<TextIndex::Backfilled>(m.get(id())->v));
  EXPECT_EQ(m.get(id())->memory_index().documents().size(), 1u);  // only d3, written at 14
  EXPECT_EQ(m.num_transactions(id()), 1u);                        // the write at 14
  EXPECT_EQ(m.flushable_in_memory_index_sizes().size(), 1u);

  change(m, backfilled(12), backfilled(12), 17);  // the same snapshot: nothing
  ASSERT_TRUE(std::holds_alternative<TextIndex::Backfilled>(m.get(id())->v));
  const uint64_t backfilled_before = SEARCH_UPDATE_INDEX_BACKFILLED_TOTAL->value().get();
  change(m, backfilled(12), enabled(12), 18);
  ASSERT_TRUE(std::holds_alternative<TextIndex::SnapshottedAt>(m.get(id())->v));
  EXPECT_EQ(SEARCH_UPDATE_INDEX_BACKFILLED_TOTAL->value().get(), backfilled_before + 1);

  const auto found = run(m, "cat");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first.id, d3.id().developer_id.internal_id());

  // A copy keeps its state while the original moves on.
  const TextIndexManager copy = m;
  const uint64_t advanced_before = SEARCH_UPDATE_INDEX_ADVANCED_TOTAL->value().get();
  change(m, enabled(12), enabled(14), 19);
  EXPECT_EQ(SEARCH_UPDATE_INDEX_ADVANCED_TOTAL->value().get(), advanced_before + 1);
  EXPECT_TRUE(run(m, "cat").empty());
  EXPECT_EQ(run(copy, "cat").size(), 1u);

  // Deleting the metadata drops the entry.
  const auto last = index_doc(enabled(14));
  m.update(reg, &last, nullptr, at(20));
  EXPECT_EQ(m.get(id()), nullptr);
  EXPECT_THAT(error_of([&] { run(m, "cat"); }), ::testing::HasSubstr("not available"));
}

TEST_F(TextIndexManagerTest, TransitionErrors) {
  TextIndexManager m = TextIndexManager::ready({});
  const auto created = index_doc(backfilling());
  m.update(reg, nullptr, &created, at(10));
  change(m, backfilling(), backfilled(10), 11);
  change(m, backfilled(10), enabled(10), 12);
  struct Case {
    si::TextIndexState from, to;
    std::string error;
  };
  const std::vector<Case> cases = {
      {enabled(10), backfilling(), "Invalid index type transition: "},
      {backfilled(10), backfilling(), "Invalid index type transition: "},
      {backfilling(), enabled(10), "Invalid index type transition: "},
      {enabled(10), backfilled(11, true), "Snapshot mismatch when disabling text index"},
      {enabled(10), backfilled(10, false), "Disabled text index must be staged"},
      {backfilled(12), enabled(11), "Condition failed: `old_snapshot.ts <= disk_index_ts`"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(error_of([&] { change(m, c.from, c.to, 13); }), ::testing::HasSubstr(c.error))
        << c.error;
  }
  change(m, enabled(10), backfilled(10, true), 14);  // disabling keeps the entry
  EXPECT_TRUE(std::holds_alternative<TextIndex::SnapshottedAt>(m.get(id())->v));

  TextIndexManager fresh = TextIndexManager::ready({});
  const auto already = index_doc(enabled(3));
  EXPECT_THAT(error_of([&] { fresh.update(reg, nullptr, &already, at(10)); }),
              ::testing::HasSubstr("Inserted new search index that wasn't backfilling: "));
  EXPECT_THAT(error_of([&] { change(fresh, backfilling(), backfilled(10), 11); }),
              ::testing::HasSubstr("Missing index for "));
}

}  // namespace text_index_manager_test
}  // namespace
}  // namespace quorva::search
