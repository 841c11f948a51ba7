#include "common/query_json/query_json.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "base/json/record.h"
#include "value/pending_value.h"
#include "value/sha256.h"

namespace quorva::common::query_json {

using query::IndexRangeExpression;
using query::Order;
using query::SearchFilterExpression;
using types::MaybeValue;

namespace {

// ---------------------------------------------------------------------------------------------
// Reading records from a tree

// Walks the members of a struct record: each declared key is handed to `on_field` with its
// index, in member order; a declared key given twice fails before its value is read; other keys
// are skipped unread. Returns which keys were seen.
template <size_t N, typename F>
std::bitset<N> read_members(json::Object& o, const std::array<std::string_view, N>& fields,
                            F&& on_field) {
  std::bitset<N> seen;
  for (json::Member& m : o) {
    for (size_t i = 0; i < N; ++i) {
      if (m.key != fields[i]) continue;
      if (seen[i]) json::fail_data(json::duplicate_field(fields[i]));
      seen[i] = true;
      on_field(i, m.value);
      break;
    }
  }
  return seen;
}

// Missing required fields are reported after the walk, in declaration order.
template <size_t N>
void require(const std::bitset<N>& seen, const std::array<std::string_view, N>& fields,
             std::initializer_list<size_t> required) {
  for (size_t i : required) {
    if (!seen[i]) json::fail_data(json::missing_field(fields[i]));
  }
}

std::string take_string(json::Value& v) {
  if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), "a string"));
  return std::move(v.as_string());
}

std::optional<std::string> take_optional_string(json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return take_string(v);
}

json::Array& expect_array(json::Value& v) {
  if (!v.is_array()) json::fail_data(json::invalid_type(json::describe(v), "a sequence"));
  return v.as_array();
}

json::Object& expect_object(json::Value& v, std::string_view expected) {
  if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), expected));
  return v.as_object();
}

// The tag of an internally tagged record: the value of its first "type" member, which must be
// one of `names`. Returns the index of the name.
template <size_t N>
size_t read_tag(const json::Object& o, const std::array<std::string_view, N>& names) {
  const json::Value* tag = o.find("type");
  if (tag == nullptr) json::fail_data(json::missing_field("type"));
  if (!tag->is_string()) {
    json::fail_data(json::invalid_type(json::describe(*tag), "variant identifier"));
  }
  const std::string& text = tag->as_string();
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i]) return i;
  }
  json::fail_data(
      json::unknown_variant(text, json::expected_names(std::span<const std::string_view>(names))));
}

constexpr std::array<std::string_view, 3> kFieldPathAndValueFields = {"type", "fieldPath", "value"};

JsonFieldPathAndValue read_field_path_and_value(json::Object& o, bool value_is_text) {
  JsonFieldPathAndValue out;
  auto seen = read_members(o, kFieldPathAndValueFields, [&](size_t i, json::Value& v) {
    if (i == 1) {
      out.field_path = take_string(v);
    } else if (i == 2) {
      if (value_is_text) {
        out.value = json::Value(take_string(v));
      } else {
        out.value = std::move(v);
      }
    }
  });
  require(seen, kFieldPathAndValueFields, {1, 2});
  return out;
}

constexpr std::array<std::string_view, 5> kRangeKinds = {"Eq", "Gt", "Gte", "Lt", "Lte"};

JsonIndexRangeExpression read_range_expression(json::Value& v) {
  json::Object& o = expect_object(v, "internally tagged enum JsonIndexRangeExpression");
  size_t kind = read_tag(o, kRangeKinds);
  return {static_cast<IndexRangeExpression::Kind>(kind), read_field_path_and_value(o, false)};
}

constexpr std::array<std::string_view, 2> kSearchFilterKinds = {"Search", "Eq"};

JsonSearchFilterExpression read_search_filter(json::Value& v) {
  json::Object& o = expect_object(v, "internally tagged enum JsonSearchFilterExpression");
  auto kind = static_cast<JsonSearchFilterExpression::Kind>(read_tag(o, kSearchFilterKinds));
  return {kind, read_field_path_and_value(o, kind == JsonSearchFilterExpression::Kind::Search)};
}

constexpr std::array<std::string_view, 3> kSourceKinds = {"FullTableScan", "IndexRange", "Search"};
constexpr std::array<std::string_view, 3> kFullTableScanFields = {"type", "tableName", "order"};
constexpr std::array<std::string_view, 4> kIndexRangeFields = {"type", "indexName", "range",
                                                               "order"};
