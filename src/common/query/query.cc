#include "common/query/query.h"

namespace quorva::common::query {

Query Query::get(value::TableName table, const value::DeveloperDocumentId& id) {
  IndexRange range{IndexName::by_id(std::move(table)), {}, Order::Asc};
  range.range.push_back(IndexRangeExpression::eq(value::FieldPath::from_str("_id"), id.to_value()));
  return Query{std::move(range), {}};
}

Query Query::full_table_scan(value::TableName table, Order order) {
  return Query{FullTableScan{std::move(table), order}, {}};
}

Query Query::index_range(IndexRange range) { return Query{std::move(range), {}}; }

Query Query::search(Search search) { return Query{std::move(search), {}}; }

Query& Query::filter(Expression e) & {
  operators.emplace_back(Filter{std::move(e)});
  return *this;
}
Query&& Query::filter(Expression e) && { return std::move(filter(std::move(e))); }

Query& Query::limit(uint64_t count) & {
  operators.emplace_back(Limit{count});
  return *this;
}
Query&& Query::limit(uint64_t count) && { return std::move(limit(count)); }

}  // namespace quorva::common::query
