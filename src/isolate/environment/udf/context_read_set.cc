#include "isolate/environment/udf/context_read_set.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

namespace quorva::isolate {

runtime::Future<std::optional<ContextReadSet>> capture_context_read_set(
    database::Transaction& tx, database::TransactionReadSet reads, const IndexVersions* versions) {
  if (!reads.read_set().search().empty()) throw errors::Error("searches can't be done during init");
  ContextReadSet out;
  for (const auto& [index, index_reads] : reads.read_set().indexed()) {
    tx.take_table_mapping_dep();
    const value::TableMapping& mapping = tx.table_mapping_no_deps();
    const value::TabletId& tablet = index.table();
    value::TableName table = mapping.tablet_name(tablet);
    if (!table.is_system()) {
      throw errors::Error(fmt::format("context init read non-system table {}?", table.as_str()));
    }
    std::optional<std::array<uint8_t, 32>> digest =
        co_await tx.hash_index_interval_no_deps(index, table, index_reads.intervals);
    if (!digest) co_return std::nullopt;
    out.dependencies.push_back(ContextReadSet::Dependency{
        mapping.tablet_namespace(tablet), index, std::move(table), index_reads.intervals, *digest});
  }
  if (versions != nullptr) {
    ImportReadCache::Entry deps;
    if (ImportReadCache::add_dependencies(deps, tx, reads, *versions)) {
      out.versions = std::move(deps.depends_on);
    }
  }
  out.reads = std::move(reads);
  co_return out;
}

namespace {

bool same_versions(const ContextReadSet& saved, const IndexVersions* versions) {
  if (versions == nullptr || saved.versions.empty()) return false;
  for (const auto& [index, ts] : saved.versions) {
    auto it = versions->last_modified.find(index);
    if (it == versions->last_modified.end() || !(it->second == ts)) return false;
  }
  return true;
}

}  // namespace

runtime::Future<bool> validate_reused_context(database::Transaction& tx,
                                              const ContextReadSet& saved,
                                              const IndexVersions* versions) {
  // The rows read are unchanged when no in-memory index has changed (`_tables` and `_index`
  // included, so names and namespaces are the same too) and the run has written nothing.
  if (tx.writes().is_empty() && same_versions(saved, versions)) {
    tx.reads().merge(saved.reads);
    co_return true;
  }
  for (const ContextReadSet::Dependency& dep : saved.dependencies) {
    tx.take_table_mapping_dep();
    const value::TableMapping& mapping = tx.table_mapping_no_deps();
    const value::TabletId& tablet = dep.index.table();
    if (!mapping.id_exists(tablet) || !mapping.is_active(tablet)) co_return false;
    if (!(mapping.tablet_namespace(tablet) == dep.ns)) {
      throw errors::Error(fmt::format("{} changed namespace?", tablet.to_string()));
    }
    if (!(mapping.tablet_name(tablet) == dep.table)) {
      throw errors::Error(fmt::format("{} changed name?", tablet.to_string()));
    }
    std::optional<std::array<uint8_t, 32>> digest =
        co_await tx.hash_index_interval_no_deps(dep.index, dep.table, dep.intervals);
    if (!digest || *digest != dep.digest) co_return false;
  }
  tx.reads().merge(saved.reads);
  co_return true;
}

}  // namespace quorva::isolate
