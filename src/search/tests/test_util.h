#pragma once
// Small builders shared by the text index layer's tests: specs, documents and searches.
#include <string>
#include <string_view>
#include <vector>

#include "common/query/search.h"
#include "common/search_index/text_index.h"
#include "indexing/tests/test_util.h"

namespace quorva::search::testing {

using indexing::testing::obj;
using indexing::testing::path;
using value::QuorvaValue;

inline common::search_index::TextIndexSpec spec(std::string_view search,
                                                std::vector<std::string> filters = {}) {
  common::search_index::TextIndexSpec s{path(search), {}};
  for (const auto& f : filters) s.filter_fields.insert(path(f));
  return s;
}

inline common::document::ResolvedDocument doc(uint32_t n, value::QuorvaObject fields) {
  static const indexing::testing::Tables tables;
  return indexing::testing::user_doc(tables, tables.users, n, std::move(fields));
}

inline QuorvaValue str(std::string_view s) { return QuorvaValue::string(s); }

using common::query::InternalSearchFilterExpression;
inline InternalSearchFilterExpression search_expr(std::string_view p, std::string text) {
  return {InternalSearchFilterExpression::Search{path(p), std::move(text)}};
}
inline InternalSearchFilterExpression eq_expr(std::string_view p, const QuorvaValue* v) {
  return {InternalSearchFilterExpression::Eq{path(p),
                                             common::query::FilterValue::from_search_value(v)}};
}
inline common::query::InternalSearch internal_search(
    std::vector<InternalSearchFilterExpression> f) {
  static const indexing::testing::Tables tables;
  return {std::move(f), value::TableName::from_str("app"),
          common::types::TabletIndexName::create(tables.users, "search_body")};
}

}  // namespace quorva::search::testing
