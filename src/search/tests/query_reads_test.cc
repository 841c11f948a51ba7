// Read sets of text searches against written documents and index entries, and the subscription
// tries that find the subscribers a write touches.
#include "search/query/query_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/metrics.h"
#include "search/query/compile.h"
#include "search/tests/test_util.h"
#include "text_search/quorva_en.h"

namespace quorva::search {
namespace {
namespace query_reads_test {

using namespace testing;  // NOLINT
using common::document_index_keys::SearchIndexKeyValue;
using common::query::FilterValue;

const LumivarSearchIndexSchema& schema() {
  static const LumivarSearchIndexSchema s =
      LumivarSearchIndexSchema::make(spec("body", {"channel"}));
  return s;
}

// The reads of a search for `text` (last word as a prefix when `prefix`), with `channel` equal to
// `channel` when given (null: the field must be missing).
QueryReads reads(const std::string& text, bool prefix,
                 std::optional<const QuorvaValue*> channel = std::nullopt) {
  std::vector<InternalSearchFilterExpression> f{search_expr("body", text)};
  if (channel) f.push_back(eq_expr("channel", *channel));
  return compile(schema(), internal_search(f), prefix).reads;
}

SearchIndexKeyValue kv(const std::string& body, std::optional<const QuorvaValue*> channel) {
  SearchIndexKeyValue::FilterValues filters;
  if (channel) filters.emplace(path("channel"), FilterValue::from_search_value(*channel));
  return SearchIndexKeyValue(path("body"), std::move(filters), text_search::tokenize(body));
}

common::document::PackedDocument packed(const std::string& body,
                                        std::optional<QuorvaValue> channel) {
  std::vector<std::pair<std::string_view, QuorvaValue>> f{{"body", str(body)}};
  if (channel) f.emplace_back("channel", *channel);
  return common::document::PackedDocument::pack(doc(1, obj(f)));
}

TEST(QueryReadsTest, OverlapsDocumentsAndKeyValues) {
  const QuorvaValue news = str("news");
  const QuorvaValue sport = str("sport");
  struct Case {
    std::string query;
    bool prefix;
    std::optional<const QuorvaValue*> want_channel;
    std::string body;
    std::optional<const QuorvaValue*> channel;
    bool overlaps;
  };
  const std::vector<Case> cases = {
      {"ca", true, std::nullopt, "the cat sat", &news, true},
      {"ca", true, std::nullopt, "ca", &news, true},
      {"ca", false, std::nullopt, "the cat sat", &news, false},
      {"ca", false, std::nullopt, "CA here", &news, true},
      {"dog cat", false, std::nullopt, "a cat", &news, true},
      {"dog", false, std::nullopt, "a cat", &news, false},
      {"cat", false, &news, "a cat", &news, true},
      {"cat", false, &news, "a cat", &sport, false},
      {"cat", false, &news, "a dog", &news, false},
      // A condition on an absent value matches only a document lacking the field.
      {"cat", false, nullptr, "a cat", nullptr, true},
      {"cat", false, nullptr, "a cat", &news, false},
      {"...", false, &news, "anything", &news, true},
  };
  for (const Case& c : cases) {
    const QueryReads r = reads(c.query, c.prefix, c.want_channel);
    std::optional<QuorvaValue> ch;
    if (c.channel && *c.channel != nullptr) ch = **c.channel;
    EXPECT_EQ(r.overlaps_document(packed(c.body, ch)), c.overlaps) << c.query << " / " << c.body;
    // An absent field is written as its own filter value, so the key value always has the path.
    const QuorvaValue* written = c.channel ? *c.channel : nullptr;
    EXPECT_EQ(r.overlaps_search_index_key_value(kv(c.body, written)), c.overlaps)
        << c.query << " / " << c.body;
  }

  // The empty read set overlaps everything.
  const QueryReads empty;
  EXPECT_TRUE(empty.overlaps_document(packed("x", std::nullopt)));
  EXPECT_TRUE(empty.overlaps_search_index_key_value(kv("x", std::nullopt)));
  // A number in the searched field never overlaps text reads.
  const auto number_doc = common::document::PackedDocument::pack(
      doc(2, obj({{"body", QuorvaValue::int64(3)}, {"channel", news}})));
  EXPECT_FALSE(reads("cat", true, &news).overlaps_document(number_doc));
  // A key value without filter values fails a filter read and counts it as missing.
  const uint64_t missing = SEARCH_MISSING_FILTER_VALUE_TOTAL->value().get();
  EXPECT_FALSE(reads("cat", false, &news).overlaps_search_index_key_value(kv("cat", std::nullopt)));
  EXPECT_EQ(SEARCH_MISSING_FILTER_VALUE_TOTAL->value().get(), missing + 1);
}

TEST(QueryReadsTest, MergeAddsBothReadSets) {
  QueryReads a = reads("cat", false);
  const uint64_t size_a = a.heap_size();
  QueryReads b = reads("dog cat", false);
  const uint64_t size_b = b.heap_size();
  a.merge(std::move(b));
  EXPECT_EQ(a.text_queries().size(), 3u);
  EXPECT_EQ(a.heap_size(), size_a + size_b);
  EXPECT_EQ(a.search_term_tries().at(path("body")).at(false).get("cat")->at({}), 2u);
  EXPECT_TRUE(a.overlaps_search_index_key_value(kv("dog", std::nullopt)));
}

using Notified = std::vector<SubscriberId>;
Notified notified(const TextSearchSubscriptions& subs, const common::types::TabletIndexName& index,
                  const SearchIndexKeyValue& written) {
  Notified out;
  const TextSearchSubscription* s = subs.get(index);
  if (s == nullptr) return out;
  auto notify = [&](SubscriberId id) { out.push_back(id); };
  TextSearchSubscriptions::add_filter_conditions_matches(*s, written, notify);
  TextSearchSubscriptions::add_fuzzy_matches(*s, written, notify);
  return out;
}

TEST(TextSearchSubscriptionsTest, NotifiesReadersOfWrittenTokensAndFilters) {
  const auto index = internal_search({}).index_name;
  const QuorvaValue news = str("news");
  const QuorvaValue sport = str("sport");
  TextSearchSubscriptions subs;
  const QueryReads r1 = reads("cat", false);
  const QueryReads r2 = reads("big ca", true);
  const QueryReads r3 = reads("zebra", false, &news);
  subs.insert(1, index, r1);
  subs.insert(2, index, r2);
  subs.insert(3, index, r3);
  EXPECT_EQ(subs.filter_len(), 3u);

  EXPECT_EQ(notified(subs, index, kv("cat", &sport)), (Notified{1, 2}));
  EXPECT_EQ(notified(subs, index, kv("cab", &sport)), (Notified{2}));
  EXPECT_EQ(notified(subs, index, kv("ca", &sport)), (Notified{2}));
  // A filter match alone notifies, once per condition met.
  EXPECT_EQ(notified(subs, index, kv("owl", &news)), (Notified{3}));
  EXPECT_EQ(notified(subs, index, kv("owl", &sport)), Notified{});

  // Inserting twice doubles the counts; one removal leaves one.
  subs.insert(1, index, r1);
  subs.remove(1, index, r1);
  EXPECT_EQ(subs.get(index)->search_term_tries.at(path("body")).at(false).get("cat")->at(1), 1u);
  EXPECT_FALSE(subs.get(index)->filter_conditions.contains(1));
  EXPECT_EQ(notified(subs, index, kv("cat", &sport)), (Notified{1, 2}));

  subs.remove(2, index, r2);
  subs.remove(3, index, r3);
  // Emptied tries are kept, so the index stays registered with text reads left behind.
  ASSERT_NE(subs.get(index), nullptr);
  EXPECT_EQ(subs.filter_len(), 0u);

  // An index with filter conditions only is dropped with its last subscriber.
  TextSearchSubscriptions filters_only;
  const QueryReads f = reads("...", false, &news);
  filters_only.insert(9, index, f);
  EXPECT_EQ(notified(filters_only, index, kv("x", &news)), (Notified{9}));
  filters_only.remove(9, index, f);
  EXPECT_EQ(filters_only.get(index), nullptr);
}

// The filter matches against the rule they stand for, a walk over every condition of every
// subscriber: the same notifications (once per condition met) and the same count of missing
// filter values, under random inserts and removals.
TEST(TextSearchSubscriptionsTest, FilterMatchesAgainstAWalkOverEverySubscriber) {
  std::mt19937 rng(7);
  const auto index = internal_search({}).index_name;
  const std::vector<value::FieldPath> paths = {path("channel"), path("kind")};
  const auto filter_value = [](int64_t v) {
    const QuorvaValue q = QuorvaValue::int64(v);
    return FilterValue::from_search_value(&q);
  };
  TextSearchSubscriptions subs;
  std::map<SubscriberId, QueryReads> model;
  for (int step = 0; step < 600; ++step) {
    const SubscriberId id = rng() % 40;
    if (auto it = model.find(id); it != model.end()) {
      subs.remove(id, index, it->second);
      model.erase(it);
    } else {
      std::vector<FilterConditionRead> conditions;
      for (int c = rng() % 4; c > 0; --c) {
        conditions.push_back({paths[rng() % 2], filter_value(static_cast<int64_t>(rng() % 3))});
      }
      QueryReads r({}, value::WithHeapSize<std::vector<FilterConditionRead>>(conditions));
      subs.insert(id, index, r);
      model.emplace(id, std::move(r));
    }
    SearchIndexKeyValue::FilterValues written;
    for (const auto& p : paths) {
      if (rng() % 3 != 0) written.emplace(p, filter_value(static_cast<int64_t>(rng() % 3)));
    }
    const SearchIndexKeyValue kv(path("body"), written, std::nullopt);
    Notified want;
    uint64_t want_missing = 0;
    for (const auto& [sid, r] : model) {
      for (const FilterConditionRead& c : *r.filter_conditions()) {
        auto w = written.find(c.field_path);
        if (w == written.end()) {
          ++want_missing;
        } else if (w->second == c.filter_value) {
          want.push_back(sid);
        }
      }
    }
    const uint64_t missing_before = SEARCH_MISSING_FILTER_VALUE_TOTAL->value().get();
    Notified got = notified(subs, index, kv);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << step;
    EXPECT_EQ(SEARCH_MISSING_FILTER_VALUE_TOTAL->value().get() - missing_before, want_missing)
        << step;
    EXPECT_EQ(subs.filter_len(), model.size());
  }
}

TEST(TextSearchSubscriptionsDeathTest, RemoveOfReadsNeverInsertedIsFatal) {
  const auto index = internal_search({}).index_name;
  const QueryReads cat = reads("cat", false);
  EXPECT_DEATH(
      {
        TextSearchSubscriptions subs;
        subs.remove(1, index, cat);
      },
      "Missing subscription for");
  EXPECT_DEATH(
      {
        TextSearchSubscriptions subs;
        subs.insert(1, index, cat);
        subs.remove(2, index, cat);
      },
      "subscription.filter_conditions.remove");
  EXPECT_DEATH(
      {
        TextSearchSubscriptions subs;
        subs.insert(1, index, cat);
        subs.insert(2, index, reads("cat dog", false));
        subs.remove(1, index, reads("dog", false));
      },
      "Missing count for value!");
  EXPECT_DEATH(
      {
        TextSearchSubscriptions subs;
        subs.insert(1, index, cat);
        subs.remove(1, index, reads("secret", false));
      },
      "Missing values for token of length 6");
  EXPECT_DEATH(
      {
        TextSearchSubscriptions subs;
        subs.insert(1, index, cat);
        subs.remove(1, index, reads("cat", true));
      },
      "Missing trie for prefix=true");
}

}  // namespace query_reads_test
}  // namespace
}  // namespace quorva::search
