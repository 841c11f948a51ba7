// The query JSON form: reading with its shape and conversion errors, the fixed written form, and
// the fingerprint.
#include "common/query_json/query_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::query_json {
namespace {
namespace query_json_test {

using query::Order;
using types::IndexedFields;
using types::MaybeValue;
using value::FieldPath;
using value::QuorvaValue;

struct Failure {
  bool json_data = false;
  std::string tag;
  std::string message;
};

Failure failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    Failure f;
    if (const json::JsonError* j = json::find_json_error(e)) {
      f.json_data = j->is_data();
      f.message = j->message();
    } else {
      f.message = e.display();
    }
    if (const errors::ErrorMetadata* md = errors::find_metadata(e)) f.tag = md->short_msg.str();
    return f;
  }
  ADD_FAILURE() << "no error";
  return {};
}

query::Query read(std::string_view text) { return query_from_json(json::parse(text)); }
std::string write(query::Query q) { return json::to_string(query_to_json(std::move(q))); }

// A query with the given source and operators texts.
std::string with_source(std::string_view source, std::string_view operators = "[]") {
  return "{\"source\":" + std::string(source) + ",\"operators\":" + std::string(operators) + "}";
}
std::string table_scan_with(std::string_view operators) {
  return with_source(R"({"type":"FullTableScan","tableName":"t"})", operators);
}
std::string range_with(std::string_view range_expr) {
  return with_source(R"({"type":"IndexRange","indexName":"t.by_a","range":[)" +
                     std::string(range_expr) + "]}");
}
std::string search_with(std::string_view condition) {
  return with_source(R"({"type":"Search","indexName":"t.search_body","filters":[)" +
                     std::string(condition) + "]}");
}
std::string operators(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i ? ",{\"limit\":1}" : "{\"limit\":1}";
  return out + "]";
}

TEST(QueryJson, ReadsAndWritesTheFixedForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      // "order" absent or null reads as ascending and is always written.
      {with_source(R"({"type":"FullTableScan","tableName":"t"})"),
       R"({"source":{"type":"FullTableScan","tableName":"t","order":"asc"},"operators":[]})"},
      {with_source(R"({"order":null,"tableName":"t","type":"FullTableScan"})"),
       R"({"source":{"type":"FullTableScan","tableName":"t","order":"asc"},"operators":[]})"},
      // Unlisted keys are skipped unread.
      {R"({"extra":{"deep":[1,2]},"source":{"type":"FullTableScan","tableName":"t","order":"desc","x":1},"operators":[{"limit":0}]})",
       R"({"source":{"type":"FullTableScan","tableName":"t","order":"desc"},"operators":[{"limit":0}]})"},
      {with_source(
           R"({"type":"IndexRange","indexName":"t.by_a","order":"desc","range":[{"value":{"$undefined":null},"fieldPath":".a.","type":"Eq"},{"type":"Gt","fieldPath":"b","value":{"x":[1,"s"]}}]})",
           R"([{"filter":{"$eq":[{"$field":"a"},{"$literal":null}]}},{"limit":18446744073709551615}])"),
       R"({"source":{"type":"IndexRange","indexName":"t.by_a","range":[{"type":"Eq","fieldPath":"a","value":{"$undefined":null}},{"type":"Gt","fieldPath":"b","value":{"x":[1.0,"s"]}}],"order":"desc"},"operators":[{"filter":{"$eq":[{"$field":"a"},{"$literal":null}]}},{"limit":18446744073709551615}]})"},
      // A search takes its table from the index name and writes no table.
      {search_with(
           R"({"type":"Search","fieldPath":"body","value":"hi"},{"type":"Eq","fieldPath":"c","value":{"$undefined":null}})"),
       R"({"source":{"type":"Search","indexName":"t.search_body","filters":[{"type":"Search","fieldPath":"body","value":"hi"},{"type":"Eq","fieldPath":"c","value":{"$undefined":null}}]},"operators":[]})"},
      {range_with(""),
       R"({"source":{"type":"IndexRange","indexName":"t.by_a","range":[],"order":"asc"},"operators":[]})"},
  };
  for (const Case& c : cases) {
    query::Query q = read(c.in);
    EXPECT_EQ(write(q), c.out) << c.in;
    EXPECT_EQ(read(c.out), q) << c.in;
  }

  query::Query search = read(search_with(R"({"type":"Search","fieldPath":"body","value":""})"));
  EXPECT_EQ(std::get<query::Search>(search.source).table, value::TableName::from_str("t"));
}

