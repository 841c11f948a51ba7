#include "common/query/search.h"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/sha256.h"
#include "value/sorting.h"

namespace quorva::common::query {

std::vector<uint8_t> search_value_to_bytes(const value::QuorvaValue* v) {
  if (v == nullptr) return {value::sort_tag::kAbsent};
  value::SortKeyBuffer key = value::sort_key(*v);
  if (key.size() < FilterValue::kMaxLen) return key;
  // Long keys are hashed so that filter terms stay small; equality of values is all the filters
  // need, and the digest keeps it.
  return value::Sha256::hash(std::span<const uint8_t>(key)).to_vec();
}

FilterValue FilterValue::from_search_value(const value::QuorvaValue* v) {
  FilterValue out;
  out.bytes_ = search_value_to_bytes(v);
  return out;
}

IndexName InternalSearch::printable_index_name() const {
  return index_name.map_table([this](const value::TabletId&) { return table_name; });
}

bool Search::is_empty() const {
  for (const SearchFilterExpression& f : filters) {
    if (const auto* s = std::get_if<SearchFilterExpression::Search>(&f.v)) return s->text.empty();
  }
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "MissingSearchFilterError",
      fmt::format("Search query against {} does not contain any search filters. You must include "
                  "a search filter like `q.search(\"field\", searchText)`.",
                  index_name.display())));
}

InternalSearch Search::to_internal(TabletIndexName name) const {
  std::vector<InternalSearchFilterExpression> out;
  out.reserve(filters.size());
  for (const SearchFilterExpression& f : filters) {
    if (const auto* s = std::get_if<SearchFilterExpression::Search>(&f.v)) {
      out.push_back({InternalSearchFilterExpression::Search{s->path, s->text}});
    } else {
      const auto& eq = std::get<SearchFilterExpression::Eq>(f.v);
      out.push_back(
          {InternalSearchFilterExpression::Eq{eq.path, FilterValue::from_search_value(eq.value)}});
    }
  }
  return InternalSearch{std::move(out), table, std::move(name)};
}

}  // namespace quorva::common::query