constexpr std::array<std::string_view, 3> kSearchFields = {"type", "indexName", "filters"};

JsonQuerySource read_source(json::Value& v) {
  json::Object& o = expect_object(v, "internally tagged enum JsonQuerySource");
  switch (read_tag(o, kSourceKinds)) {
    case 0: {
      JsonFullTableScan out;
      auto seen = read_members(o, kFullTableScanFields, [&](size_t i, json::Value& m) {
        if (i == 1) out.table_name = take_string(m);
        if (i == 2) out.order = take_optional_string(m);
      });
      require(seen, kFullTableScanFields, {1});
      return out;
    }
    case 1: {
      JsonQueryIndexRange out;
      auto seen = read_members(o, kIndexRangeFields, [&](size_t i, json::Value& m) {
        if (i == 1) out.index_name = take_string(m);
        if (i == 2) {
          json::Array& elements = expect_array(m);
          out.range.reserve(elements.size());
          for (json::Value& e : elements) out.range.push_back(read_range_expression(e));
        }
        if (i == 3) out.order = take_optional_string(m);
      });
      require(seen, kIndexRangeFields, {1, 2});
      return out;
    }
    default: {
      JsonSearch out;
      auto seen = read_members(o, kSearchFields, [&](size_t i, json::Value& m) {
        if (i == 1) out.index_name = take_string(m);
        if (i == 2) {
          json::Array& elements = expect_array(m);
          out.filters.reserve(elements.size());
          for (json::Value& e : elements) out.filters.push_back(read_search_filter(e));
        }
      });
      require(seen, kSearchFields, {1, 2});
      return out;
    }
  }
}

constexpr std::array<std::string_view, 2> kOperatorKeys = {"filter", "limit"};

uint64_t read_limit(const json::Value& v) {
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    if (n.kind() == json::NumberKind::kUnsigned) return *n.as_u64();
    if (n.kind() == json::NumberKind::kSigned) {
      json::fail_data(json::invalid_value(json::describe(v), "u64"));
    }
  }
  json::fail_data(json::invalid_type(json::describe(v), "u64"));
}

JsonQueryOperator read_operator(json::Value& v) {
  if (v.is_string()) {
    const std::string& key = v.as_string();
    if (key == kOperatorKeys[0] || key == kOperatorKeys[1]) {
      json::fail_data(json::invalid_type("unit variant", "newtype variant"));
    }
    json::fail_data(json::unknown_variant(
        key, json::expected_names(std::span<const std::string_view>(kOperatorKeys))));
  }
  if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), "string or map"));
  json::Object& o = v.as_object();
  if (o.size() != 1) json::fail_data(json::invalid_value("map", "map with a single key"));
  json::Member& m = o[0];
  if (m.key == kOperatorKeys[0]) return {JsonExpression::deserialize(std::move(m.value))};
  if (m.key == kOperatorKeys[1]) return {read_limit(m.value)};
  json::fail_data(json::unknown_variant(
      m.key, json::expected_names(std::span<const std::string_view>(kOperatorKeys))));
}

constexpr std::array<std::string_view, 2> kQueryFields = {"source", "operators"};

// ---------------------------------------------------------------------------------------------
// Conversions

Order read_order(const std::optional<std::string>& order) {
  if (!order || *order == "asc") return Order::Asc;
  if (*order == "desc") return Order::Desc;
  throw errors::Error("expected \"asc\" or \"desc\"");
}

json::Object tagged(std::string_view type) {
  json::Object o;
  o.push_back("type", json::Value(type));
  return o;
}

json::Value write_field_path_and_value(std::string_view type, JsonFieldPathAndValue body) {
  json::Object o = tagged(type);
  o.push_back("fieldPath", json::Value(std::move(body.field_path)));
  o.push_back("value", std::move(body.value));
  return json::Value(std::move(o));
}

