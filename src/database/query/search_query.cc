#include "database/query/search_query.h"

// g++ 12 misreads the coroutine frame allocator of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "common/version/version_knobs.h"
#include "database/query/index_reads.h"
#include "database/transaction.h"
#include "indexing/index_registry.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::database::query {

namespace {

quorva::metrics::Lazy<quorva::metrics::HistogramVec> DATABASE_SEARCH_ITERATOR_NEXT_SECONDS{[] {
  return quorva::metrics::register_histogram_vec(
      "database_search_iterator_next_seconds",
      "Time to fetch the next document in a search query iterator",
      {std::string(quorva::metrics::kStatusLabel)});
}};

bool key_after(const common::index::IndexKeyBytes& key, const CursorPosition& position) {
  const common::interval::BinaryKey* bound = position.after_key();
  return bound != nullptr && common::interval::compare_keys(key.as_span(), bound->bytes()) > 0;
}

}  // namespace

SearchQuery::SearchQuery(common::query::Search query, StableIndexName stable_index_name,
                         ClientVersionOpt version, index_range::CursorInterval cursor_interval)
    : query_(std::move(query)),
      cursor_interval_(std::move(cursor_interval)),
      stable_index_name_(std::move(stable_index_name)),
      version_(std::move(version)) {}

SearchVersion SearchQuery::search_version_for(const ClientVersionOpt& version) {
  if (!version.has_value()) return SearchVersion::V1;
  const semver::Version* v = version->version.semver();
  if (v == nullptr) return SearchVersion::V1;
  return *v >= *common::version::MIN_NPM_VERSION_FOR_FUZZY_SEARCH ? SearchVersion::V2
                                                                  : SearchVersion::V1;
}

SearchVersion SearchQuery::get_cli_gated_search_version() const {
  return search_version_for(version_);
}

void SearchQuery::feed(IndexRangeResponse /*response*/) {
  throw errors::Error("cannot feed an index range response into a search query");
}

bool SearchQuery::is_approaching_data_limit() const noexcept {
  if (!results_.has_value()) return false;
  const uint64_t bytes_knob = *common::knobs::TRANSACTION_MAX_READ_SIZE_BYTES;
  const uint64_t soft_bytes = bytes_knob / 4 * 3 + (bytes_knob % 4) * 3 / 4;
  return results_->next_index > kMaxSearchResults * 3 / 4 || results_->bytes_read > soft_bytes;
}

std::optional<common::types::TabletIndexName> SearchQuery::tablet_index_name() const {
  const common::types::TabletIndexName* name = stable_index_name_.tablet_index_name();
  if (name == nullptr) return std::nullopt;
  return *name;
}

runtime::Future<void> SearchQuery::run_search(Transaction& tx) {
  const SearchVersion version = get_cli_gated_search_version();
  common::query::Search search = query_;
  const common::types::TabletIndexName* index_name = stable_index_name_.tablet_index_name();

  TextSearchCandidates candidates;
  if (index_name != nullptr) {
    if (!search.is_empty()) {
      const value::TableMapping& tables = tx.table_mapping();
      value::TableNamespace ns = tables.tablet_namespace(index_name->table());
      common::components::ComponentPath path = tx.component_registry().must_component_path(
          ns.component_id().value_or(value::ComponentId::root()), tx.reads());
      common::query::InternalSearch internal = search.to_internal(*index_name);
      common::types::IndexName printable = internal.printable_index_name();
      indexing::Index index = tx.index().require_enabled(tx.reads(), *index_name, printable);
      const uint64_t pricing_size = index.config().estimate_pricing_size_bytes();
      candidates =
          co_await tx.index().search(tx.reads(), std::move(internal), *index_name, version);
      if (const auto& usage = tx.usage_tracker(); usage != nullptr) {
        usage->track_text_query(path, printable.to_string(), pricing_size);
      }
    }
  } else {
    const auto& missing = std::get<StableIndexName::Missing>(stable_index_name_.variant());
    throw indexing::index_not_found_error(missing.name);
  }

  TextSearchCandidates kept;
  for (auto& candidate : candidates) {
    const common::index::IndexKeyBytes& key = candidate.second;
    if (const auto& curr = cursor_interval_.curr_exclusive; curr.has_value()) {
      if (curr->is_end() || !key_after(key, *curr)) continue;
    }
    if (const auto& end = cursor_interval_.end_inclusive; end.has_value() && !end->is_end()) {
      if (key_after(key, *end)) continue;
    }
    kept.push_back(std::move(candidate));
  }
  const value::TableMapping& tables = tx.table_mapping_no_deps();
  value::TableNamespace ns = tables.tablet_namespace(index_name->table());
  value::TableNumber table_number = tables.tablet_number(index_name->table());
  results_.emplace(
      SearchResultIterator{std::move(kept), std::move(ns), 0, 0, version_, table_number});
}

runtime::Future<StreamStep> SearchQuery::next(Transaction& tx,
                                              std::optional<uint64_t> /*prefetch_hint*/) {
  if (!results_.has_value()) co_await run_search(tx);

  quorva::metrics::StatusTimer timer(*DATABASE_SEARCH_ITERATOR_NEXT_SECONDS);
  co_await runtime::consume_budget();
  SearchResultIterator& it = *results_;
  if (it.next_index == kMaxSearchResults) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "SearchQueryScannedTooManyDocumentsError",
        fmt::format("Search query scanned too many documents (fetched {}). Consider using a "
                    "smaller limit, paginating the query, or using a filter field to limit the "
                    "number of documents pulled from the search index.",
                    kMaxSearchResults)));
  }
  if (it.next_index >= it.candidates.size()) {
    if (cursor_interval_.end_inclusive.has_value() && !cursor_interval_.end_inclusive->is_end()) {
      cursor_interval_.curr_exclusive = cursor_interval_.end_inclusive;
    } else {
      cursor_interval_.curr_exclusive = CursorPosition::end();
    }
    timer.finish();
    co_return StreamStep::end();
  }
  const auto& [candidate, key] = it.candidates[it.next_index];
  ++it.next_index;
  value::DeveloperDocumentId id(it.table_number, candidate.id);
  std::optional<DocumentAndTs> loaded = co_await get_with_ts(tx, it.ns, id, it.version);
  if (!loaded.has_value()) {
    throw errors::Error(fmt::format("Unable to load search result {}@{}", id.to_string(),
                                    candidate.ts.debug_string()));
  }
  it.bytes_read += loaded->first.size();
  if (!(loaded->second == candidate.ts)) {
    throw errors::Error(fmt::format(
        "Search result has incorrect timestamp. There's a bug in our search logic. id:{} "
        "existing_doc_ts:{} candidate_ts:{}",
        id.to_string(), loaded->second.debug_string(), candidate.ts.debug_string()));
  }
  cursor_interval_.curr_exclusive = CursorPosition::after(common::interval::BinaryKey(key.bytes()));
  timer.finish();
  co_return StreamStep::produced(std::move(loaded));
}

}  // namespace quorva::database::query
