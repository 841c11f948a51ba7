#pragma once
// The searches of the database's text search tests: documents of `messages` with a "body" text
// and a "channel" filter field, searched by the index `messages.search` through the query engine.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/query/search.h"
#include "common/version/client_version.h"
#include "database/query/mod.h"
#include "database/transaction.h"

namespace quorva::database::testing {

inline common::query::Search message_search(const std::string& text,
                                            const std::optional<std::string>& channel) {
  std::vector<common::query::SearchFilterExpression> filters{
      common::query::SearchFilterExpression::search(value::FieldPath::from_str("body"), text)};
  if (channel) {
    filters.push_back(common::query::SearchFilterExpression::eq(
        value::FieldPath::from_str("channel"),
        common::types::MaybeValue(value::QuorvaValue::string(*channel))));
  }
  return common::query::Search{
      std::move(filters), value::TableName::from_str("messages"),
      common::types::IndexName::create(value::TableName::from_str("messages"), "search")};
}

// The bodies the query engine returns, best first. `prefix`: a client that knows fuzzy search,
// whose last word matches as a prefix.
inline runtime::Future<std::vector<std::string>> search_bodies(Transaction& tx, std::string text,
                                                               bool prefix,
                                                               std::optional<std::string> channel) {
  query::ClientVersionOpt version;
  if (prefix) version = common::version::ClientVersion::parse("npm-1.7.0");
  auto q = query::DeveloperQuery::new_bounded(
      tx, value::TableNamespace::global(),
      common::query::Query::search(message_search(text, channel)), query::QueryPaging::unpaged(),
      version, query::TableFilter::ExcludePrivateSystemTables);
  std::vector<std::string> out;
  for (;;) {
    query::QueryBatch batch;
    batch.emplace(1, std::make_pair(&q, std::optional<uint64_t>()));
    auto results = co_await query::query_batch_next(std::move(batch), tx);
    auto& r = results.at(1);
    if (auto* e = std::get_if<errors::Error>(&r)) throw std::move(*e);
    auto& item = std::get<std::optional<query::DocumentAndTs>>(r);
    if (!item.has_value()) co_return out;
    out.emplace_back(item->first.value.get("body")->as_string()->as_str());
  }
}

}  // namespace quorva::database::testing