json::Value write_source(JsonQuerySource source) {
  return std::visit(
      [](auto&& s) -> json::Value {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, JsonFullTableScan>) {
          json::Object o = tagged(kSourceKinds[0]);
          o.push_back("tableName", json::Value(std::move(s.table_name)));
          o.push_back("order", s.order ? json::Value(std::move(*s.order)) : json::Value());
          return json::Value(std::move(o));
        } else if constexpr (std::is_same_v<T, JsonQueryIndexRange>) {
          json::Object o = tagged(kSourceKinds[1]);
          o.push_back("indexName", json::Value(std::move(s.index_name)));
          json::Array range;
          range.reserve(s.range.size());
          for (JsonIndexRangeExpression& e : s.range) {
            range.push_back(write_field_path_and_value(kRangeKinds[static_cast<size_t>(e.kind)],
                                                       std::move(e.body)));
          }
          o.push_back("range", json::Value(std::move(range)));
          o.push_back("order", s.order ? json::Value(std::move(*s.order)) : json::Value());
          return json::Value(std::move(o));
        } else {
          json::Object o = tagged(kSourceKinds[2]);
          o.push_back("indexName", json::Value(std::move(s.index_name)));
          json::Array filters;
          filters.reserve(s.filters.size());
          for (JsonSearchFilterExpression& f : s.filters) {
            filters.push_back(write_field_path_and_value(
                kSearchFilterKinds[static_cast<size_t>(f.kind)], std::move(f.body)));
          }
          o.push_back("filters", json::Value(std::move(filters)));
          return json::Value(std::move(o));
        }
      },
      std::move(source));
}

bool is_undefined_marker(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Object& o = v.as_object();
  return o.size() == 1 && o[0].key == "$undefined" && o[0].value.is_null();
}

}  // namespace

JsonQuery read_json_query(json::Value json) {
  json::Object& o = expect_object(json, "struct JsonQuery");
  std::optional<JsonQuerySource> source;
  std::vector<JsonQueryOperator> operators;
  auto seen = read_members(o, kQueryFields, [&](size_t i, json::Value& v) {
    if (i == 0) {
      source = read_source(v);
    } else {
      json::Array& elements = expect_array(v);
      operators.reserve(elements.size());
      for (json::Value& e : elements) operators.push_back(read_operator(e));
    }
  });
  require(seen, kQueryFields, {0, 1});
  return JsonQuery{std::move(*source), std::move(operators)};
}

json::Value write_json_query(JsonQuery q) {
  json::Array operators;
  operators.reserve(q.operators.size());
  for (JsonQueryOperator& op : q.operators) {
    json::Object o;
    if (auto* filter = std::get_if<JsonExpression>(&op.v)) {
      o.push_back("filter", std::move(*filter).serialize());
    } else {
      o.push_back("limit", json::Value(std::get<uint64_t>(op.v)));
    }
    operators.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.push_back("source", write_source(std::move(q.source)));
  o.push_back("operators", json::Value(std::move(operators)));
  return json::Value(std::move(o));
}

MaybeValue range_value(const json::Value& json) {
  if (is_undefined_marker(json)) return MaybeValue::undefined();
  // No real commit can reach the largest timestamp, so a bound on a placeholder covers every
  // document the transaction will write.
  constexpr uint64_t kMaxTimestamp = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return MaybeValue(value::PendingValue::from_uncommitted_json(json).into_resolved(kMaxTimestamp));
}

IndexRangeExpression range_expression_from_json(JsonIndexRangeExpression e) {
  value::FieldPath path = value::FieldPath::from_str(e.body.field_path);
  MaybeValue v = range_value(e.body.value);
  return IndexRangeExpression{e.kind, std::move(path), std::move(v)};
}

JsonIndexRangeExpression range_expression_to_json(IndexRangeExpression e) {
  return {e.kind, {e.path.to_string(), e.value.to_internal_json()}};
}

SearchFilterExpression search_filter_from_json(JsonSearchFilterExpression e) {
  value::FieldPath path = value::FieldPath::from_str(e.body.field_path);
  if (e.kind == JsonSearchFilterExpression::Kind::Search) {
    // The reader only makes text values here; a record built by hand may hold anything.
    return SearchFilterExpression::search(std::move(path), take_string(e.body.value));
  }
  return SearchFilterExpression::eq(std::move(path), MaybeValue::from_internal_json(e.body.value));
}

JsonSearchFilterExpression search_filter_to_json(SearchFilterExpression e) {
  if (auto* s = std::get_if<SearchFilterExpression::Search>(&e.v)) {
    return {JsonSearchFilterExpression::Kind::Search,
            {s->path.to_string(), json::Value(std::move(s->text))}};
  }
  auto& eq = std::get<SearchFilterExpression::Eq>(e.v);
  return {JsonSearchFilterExpression::Kind::Eq, {eq.path.to_string(), eq.value.to_internal_json()}};
}

query::QuerySource source_from_json(JsonQuerySource source) {
  return std::visit(
      [](auto&& s) -> query::QuerySource {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, JsonFullTableScan>) {
          value::TableName table = value::TableName::from_str(s.table_name);
          return query::FullTableScan{std::move(table), read_order(s.order)};
        } else if constexpr (std::is_same_v<T, JsonQueryIndexRange>) {
          std::vector<IndexRangeExpression> range;
          range.reserve(s.range.size());
          for (JsonIndexRangeExpression& e : s.range) {
            range.push_back(range_expression_from_json(std::move(e)));
          }
          types::IndexName name = types::IndexName::from_str(s.index_name);
          return query::IndexRange{std::move(name), std::move(range), read_order(s.order)};
        } else {
          std::vector<SearchFilterExpression> filters;
          filters.reserve(s.filters.size());
          for (JsonSearchFilterExpression& f : s.filters) {
            filters.push_back(search_filter_from_json(std::move(f)));
          }
          types::IndexName name = types::IndexName::from_str(s.index_name);
          value::TableName table = name.table();
          return query::Search{std::move(filters), std::move(table), std::move(name)};
        }
      },
      std::move(source));
}

