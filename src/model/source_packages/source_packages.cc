#include "model/source_packages/source_packages.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unordered_set>

#include "common/document/resolved_document.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/builtin.h"
#include "model/modules/module_model.h"

namespace quorva::model::source_packages {

value::TableName SourcePackagesTable::table_name() {
  static const value::TableName name = builtin_table_name("_source_packages");
  return name;
}

runtime::Future<SourcePackageId> SourcePackageModel::put(SourcePackage package) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::source_packages::SourcePackageModel::put");
  value::QuorvaObject object = value::to_object(package.to_serialized());
  value::ResolvedDocumentId id =
      co_await database::bootstrap_model::SystemMetadataModel(tx_, ns_).insert(
          SourcePackagesTable::table_name(), std::move(object));
  co_return SourcePackageId(id.developer_id);
}

runtime::Future<SourcePackagePtr> SourcePackageModel::get(SourcePackageId id) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::source_packages::SourcePackageModel::get");
  std::optional<database::SystemRecordPtr<SourcePackagesTable>> row =
      co_await database::query_system(tx_, ns_, database::SystemIndex<SourcePackagesTable>::by_id())
          .eq_str(id.to_string())
          .exact_key()
          .unique();
  if (!row.has_value()) throw errors::Error("Couldn't find source package");
  co_return std::move(*row);
}

runtime::Future<std::optional<SourcePackagePtr>> SourcePackageModel::get_latest() {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::source_packages::SourcePackageModel::get_latest");
  common::components::ComponentId component =
      ns_.component_id().value_or(common::components::ComponentId::root());
  std::vector<modules::ModuleMetadataPtr> rows =
      co_await modules::ModuleModel(tx_).get_all_metadata(component);
  std::unordered_set<SourcePackageId> seen;
  std::optional<SourcePackagePtr> chosen;
  for (const modules::ModuleMetadataPtr& row : rows) {
    const SourcePackageId& id = (*row)->source_package_id;
    if (!seen.insert(id).second) continue;
    SourcePackagePtr package = co_await get(id);
    if (!chosen.has_value() || package->creation_time() > (*chosen)->creation_time()) {
      chosen = std::move(package);
    }
  }
  co_return chosen;
}

}  // namespace quorva::model::source_packages
