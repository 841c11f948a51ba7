#pragma once
// Database queries as functions, system-table models and the sync layer express them: where the
// documents come from (a whole table, a range of one index, or a text search), the filters and
// limits applied to them in order, and the cursor where a paginated run stopped.
//
// Everything here is a plain value, copied field by field. The JSON wire form and the query
// fingerprint (which binds a cursor to its query) live in common/query_json.
#include <cstdint>
#include <variant>
#include <vector>

#include "common/interval/interval.h"
#include "common/query/cursor.h"
#include "common/query/expression.h"
#include "common/query/index_range.h"
#include "common/query/search.h"
#include "value/id_v6.h"
#include "value/table_name.h"

namespace quorva::common::query {

using interval::Order;

struct FullTableScan {
  value::TableName table_name;
  Order order = Order::Asc;
  friend bool operator==(const FullTableScan&, const FullTableScan&) = default;
};

// ---------------------------------------------------------------------------------------------
// The query

using QuerySource = std::variant<FullTableScan, IndexRange, Search>;

struct Filter {
  Expression expression;
  friend bool operator==(const Filter&, const Filter&) = default;
};
struct Limit {
  uint64_t count;
  friend bool operator==(const Limit&, const Limit&) = default;
};
// A filter keeps a document when its expression is true, drops it when false, and fails the query
// otherwise; a limit lets at most `count` documents pass.
using QueryOperator = std::variant<Filter, Limit>;

struct Query {
  QuerySource source;
  // Applied in order to what the source yields.
  std::vector<QueryOperator> operators;

  // The point query for one document: the table's `by_id` index, `_id` equal to the id's string
  // value, ascending, no operators.
  static Query get(value::TableName table, const value::DeveloperDocumentId& id);
  static Query full_table_scan(value::TableName table, Order order);
  static Query index_range(IndexRange range);
  static Query search(Search search);

  // Appends a filter or a limit.
  Query& filter(Expression e) &;
  Query&& filter(Expression e) &&;
  Query& limit(uint64_t count) &;
  Query&& limit(uint64_t count) &&;

  friend bool operator==(const Query&, const Query&) = default;
};

}  // namespace quorva::common::query