TEST(QueryJson, RangeValues) {
  auto value_of = [](std::string_view value_json) {
    query::Query q = read(
        range_with(R"({"type":"Lte","fieldPath":"a","value":)" + std::string(value_json) + "}"));
    return std::get<query::IndexRange>(q.source).range.at(0).value;
  };
  EXPECT_EQ(value_of(R"({"$undefined":null})"), MaybeValue::undefined());
  // Commit-timestamp placeholders become the largest timestamp, wherever they stand.
  const QuorvaValue max = QuorvaValue::int64(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(value_of(R"({"$commitTs":null})"), MaybeValue(max));
  EXPECT_EQ(value_of(R"([1,{"$commitTs":null}])"),
            MaybeValue(QuorvaValue::array({QuorvaValue::float64(1), max})));
  EXPECT_EQ(value_of(R"({"$integer":"BQAAAAAAAAA="})"), MaybeValue(QuorvaValue::int64(5)));

  // The undefined marker only counts as the whole value.
  Failure nested = failure([&] { value_of(R"([{"$undefined":null}])"); });
  EXPECT_EQ(nested.message, "Field name $undefined starts with '$', which is reserved.");
  // Search equalities take no placeholders.
  Failure commit_ts = failure(
      [] { read(search_with(R"({"type":"Eq","fieldPath":"c","value":{"$commitTs":null}})")); });
  EXPECT_EQ(commit_ts.message, "Field name $commitTs starts with '$', which is reserved.");
}

TEST(QueryJson, ShapeErrors) {
  struct Case {
    std::string json;
    std::string message;
  };
  std::vector<Case> cases = {
      {"[]", "invalid type: sequence, expected struct JsonQuery"},
      {R"({"operators":[]})", "missing field `source`"},
      {R"({"source":{"type":"FullTableScan","tableName":"t"}})", "missing field `operators`"},
      {R"({"source":{"type":"FullTableScan","tableName":"t"},"source":1,"operators":[]})",
       "duplicate field `source`"},
      {with_source(R"("FullTableScan")"),
       "invalid type: string \"FullTableScan\", expected internally tagged enum JsonQuerySource"},
      {with_source(R"({"tableName":"t"})"), "missing field `type`"},
      {with_source(R"({"type":"Scan"})"),
       "unknown variant `Scan`, expected one of `FullTableScan`, `IndexRange`, `Search`"},
      {with_source(R"({"type":"FullTableScan"})"), "missing field `tableName`"},
      {with_source(R"({"type":"FullTableScan","tableName":5})"),
       "invalid type: integer `5`, expected a string"},
      {with_source(R"({"type":"FullTableScan","tableName":"t","order":1})"),
       "invalid type: integer `1`, expected a string"},
      {with_source(R"({"type":"IndexRange","indexName":"t.a"})"), "missing field `range`"},
      {with_source(R"({"type":"IndexRange","indexName":"t.a","range":{}})"),
       "invalid type: map, expected a sequence"},
      {range_with(R"({"type":"Ne","fieldPath":"a","value":1})"),
       "unknown variant `Ne`, expected one of `Eq`, `Gt`, `Gte`, `Lt`, `Lte`"},
      {range_with(R"({"type":"Eq","value":1})"), "missing field `fieldPath`"},
      {range_with(R"({"type":"Eq","fieldPath":"a"})"), "missing field `value`"},
      {range_with("3"),
       "invalid type: integer `3`, expected internally tagged enum JsonIndexRangeExpression"},
      {with_source(R"({"type":"Search","indexName":"t.s"})"), "missing field `filters`"},
      {search_with(R"({"type":"Like","fieldPath":"a","value":1})"),
       "unknown variant `Like`, expected `Search` or `Eq`"},
      {search_with(R"({"type":"Search","fieldPath":"a","value":1})"),
       "invalid type: integer `1`, expected a string"},
      {table_scan_with("{}"), "invalid type: map, expected a sequence"},
      {table_scan_with("[{}]"), "invalid value: map, expected map with a single key"},
      {table_scan_with(R"([{"limit":5,"filter":{"$field":"a"}}])"),
       "invalid value: map, expected map with a single key"},
      {table_scan_with(R"([{"take":5}])"), "unknown variant `take`, expected `filter` or `limit`"},
      {table_scan_with(R"(["limit"])"), "invalid type: unit variant, expected newtype variant"},
      {table_scan_with(R"(["skip"])"), "unknown variant `skip`, expected `filter` or `limit`"},
      {table_scan_with("[5]"), "invalid type: integer `5`, expected string or map"},
      {table_scan_with(R"([{"limit":-1}])"), "invalid value: integer `-1`, expected u64"},
      {table_scan_with(R"([{"limit":2.5}])"), "invalid type: floating point `2.5`, expected u64"},
      {table_scan_with(R"([{"limit":"1"}])"), "invalid type: string \"1\", expected u64"},
      {table_scan_with(R"([{"filter":{"$eq":[]}}])"),
       "invalid type: unit value, expected tuple variant JsonExpression::Eq"},
      // The whole tree is read before anything is converted: a shape error in the 300th
      // operator wins over the operator count.
      {table_scan_with(operators(300).insert(1, R"({"limit":-1},)")),
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    Failure f = failure([&] { read(c.json); });
    EXPECT_TRUE(f.json_data) << c.json;
    EXPECT_EQ(f.tag, "") << c.json;
    EXPECT_EQ(f.message, c.message) << c.json;
  }
}

TEST(QueryJson, ConversionErrors) {
  struct Case {
    std::string json;
    std::string message;
    std::string tag = "";
  };
  std::vector<Case> cases = {
      {table_scan_with(operators(257)), "Query has too many operators: 257"},
      {with_source(R"({"type":"FullTableScan","tableName":"t","order":"ASC"})"),
       "expected \"asc\" or \"desc\""},
      {with_source(R"({"type":"FullTableScan","tableName":"1t"})"),
       "Invalid first character '1' in 1t: Identifiers must start with an alphabetic character or "
       "underscore"},
      {with_source(R"({"type":"IndexRange","indexName":"t","range":[]})"),
       "Insufficient components in index name t", "IndexNotEnoughNameComponents"},
      // Range expressions are converted before the index name, and the order last.
      {with_source(
           R"({"type":"IndexRange","indexName":"t","order":"up","range":[{"type":"Eq","fieldPath":"","value":1}]})"),
       "Empty path "},
      {with_source(R"({"type":"IndexRange","indexName":"t","order":"up","range":[]})"),
       "Insufficient components in index name t", "IndexNotEnoughNameComponents"},
      {with_source(R"({"type":"IndexRange","indexName":"t.a","order":"up","range":[]})"),
       "expected \"asc\" or \"desc\""},
      {search_with(R"({"type":"Search","fieldPath":"a..b","value":"x"})"),
       "Identifier cannot be empty"},
      {table_scan_with(R"([{"limit":1},{"filter":{"$field":"."}},{"filter":{"$field":""}}])"),
       "Empty path ."},
  };
  for (const Case& c : cases) {
    Failure f = failure([&] { read(c.json); });
    EXPECT_FALSE(f.json_data) << c.json;
    EXPECT_EQ(f.tag, c.tag) << c.json;
    EXPECT_EQ(f.message, c.message) << c.json;
  }
  EXPECT_EQ(read(table_scan_with(operators(256))).operators.size(), 256u);
  EXPECT_TRUE(read(table_scan_with("[]")).operators.empty());
}

TEST(QueryJson, FilterNestingIsBounded) {
  std::string deep = R"({"$field":"a"})";
  for (int i = 0; i < 80; ++i) deep = R"({"$not":)" + deep + "}";
  Failure f = failure([&] { read(table_scan_with("[{\"filter\":" + deep + "}]")); });
  EXPECT_EQ(f.tag, "TooNestedError");
}

TEST(QueryJson, Fingerprint) {
  const IndexedFields ab({FieldPath::from_str("a"), FieldPath::from_str("b")});
  const std::string text = with_source(
      R"({"type":"IndexRange","indexName":"t.by_ab","range":[{"type":"Eq","fieldPath":"a","value":1}]})",
      R"([{"filter":{"$gt":[{"$field":"b"},{"$literal":2}]}},{"limit":10}])");
  const std::vector<uint8_t> base = fingerprint(read(text), ab);
  EXPECT_EQ(base.size(), 32u);
  // Equal queries, however they were written, give equal fingerprints.
  EXPECT_EQ(fingerprint(read(text), ab), base);
  const std::string reordered =
      R"({"operators":[{"filter":{"$gt":[{"$field":".b"},{"$literal":2.0}]}},{"limit":10}],"source":{"range":[{"value":1,"type":"Eq","fieldPath":"a"}],"order":null,"indexName":"t.by_ab","type":"IndexRange"}})";
  EXPECT_EQ(fingerprint(read(reordered), ab), base);

  // Any change of order, values, operators or the index's fields changes it.
  query::Query desc = read(text);
  std::get<query::IndexRange>(desc.source).order = Order::Desc;
  query::Query other_limit = read(text);
  std::get<query::Limit>(other_limit.operators[1]).count = 11;
  query::Query other_value = read(text);
  std::get<query::IndexRange>(other_value.source).range[0].value = QuorvaValue::int64(1);
  query::Query fewer_ops = read(text);
  fewer_ops.operators.pop_back();
  const IndexedFields ba({FieldPath::from_str("b"), FieldPath::from_str("a")});
  std::vector<std::vector<uint8_t>> all = {base,
                                           fingerprint(desc, ab),
                                           fingerprint(other_limit, ab),
                                           fingerprint(other_value, ab),
                                           fingerprint(fewer_ops, ab),
                                           fingerprint(read(text), ba),
                                           fingerprint(read(text), IndexedFields())};
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " vs " << j;
  }
}

}  // namespace query_json_test
}  // namespace
}  // namespace quorva::common::query_json
