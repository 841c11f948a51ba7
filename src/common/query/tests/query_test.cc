// The query model: index-range compilation (intervals and the developer errors, in their order),
// searches and filter values, point queries.
#include "common/query/query.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/sha256.h"
#include "value/sorting.h"

namespace quorva::common::query {
namespace {
namespace query_test {

using interval::BinaryKey;
using interval::End;
using interval::Interval;
using interval::StartIncluded;
using value::FieldPath;
using value::QuorvaValue;
using R = IndexRangeExpression;

FieldPath p(const char* text) { return FieldPath::from_str(text); }
MaybeValue i(int64_t v) { return QuorvaValue::int64(v); }

IndexedFields fields(std::vector<const char*> paths) {
  std::vector<FieldPath> out;
  for (const char* path : paths) out.push_back(p(path));
  return IndexedFields(std::move(out));
}

IndexRange range(std::vector<R> exprs) {
  return IndexRange{IndexName::create(value::TableName::from_str("t"), "by_ab"), std::move(exprs),
                    Order::Asc};
}

// The key bytes of a list of values (undefined as absent).
std::vector<uint8_t> key(std::vector<MaybeValue> values) {
  std::vector<std::optional<QuorvaValue>> opt;
  for (auto& v : values) opt.push_back(v.as_optional());
  return value::values_to_bytes(opt);
}

std::vector<uint8_t> with_zero(std::vector<uint8_t> bytes) {
  bytes.push_back(0);
  return bytes;
}

Interval interval(std::vector<uint8_t> start, End end) {
  return Interval(StartIncluded(BinaryKey(std::move(start))), std::move(end));
}
End excluded(std::vector<uint8_t> bytes) { return End::excluded(BinaryKey(std::move(bytes))); }
End after_prefix(std::vector<uint8_t> bytes) {
  return End::after_prefix(BinaryKey(std::move(bytes)));
}

struct Failure {
  std::string tag;  // "" for an error without metadata
  std::string message;
};

Failure failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = errors::find_metadata(e);
    if (md != nullptr) {
      EXPECT_TRUE(errors::is_bad_request(e));
      return {md->short_msg.str(), md->msg.str()};
    }
    return {"", e.display()};
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(IndexRangeCompile, Intervals) {
  const IndexedFields ab = fields({"a", "b"});
  const QuorvaValue id = QuorvaValue::string("someid");
  struct Case {
    std::string name;
    std::vector<R> exprs;
    Interval expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty range is everything", {}, Interval::all()});
  cases.push_back({"eq on the first field",
                   {R::eq(p("a"), i(1))},
                   interval(key({i(1)}), after_prefix(key({i(1)})))});
  cases.push_back({"eq then a range on the next field",
                   {R::eq(p("a"), i(1)), R::gte(p("b"), i(5)), R::lt(p("b"), i(9))},
                   interval(key({i(1), i(5)}), excluded(key({i(1), i(9)})))});
  cases.push_back({"written order does not matter",
                   {R::lt(p("b"), i(9)), R::gte(p("b"), i(5)), R::eq(p("a"), i(1))},
                   interval(key({i(1), i(5)}), excluded(key({i(1), i(9)})))});
  cases.push_back({"lte on a field before the id",
                   {R::lte(p("a"), i(3))},
                   interval({}, after_prefix(key({i(3)})))});
  cases.push_back({"undefined is the absent byte",
                   {R::eq(p("a"), MaybeValue::undefined())},
                   interval({value::sort_tag::kAbsent}, excluded({0x02}))});
  cases.push_back({"every field and the id: one key",
                   {R::eq(p("_id"), id), R::eq(p("b"), i(2)), R::eq(p("a"), i(1))},
                   interval(key({i(1), i(2), id}), excluded(with_zero(key({i(1), i(2), id}))))});
  cases.push_back({"lte on the id includes exactly the bound",
                   {R::eq(p("a"), i(1)), R::eq(p("b"), i(2)), R::lte(p("_id"), id)},
                   interval(key({i(1), i(2)}), excluded(with_zero(key({i(1), i(2), id}))))});
  for (const Case& c : cases) {
    EXPECT_EQ(range(c.exprs).compile(ab), c.expected) << c.name;
  }

  // The order of the range does not change the interval.
  IndexRange desc = range({R::eq(p("a"), i(1))});
  desc.order = Order::Desc;
  EXPECT_EQ(desc.compile(ab), range({R::eq(p("a"), i(1))}).compile(ab));
  // An empty range is everything on any index, one without fields included.
  EXPECT_EQ(range({}).compile(IndexedFields()), Interval::all());
}

TEST(IndexRangeCompile, ExclusiveLowerBoundSkipsEveryKeyWithThatPrefix) {
  const IndexedFields ab = fields({"a", "b"});
  Interval gt = range({R::eq(p("a"), i(1)), R::gt(p("b"), i(5))}).compile(ab);
  auto doc_key = [](int64_t a, int64_t b, const char* id) {
    return key({i(a), i(b), QuorvaValue::string(id)});
  };
  // Documents equal to the bound are out whatever their id; the next value is in.
  EXPECT_FALSE(gt.contains(doc_key(1, 5, "")));
  EXPECT_FALSE(gt.contains(doc_key(1, 5, "\xff\xff")));
  EXPECT_TRUE(gt.contains(doc_key(1, 6, "")));
  EXPECT_FALSE(gt.contains(doc_key(2, 0, "x")));
  // And with Gte the bound itself is in.
  Interval gte = range({R::eq(p("a"), i(1)), R::gte(p("b"), i(5))}).compile(ab);
  EXPECT_TRUE(gte.contains(doc_key(1, 5, "")));
  EXPECT_FALSE(gte.contains(doc_key(1, 4, "zzz")));
  // A Lt bound excludes the bound's documents; Lte keeps them.
  Interval lt = range({R::eq(p("a"), i(1)), R::lt(p("b"), i(5))}).compile(ab);
  EXPECT_FALSE(lt.contains(doc_key(1, 5, "")));
  EXPECT_TRUE(lt.contains(doc_key(1, 4, "zzz")));
  Interval lte = range({R::eq(p("a"), i(1)), R::lte(p("b"), i(5))}).compile(ab);
  EXPECT_TRUE(lte.contains(doc_key(1, 5, "zzz")));
  EXPECT_FALSE(lte.contains(doc_key(1, 6, "")));
  // A missing field sorts before every value, Null included.
  Interval undefined = range({R::eq(p("a"), MaybeValue::undefined())}).compile(ab);
  EXPECT_TRUE(undefined.contains(key({MaybeValue::undefined(), i(3), QuorvaValue::string("x")})));
  EXPECT_FALSE(undefined.contains(key({QuorvaValue::null(), i(3), QuorvaValue::string("x")})));
}

TEST(IndexRangeCompile, Errors) {
  const IndexedFields ab = fields({"a", "b"});
  const IndexedFields abc = fields({"a", "b", "c"});
  struct Case {
    std::string name;
    std::vector<R> exprs;
    const IndexedFields* index;
    Failure expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"eq skipping the first field",
       {R::eq(p("b"), i(1))},
       &ab,
       {"InvalidIndexRange",
        "Tried to query index t.by_ab but the query didn't use the index fields in order. Index "
        "fields: [\"a\", \"b\"] Query fields: [\"b\"] First incorrect field: \"b\""}});
  cases.push_back(
      {"range with a gap",
       {R::eq(p("a"), i(1)), R::gt(p("c"), i(1))},
       &abc,
       {"InvalidIndexRange",
        "Tried to query index t.by_ab but the query didn't use the index fields in order. Index "
        "fields: [\"a\", \"b\", \"c\"] Query fields: [\"a\", \"c\"] First incorrect field: "
        "\"c\""}});
  cases.push_back(
      {"bound on the id before the fields",
       {R::gt(p("_id"), QuorvaValue::string("x"))},
       &ab,
       {"InvalidIndexRange",
        "Tried to query index t.by_ab but the query didn't use the index fields in order. Index "
        "fields: [\"a\", \"b\"] Query fields: [\"_id\"] First incorrect field: \"_id\""}});
  // Reported before the order check, and the smallest missing path is named.
  cases.push_back(
      {"field not in index",
       {R::eq(p("b"), i(1)), R::eq(p("z"), i(1)), R::eq(p("y.q"), i(1))},
       &ab,
       {"FieldNotInIndex",
        "The index range included a comparison with \"y.q\", but t.by_ab with fields [\"a\", "
        "\"b\"] doesn't index this field."}});
  cases.push_back({"range field not in index",
                   {R::eq(p("a"), i(1)), R::lt(p("q"), i(1))},
                   &ab,
                   {"FieldNotInIndex",
                    "The index range included a comparison with \"q\", but t.by_ab with fields "
                    "[\"a\", \"b\"] doesn't index this field."}});
  cases.push_back({"second equality",
                   {R::eq(p("a"), i(1)), R::eq(p("a"), i(2))},
                   &ab,
                   {"AlreadyDefinedBound",
                    "Already defined equality bound in index range. Can't add \"a\" == 2."}});
  cases.push_back({"second lower bound",
                   {R::gt(p("a"), i(1)), R::gte(p("a"), i(2))},
                   &ab,
                   {"AlreadyDefinedBound",
                    "Already defined lower bound in index range. Can't add \"a\" >= 2."}});
  cases.push_back({"second upper bound",
                   {R::lt(p("a"), i(1)), R::lte(p("a"), MaybeValue::undefined())},
                   &ab,
                   {"AlreadyDefinedBound",
                    "Already defined upper bound in index range. Can't add \"a\" <= undefined."}});
  cases.push_back({"bounds on two fields",
                   {R::gt(p("a"), i(1)), R::lt(p("b"), i(2))},
                   &ab,
                   {"BoundsOnMultipleFields",
                    "Upper and lower bounds in `range` can only be applied to a single index "
                    "field. This query against index t.by_ab attempted to set a range bound on "
                    "both \"a\" and \"b\". Consider using `filter` instead."}});
  cases.push_back({"equality and bound on one field",
                   {R::gt(p("a"), i(1)), R::eq(p("a"), i(3))},
                   &ab,
                   {"AlreadyDefinedBound",
                    "Already defined inequality bound in index range. Can't add \"a\" == 3."}});
  static const IndexedFields dup = fields({"a", "a"});
  cases.push_back({"index with repeated fields", {}, &dup, {"", "t.by_ab has duplicate fields?"}});
  for (const Case& c : cases) {
    Failure f = failure([&] { range(c.exprs).compile(*c.index); });
    EXPECT_EQ(f.tag, c.expected.tag) << c.name;
    EXPECT_EQ(f.message, c.expected.message) << c.name;
  }
}

TEST(Search, IsEmptyAndInternalForm) {
  IndexName index = IndexName::create(value::TableName::from_str("msgs"), "search_body");
  Search only_eq{
      {SearchFilterExpression::eq(p("channel"), i(1))}, value::TableName::from_str("msgs"), index};
  Failure f = failure([&] { only_eq.is_empty(); });
  EXPECT_EQ(f.tag, "MissingSearchFilterError");
  EXPECT_EQ(f.message,
            "Search query against msgs.search_body does not contain any search filters. You must "
            "include a search filter like `q.search(\"field\", searchText)`.");

  Search search{{SearchFilterExpression::eq(p("channel"), MaybeValue::undefined()),
                 SearchFilterExpression::search(p("body"), ""),
                 SearchFilterExpression::search(p("body"), "later")},
                value::TableName::from_str("msgs"),
                index};
  EXPECT_TRUE(search.is_empty());
  search.filters[1] = SearchFilterExpression::search(p("body"), "hello");
  EXPECT_FALSE(search.is_empty());

  value::TabletId tablet;
  TabletIndexName tablet_index = index.map_table([&](const value::TableName&) { return tablet; });
  InternalSearch internal = search.to_internal(tablet_index);
  ASSERT_EQ(internal.filters.size(), 3u);
  const auto& eq = std::get<InternalSearchFilterExpression::Eq>(internal.filters[0].v);
  EXPECT_EQ(eq.path, p("channel"));
  EXPECT_EQ(std::vector<uint8_t>(eq.value.bytes().begin(), eq.value.bytes().end()),
            std::vector<uint8_t>{value::sort_tag::kAbsent});
  EXPECT_EQ(std::get<InternalSearchFilterExpression::Search>(internal.filters[1].v).text, "hello");
  EXPECT_EQ(internal.table_name, value::TableName::from_str("msgs"));
  EXPECT_EQ(internal.index_name, tablet_index);
  EXPECT_EQ(internal.printable_index_name(), index);
}

TEST(FilterValue, LongSortKeysAreHashed) {
  auto bytes = [](const FilterValue& v) {
    return std::vector<uint8_t>(v.bytes().begin(), v.bytes().end());
  };
  // A string's key is its tag, its bytes and a terminator: 29 characters make 31 bytes.
  QuorvaValue short_string = QuorvaValue::string(std::string(29, 'x'));
  EXPECT_EQ(bytes(FilterValue::from_search_value(&short_string)), value::sort_key(short_string));
  QuorvaValue long_string = QuorvaValue::string(std::string(30, 'x'));
  value::SortKeyBuffer long_key = value::sort_key(long_string);
  ASSERT_EQ(long_key.size(), 32u);
  EXPECT_EQ(bytes(FilterValue::from_search_value(&long_string)),
            value::Sha256::hash(std::span<const uint8_t>(long_key)).to_vec());
  EXPECT_EQ(search_value_to_bytes(nullptr), std::vector<uint8_t>{0x01});
  EXPECT_EQ(FilterValue::from_search_value(MaybeValue(QuorvaValue::int64(3))).bytes().size(), 2u);
}

TEST(Query, PointQueryAndOperators) {
  value::DeveloperDocumentId id(value::TableNumber::try_from(7), value::InternalId());
  Query q = Query::get(value::TableName::from_str("users"), id);
  const auto& r = std::get<IndexRange>(q.source);
  EXPECT_EQ(r.index_name.display(), "users.by_id");
  EXPECT_EQ(r.order, Order::Asc);
  ASSERT_EQ(r.range.size(), 1u);
  EXPECT_EQ(r.range[0], R::eq(p("_id"), QuorvaValue::string(id.encode())));
  EXPECT_TRUE(q.operators.empty());
  // The point query selects exactly the document's key on the by_id index.
  Interval selected = r.compile(IndexedFields::by_id());
  EXPECT_TRUE(selected.is_singleton());
  EXPECT_TRUE(selected.contains(key({QuorvaValue::string(id.encode())})));

  q.filter(Expression::literal(MaybeValue(QuorvaValue::boolean(true)))).limit(3);
  ASSERT_EQ(q.operators.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Filter>(q.operators[0]));
  EXPECT_EQ(std::get<Limit>(q.operators[1]).count, 3u);
}

TEST(QueryFields, Display) {
  EXPECT_EQ((QueryFields{{p("a.b"), p("c")}}).display(), "[\"a.b\", \"c\"]");
  EXPECT_EQ(QueryFields{}.display(), "[]");
}

}  // namespace query_test
}  // namespace
}  // namespace quorva::common::query
