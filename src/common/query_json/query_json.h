#pragma once
// The JSON wire form of queries, as the runtime's query builder sends them to the "queryStream"
// and "queryPage" system calls, and the query fingerprint that binds a cursor to its query.
//
//   {"source": <source>, "operators": [<operator>, ...]}           (at most 256 operators)
//   source:    {"type": "FullTableScan", "tableName": t, "order": "asc"|"desc"|null (optional)}
//              {"type": "IndexRange", "indexName": "t.idx", "range": [<range>...], "order": ...}
//              {"type": "Search", "indexName": "t.idx", "filters": [<condition>...]}
//   range:     {"type": "Eq"|"Gt"|"Gte"|"Lt"|"Lte", "fieldPath": "a.b", "value": <value>}
//              (the value may be {"$undefined": null}, and may hold {"$commitTs": null}
//              placeholders, read as the largest timestamp)
//   condition: {"type": "Search", "fieldPath": p, "value": text}
//              {"type": "Eq", "fieldPath": p, "value": <value or {"$undefined": null}>}
//   operator:  {"filter": <expression JSON>} or {"limit": <u64>}
//
// Reading is two steps: the tree is first read whole into the typed records below (shape errors:
// the JSON reader's standard texts, no error metadata; unknown keys are skipped except in an
// operator object), then converted into a `Query` (the errors of table names, index names, field
// paths and values, unchanged). Only objects are accepted for records, never the array form.
//
// Writing cannot fail and always writes the same keys in the same order (the fingerprint hashes
// the printed text): query "source", "operators"; FullTableScan "type", "tableName", "order";
// IndexRange "type", "indexName", "range", "order"; Search "type", "indexName", "filters"; range
// expressions and conditions "type", "fieldPath", "value". "order" is always written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/query/query.h"
#include "common/query_json/expression_json.h"
#include "common/types/indexed_fields.h"
#include "common/types/maybe_value.h"

namespace quorva::common::query_json {

inline constexpr size_t kMaxQueryOperators = 256;

// ---------------------------------------------------------------------------------------------
// Typed records of the form

struct JsonFieldPathAndValue {
  std::string field_path;
  json::Value value;
  friend bool operator==(const JsonFieldPathAndValue&, const JsonFieldPathAndValue&) = default;
};

struct JsonIndexRangeExpression {
  query::IndexRangeExpression::Kind kind;
  JsonFieldPathAndValue body;
  friend bool operator==(const JsonIndexRangeExpression&,
                         const JsonIndexRangeExpression&) = default;
};

struct JsonSearchFilterExpression {
  // "Search": the search text as a JSON string. "Eq": any JSON value.
  enum class Kind : uint8_t { Search, Eq };
  Kind kind;
  JsonFieldPathAndValue body;
  friend bool operator==(const JsonSearchFilterExpression&,
                         const JsonSearchFilterExpression&) = default;
};

struct JsonFullTableScan {
  std::string table_name;
  std::optional<std::string> order;
  friend bool operator==(const JsonFullTableScan&, const JsonFullTableScan&) = default;
};

struct JsonQueryIndexRange {
  std::string index_name;
  std::vector<JsonIndexRangeExpression> range;
  std::optional<std::string> order;
  friend bool operator==(const JsonQueryIndexRange&, const JsonQueryIndexRange&) = default;
};

struct JsonSearch {
  std::string index_name;
  std::vector<JsonSearchFilterExpression> filters;
  friend bool operator==(const JsonSearch&, const JsonSearch&) = default;
};

using JsonQuerySource = std::variant<JsonFullTableScan, JsonQueryIndexRange, JsonSearch>;

struct JsonQueryOperator {
  std::variant<JsonExpression, uint64_t> v;  // a filter, or a limit
  friend bool operator==(const JsonQueryOperator&, const JsonQueryOperator&) = default;
};

struct JsonQuery {
  JsonQuerySource source;
  std::vector<JsonQueryOperator> operators;
  friend bool operator==(const JsonQuery&, const JsonQuery&) = default;
};

// Shape reading and writing of the records (trees are moved from).
JsonQuery read_json_query(json::Value json);
json::Value write_json_query(JsonQuery q);

// ---------------------------------------------------------------------------------------------
// Conversions between the records and the query model

query::QuerySource source_from_json(JsonQuerySource source);
JsonQuerySource source_to_json(query::QuerySource source);
query::IndexRangeExpression range_expression_from_json(JsonIndexRangeExpression e);
JsonIndexRangeExpression range_expression_to_json(query::IndexRangeExpression e);
query::SearchFilterExpression search_filter_from_json(JsonSearchFilterExpression e);
JsonSearchFilterExpression search_filter_to_json(query::SearchFilterExpression e);

// The value of a range expression: exactly {"$undefined": null} is undefined; anything else is
// read as a value that may hold commit-timestamp placeholders, each resolved to the Int64
// 9223372036854775807.
types::MaybeValue range_value(const json::Value& json);

// The whole conversions. Reading fails with "Query has too many operators: {}" beyond 256.
query::Query query_from_json(json::Value json);
json::Value query_to_json(query::Query q);

// The 32-byte SHA-256 digest of the compact JSON text of
//   {"query": <query_to_json(q)>, "indexed_fields": [<dotted path>, ...]}
// with `indexed_fields` the fields of the index the query reads. Equal queries over equal fields
// give equal fingerprints; any change of source, operators, values, order or fields changes it.
std::vector<uint8_t> fingerprint(const query::Query& q, const types::IndexedFields& indexed_fields);

}  // namespace quorva::common::query_json
