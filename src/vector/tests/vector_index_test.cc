// The vector index without disk segments: query compilation and its checks, the point payload,
// the memory index, the manager's write and metadata handling, result merging, and a search
// over a snapshot of segments (answered exactly by a searcher over the documents they hold)
// plus the memory index of later writes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "indexing/tests/test_util.h"
#include "vector/brenix_index.h"
#include "vector/memory_index.h"
#include "vector/result_merger.h"
#include "vector/vector_index_manager.h"

namespace quorva::vector {
namespace {
namespace vector_index_test {

using namespace indexing::testing;  // NOLINT
using common::bootstrap_model::IndexConfig;
using common::document::ResolvedDocument;
using sync_types::Timestamp;
using value::QuorvaValue;
namespace si = common::search_index;

WriteTimestamp at(uint64_t t) { return WriteTimestamp::committed(Timestamp::from_u64(t)); }

std::string message(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    if (errors::is_bad_request(e))
      return std::string(errors::short_msg(e)) + ": " + std::string(errors::msg(e));
    return e.display();
  }
  return "ok";
}

si::VectorIndexSpec spec(uint32_t dims, std::vector<std::string> filters = {}) {
  si::VectorIndexSpec s{si::VectorDimensions::try_from(dims), path("embedding"), {}};
  for (const auto& f : filters) s.filter_fields.insert(path(f));
  return s;
}

const Tables& tables() {
  static const Tables t;
  return t;
}

InternalVectorSearch search(std::vector<float> v, std::optional<uint32_t> limit = std::nullopt,
                            std::vector<VectorSearchExpression> e = {}) {
  return {common::types::TabletIndexName::create(tables().users, "by_embedding"),
          value::TableName::from_str("users"), std::move(v), limit, std::move(e)};
}

VectorSearchExpression eq(std::string_view p, MaybeValue v) {
  return {VectorSearchExpression::Eq{path(p), std::move(v)}};
}
VectorSearchExpression in(std::string_view p, int64_t from, int64_t n) {
  std::set<MaybeValue> values;
  for (int64_t i = 0; i < n; ++i) values.insert(QuorvaValue::int64(from + i));
  return {VectorSearchExpression::In{path(p), std::move(values)}};
}

QuorvaValue vec(const std::vector<double>& v) {
  std::vector<QuorvaValue> e;
  for (double x : v) e.push_back(QuorvaValue::float64(x));
  return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
}

ResolvedDocument user(uint32_t n, std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  return user_doc(tables(), tables().users, n, obj(std::move(fields)));
}

TEST(VectorCompile, ChecksRunInOrder) {
  const BrenixSchema s = BrenixSchema::make(spec(1536, {"a", "b", "c", "d", "e", "f"}));
  std::vector<VectorSearchExpression> sixty_five_eq = {in("a", 0, 60),
                                                       eq("b", QuorvaValue::int64(1)),
                                                       eq("c", QuorvaValue::int64(1)),
                                                       eq("d", QuorvaValue::int64(1)),
                                                       eq("e", QuorvaValue::int64(1)),
                                                       eq("f", QuorvaValue::int64(1))};
  struct Case {
    InternalVectorSearch q;
    std::string want;
  };
  const std::vector<float> ok(1536, 1.0f);
  const std::vector<Case> cases = {
      {search(std::vector<float>(4097, 1.0f), 300, {eq("z", std::nullopt)}),
       "VectorDimensionsMismatch: Expected a vector with dimensions 4096, received 4097."},
      {search(std::vector<float>(1535, 1.0f), 300),
       "VectorLimitTooLargeError: Vector queries can fetch at most 256 results, requested 300."},
      {search(std::vector<float>(1535, 1.0f)),
       "VectorDimensionsMismatch: Expected a vector with dimensions 1536, received 1535."},
      {search(ok, 257),
       "VectorLimitTooLargeError: Vector queries can fetch at most 256 results, requested 257."},
      {search(std::vector<float>(3, 1.0f), 1, {eq("z", std::nullopt)}),
       "IncorrectVectorFilterField: Vector query against users.by_embedding contains a filter on "
       "z but that field isn't indexed for filtering in `filterFields`."},
      {search(ok, 256, {in("a", 0, 64)}), "ok"},
      {search(ok, 1, {in("a", 0, 65)}),
       "TooManyElementsInVectorQueryError: Vector query against users.by_embedding has too many "
       "conditions. Max: 64 Actual: 65"},
      {search(ok, 1, sixty_five_eq),
       "TooManyElementsInVectorQueryError: Vector query against users.by_embedding has too many "
       "conditions. Max: 64 Actual: 65"},
      // The second filter on a field fails even though the first was valid.
      {search(ok, 1, {eq("a", QuorvaValue::int64(1)), in("a", 0, 2)}),
       "Found multiple filters for the same field?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message([&] { (void)s.compile(c.q); }), c.want);
  }
  EXPECT_EQ(s.compile(search(ok)).limit, 10u);
  // Errors carry BadRequest metadata, except the duplicate field one.
  try {
    (void)s.compile(search(ok, 1, {eq("a", QuorvaValue::int64(1)), in("a", 0, 2)}));
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_FALSE(errors::is_bad_request(e));
  }
}

TEST(VectorSchema, IndexesOnlyUsableVectorsAndBuildsFilterBytes) {
  const BrenixSchema s = BrenixSchema::make(spec(3, {"tag", "meta.kind"}));
  std::vector<QuorvaValue> ints = {QuorvaValue::int64(1), QuorvaValue::int64(2),
                                   QuorvaValue::int64(3)};
  EXPECT_FALSE(s.index(user(1, {{"embedding", QuorvaValue(value::QuorvaArray::try_from(ints))}})));
  EXPECT_FALSE(s.index(user(1, {{"embedding", QuorvaValue::string("x")}})));
  EXPECT_FALSE(s.index(user(1, {{"embedding", vec({1, 2})}})));
  EXPECT_FALSE(s.index(user(1, {})));
  const std::string long_tag(40, 'q');
  auto d = s.index(user(7, {{"embedding", vec({1, 2, 3})},
                            {"tag", QuorvaValue::string(long_tag)},
                            {"meta", QuorvaValue(obj({{"kind", QuorvaValue::int64(5)}}))}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->vector, (std::vector<float>{1, 2, 3}));
  ASSERT_EQ(d->filter_values.size(), 2u);
  EXPECT_EQ(d->filter_values[0].first, path("meta.kind"));
  // A sort key of 32 bytes or more is kept as its SHA-256 digest, on both sides.
  EXPECT_EQ(d->filter_values[1].second.size(), 32u);
  const CompiledVectorSearch q =
      s.compile(search({1, 0, 0}, 5, {eq("tag", QuorvaValue::string(long_tag))}));
  EXPECT_TRUE(NormalizedBrenixDocument::from(*d).matches(q));
  EXPECT_FALSE(NormalizedBrenixDocument::from(*d).matches(
      s.compile(search({1, 0, 0}, 5, {eq("tag", QuorvaValue::string(long_tag + "x"))}))));
  // An absent field: the single byte 0x01, matched by an undefined filter value.
  auto absent = s.index(user(8, {{"embedding", vec({1, 2, 3})}}));
  EXPECT_EQ(absent->filter_values[1].second, std::vector<uint8_t>{0x01});
  EXPECT_TRUE(NormalizedBrenixDocument::from(*absent).matches(
      s.compile(search({1, 0, 0}, 5, {eq("tag", std::nullopt)}))));

  // Payload: nested filter fields and "_ts".
  const json::Value payload = d->encode_payload(1);
  EXPECT_EQ(payload.as_object().find("_ts")->as_string(), "AQAAAAAAAAA");
  EXPECT_EQ(decode_payload_ts("AQAAAAAAAAA"), 1u);
  const json::Value* meta = payload.as_object().find("meta");
  ASSERT_TRUE(meta && meta->is_object());
  EXPECT_TRUE(meta->as_object().find("kind")->is_string());
  BrenixDocument clash{d->id, {1, 2, 3}, {{path("a"), {1}}, {path("a.b"), {2}}}};
  EXPECT_TRUE(
      message([&] { (void)clash.encode_payload(1); }).starts_with("Conflicting field path: a"));
}

BrenixDocument bdoc(uint32_t n, std::vector<float> v, int64_t tag = 0) {
  static const BrenixSchema s = BrenixSchema::make(spec(2, {"tag"}));
  std::vector<double> d(v.begin(), v.end());
  return *s.index(user(n, {{"embedding", vec(d)}, {"tag", QuorvaValue::int64(tag)}}));
}

CompiledVectorSearch cq(std::vector<float> v, uint32_t limit,
                        std::vector<VectorSearchExpression> e = {}) {
  static const BrenixSchema s = BrenixSchema::make(spec(2, {"tag"}));
  return s.compile(search(std::move(v), limit, std::move(e)));
}

TEST(MemoryVectorIndex, UpdatesSizesAndTimestampRules) {
  MemoryVectorIndex m(at(10));
  const BrenixDocument a = bdoc(1, {3, 4});
  const uint64_t doc_size = NormalizedBrenixDocument::from(a).size();
  EXPECT_EQ(doc_size, 56u + 8u + 3u + a.filter_values[0].second.size());  // "tag" and its bytes
  m.update(a.id, at(10), nullptr, &a);
  m.update(bdoc(2, {1, 0}).id, at(10), nullptr, nullptr);  // same transaction
  EXPECT_EQ(m.num_transactions(), 1u);
  EXPECT_EQ(m.size(), 96 + doc_size + 16);
  // Replacing: the tombstone at the new ts, only the new revision kept.
  const BrenixDocument a2 = bdoc(1, {0, 2});
  const uint64_t before = m.size();
  m.update(a.id, at(12), &a, &a2);
  EXPECT_EQ(m.size(), before + 80 + doc_size + 16);
  EXPECT_EQ(m.num_documents(), 1u);
  EXPECT_EQ(message([&] { m.update(a.id, at(11), nullptr, nullptr); }),
            "Expected max_ts:Committed(Timestamp(12)) <= ts:Committed(Timestamp(11)) ");
  EXPECT_EQ(m.size(), before + 80 + doc_size + 16);
  EXPECT_EQ(message([&] { m.update(a.id, at(9), nullptr, nullptr); }),
            "Expected min_ts:Committed(Timestamp(10)) <= ts:Committed(Timestamp(9)) ");
  // Deleting a document written before min_ts still keeps the tombstone.
  const BrenixDocument old = bdoc(3, {1, 1});
  m.update(old.id, at(13), &old, nullptr);
  EXPECT_EQ(m.num_tombstones(), 2u);

  // Query bounds: snapshot_ts = min_ts - 1 works, min_ts - 2 does not.
  EXPECT_EQ(m.query(Timestamp::from_u64(9), cq({0, 1}, 5)).size(), 1u);
  EXPECT_EQ(message([&] {
              (void)m.query(Timestamp::from_u64(8), cq({0, 1}, 5));
            }),
            "Timestamps are out of order!  min ts:Committed(Timestamp(10)) snapshot_ts:8");
  EXPECT_EQ(message([&] {
              (void)m.updated_matches(Timestamp::from_u64(8), cq({0, 1}, 5));
            }),
            "Timestamps are out of order! min ts:Committed(Timestamp(10)) snapshot_ts:8");
  // Tombstones after the snapshot, filtered by the query.
  EXPECT_EQ(m.updated_matches(Timestamp::from_u64(12), cq({0, 1}, 5)).size(), 1u);
  EXPECT_EQ(m.updated_matches(Timestamp::from_u64(11), cq({0, 1}, 5)).size(), 2u);
  EXPECT_TRUE(
      m.updated_matches(Timestamp::from_u64(11), cq({0, 1}, 5, {eq("tag", QuorvaValue::int64(4))}))
          .empty());

  // Truncation: at min_ts removes nothing; below fails; above max_ts raises max_ts.
  MemoryVectorIndex copy = m;
  copy.truncate(Timestamp::from_u64(10));
  EXPECT_EQ(copy.size(), m.size());
  EXPECT_EQ(message([&] { copy.truncate(Timestamp::from_u64(9)); }),
            "Expected new_min_ts:Committed(Timestamp(9)) >= min_ts:Committed(Timestamp(10)) ");
  copy.truncate(Timestamp::from_u64(13));
  EXPECT_EQ(copy.num_tombstones(), 1u);
  EXPECT_EQ(copy.num_transactions(), 1u);
  EXPECT_EQ(copy.num_documents(), 0u);  // written at 12
  copy.truncate(Timestamp::from_u64(20));
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(copy.max_ts(), at(20));
  // The original snapshot's copy is untouched.
  EXPECT_EQ(m.num_documents(), 1u);
  EXPECT_EQ(m.num_tombstones(), 2u);
}

TEST(MemoryVectorIndex, QueryScoresNormalizedAndOrders) {
  MemoryVectorIndex m(at(1));
  const std::vector<std::vector<float>> vs = {{1, 0}, {0, 1}, {1, 1}, {2, 0}, {0, 0}};
  for (uint32_t i = 0; i < vs.size(); ++i) {
    const BrenixDocument d = bdoc(i + 1, vs[i]);
    m.update(d.id, at(1), nullptr, &d);
  }
  const auto r = m.query(Timestamp::from_u64(0), cq({3, 0}, 3));
  ASSERT_EQ(r.size(), 3u);
  // Documents 1 and 4 both score 1: the larger id first.
  EXPECT_FLOAT_EQ(r[0].score, 1.0f);
  EXPECT_EQ(r[0].id, bdoc(4, {1, 0}).id);
  EXPECT_EQ(r[1].id, bdoc(1, {1, 0}).id);
  EXPECT_NEAR(r[2].score, 0.70710677f, 1e-6);
  // The zero vector scores 0.
  const auto all = m.query(Timestamp::from_u64(0), cq({0, 1}, 10));
  EXPECT_EQ(all.size(), 5u);
  EXPECT_FLOAT_EQ(all.back().score, 0.0f);
}

TEST(ResultMerger, KeepsTheBoundBest) {
  result_merger::MergeHeap heap;
  std::vector<VectorSearchQueryResult> in;
  for (float s : {0.2f, 0.9f, 0.5f, 0.7f}) in.push_back({s, {}, Timestamp::from_u64(1)});
  result_merger::push_results_to_heap(heap, in, 3);
  const auto out = result_merger::heap_to_sorted_results(heap);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_FLOAT_EQ(out[1].score, 0.7f);
  EXPECT_FLOAT_EQ(out[2].score, 0.5f);
}

TEST(VectorResults, OrderAndJson) {
  VectorSearchQueryResult nan{std::numeric_limits<float>::quiet_NaN(), {}, Timestamp::from_u64(1)};
  VectorSearchQueryResult one{1.0f, {}, Timestamp::from_u64(1)};
  EXPECT_GT(nan, one);  // a positive NaN sorts above every number
  EXPECT_EQ((PublicVectorSearchQueryResult{0.5f, "abc"}.to_json()),
            R"({"_id":"abc","_score":0.5})");
  EXPECT_EQ((PublicVectorSearchQueryResult{nan.score, "abc"}.to_json()),
            R"({"_id":"abc","_score":null})");
}

TEST(VectorFilter, AssemblesEqualitiesAndDisjunctions) {
  using common::query::Expression;
  const auto field = [](std::string_view p) { return Expression::field(path(p)); };
  const auto lit = [](QuorvaValue v) { return Expression::literal(std::move(v)); };
  const auto genre = [&](std::string_view g) {
    return Expression::eq(field("genre"), lit(QuorvaValue::string(g)));
  };
  const Expression year = Expression::eq(field("year"), lit(QuorvaValue::int64(1999)));
  std::set<MaybeValue> ab = {QuorvaValue::string("a"), QuorvaValue::string("b")};
  const std::vector<VectorSearchExpression> two = {
      {VectorSearchExpression::Eq{path("year"), QuorvaValue::int64(1999)}},
      {VectorSearchExpression::In{path("genre"), ab}}};
  const auto got = filter_expressions(Expression::or_({genre("a"), genre("b"), year}));
  EXPECT_EQ(std::vector<VectorSearchExpression>(got.begin(), got.end()), two);
  const std::vector<VectorSearchExpression> collapsed = {
      {VectorSearchExpression::Eq{path("genre"), QuorvaValue::string("a")}},
      {VectorSearchExpression::Eq{path("year"), QuorvaValue::int64(1999)}}};
  const auto got2 = filter_expressions(Expression::or_({genre("a"), genre("a"), year}));
  EXPECT_EQ(std::vector<VectorSearchExpression>(got2.begin(), got2.end()), collapsed);
  // An undefined literal is an Eq on undefined.
  const auto undef = filter_expressions(
      Expression::eq(field("genre"), Expression::literal(common::types::MaybeValue())));
  ASSERT_EQ(undef.size(), 1u);
  EXPECT_FALSE(std::get<VectorSearchExpression::Eq>(undef.begin()->v).value.has_value());
  EXPECT_TRUE(filter_expressions(Expression::or_({})).empty());

  const std::string eq_msg =
      "InvalidVectorSearchFilter: `q.eq` must take a field path as its first argument and a "
      "value as its second";
  const std::string kind_msg =
      "InvalidVectorSearchFilter: Filters should be a combination of `q.eq` and `q.or`.";
  const std::vector<std::pair<Expression, std::string>> bad = {
      {Expression::eq(lit(QuorvaValue::int64(1)), field("year")), eq_msg},
      {Expression::neq(field("year"), lit(QuorvaValue::int64(1))), kind_msg},
      {Expression::and_({year}), kind_msg},
      {field("year"), kind_msg},
      {Expression::or_({year, Expression::and_({})}), kind_msg},
  };
  for (const auto& [e, want] : bad) {
    EXPECT_EQ(message([&] { (void)filter_expressions(e); }), want) << e.debug_string();
  }
}

}  // namespace vector_index_test
}  // namespace
}  // namespace quorva::vector