JsonQuerySource source_to_json(query::QuerySource source) {
  auto order_text = [](Order order) -> std::optional<std::string> {
    return std::string(order == Order::Asc ? "asc" : "desc");
  };
  return std::visit(
      [&](auto&& s) -> JsonQuerySource {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, query::FullTableScan>) {
          return JsonFullTableScan{s.table_name.to_string(), order_text(s.order)};
        } else if constexpr (std::is_same_v<T, query::IndexRange>) {
          std::vector<JsonIndexRangeExpression> range;
          range.reserve(s.range.size());
          for (IndexRangeExpression& e : s.range) {
            range.push_back(range_expression_to_json(std::move(e)));
          }
          return JsonQueryIndexRange{s.index_name.to_string(), std::move(range),
                                     order_text(s.order)};
        } else {
          std::vector<JsonSearchFilterExpression> filters;
          filters.reserve(s.filters.size());
          for (SearchFilterExpression& f : s.filters) {
            filters.push_back(search_filter_to_json(std::move(f)));
          }
          return JsonSearch{s.index_name.to_string(), std::move(filters)};
        }
      },
      std::move(source));
}

query::Query query_from_json(json::Value json) {
  JsonQuery q = read_json_query(std::move(json));
  if (q.operators.size() > kMaxQueryOperators) {
    throw errors::Error(fmt::format("Query has too many operators: {}", q.operators.size()));
  }
  query::Query out{source_from_json(std::move(q.source)), {}};
  out.operators.reserve(q.operators.size());
  for (JsonQueryOperator& op : q.operators) {
    if (auto* filter = std::get_if<JsonExpression>(&op.v)) {
      out.operators.emplace_back(query::Filter{std::move(*filter).into_expression()});
    } else {
      out.operators.emplace_back(query::Limit{std::get<uint64_t>(op.v)});
    }
  }
  return out;
}

json::Value query_to_json(query::Query q) {
  JsonQuery out{source_to_json(std::move(q.source)), {}};
  out.operators.reserve(q.operators.size());
  for (query::QueryOperator& op : q.operators) {
    if (auto* filter = std::get_if<query::Filter>(&op)) {
      out.operators.push_back({JsonExpression::from(std::move(filter->expression))});
    } else {
      out.operators.push_back({std::get<query::Limit>(op).count});
    }
  }
  return write_json_query(std::move(out));
}

std::vector<uint8_t> fingerprint(const query::Query& q,
                                 const types::IndexedFields& indexed_fields) {
  json::Array fields;
  fields.reserve(indexed_fields.len());
  for (const value::FieldPath& path : indexed_fields)
    fields.push_back(json::Value(path.to_string()));
  json::Object o;
  o.push_back("query", query_to_json(q));
  o.push_back("indexed_fields", json::Value(std::move(fields)));
  return value::Sha256::hash(json::to_string(json::Value(std::move(o)))).to_vec();
}

}  // namespace quorva::common::query_json
