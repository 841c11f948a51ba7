#include "model/external_packages/external_packages.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <string>

#include "common/document/resolved_document.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/builtin.h"

namespace quorva::model::external_packages {

namespace {

const value::TableNamespace kGlobal = value::TableNamespace::global();

std::map<std::string, std::string> collapse(
    const std::vector<common::functions::NodeDependency>& deps) {
  std::map<std::string, std::string> out;
  for (const auto& d : deps) out.insert_or_assign(d.package, d.version);
  return out;
}

}  // namespace

ExternalDepsPackage ExternalDepsPackage::from_serialized(SerializedExternalDepsPackage s) {
  common::types::ObjectKey key = common::types::ObjectKey::try_from(std::move(s.storage_key));
  value::Sha256Digest digest = value::Sha256Digest::try_from(s.sha256.bytes);
  std::vector<common::functions::NodeDependency> deps;
  deps.reserve(s.deps.size());
  for (const value::QuorvaObject& d : s.deps)
    deps.push_back(common::functions::NodeDependency::from_object(d));
  PackageSize size;
  if (s.package_size.has_value()) size = PackageSize::try_from(*s.package_size);
  return ExternalDepsPackage{std::move(key), digest, std::move(deps), size};
}

SerializedExternalDepsPackage ExternalDepsPackage::to_serialized() const {
  SerializedExternalDepsPackage s;
  s.storage_key = storage_key.as_str();
  s.sha256 = value::ByteBuf{sha256.to_vec()};
  s.deps.reserve(deps.size());
  for (const auto& d : deps) s.deps.push_back(d.to_object());
  s.package_size = package_size.to_serialized();
  return s;
}

value::TableName ExternalPackagesTable::table_name() {
  static const value::TableName name = builtin_table_name("_external_deps_packages");
  return name;
}

runtime::Future<ExternalDepsPackagePtr> ExternalPackagesModel::get(ExternalDepsPackageId id) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::external_packages::ExternalPackagesModel::get");
  std::optional<database::SystemRecordPtr<ExternalPackagesTable>> row =
      co_await database::query_system(tx_, kGlobal,
                                      database::SystemIndex<ExternalPackagesTable>::by_id())
          .eq_str(id.to_string())
          .exact_key()
          .unique();
  if (!row.has_value()) throw errors::Error("Couldn't find external package");
  co_return std::move(*row);
}

runtime::Future<std::optional<std::pair<ExternalDepsPackageId, ExternalDepsPackage>>>
ExternalPackagesModel::get_cached_package_match(
    std::vector<common::functions::NodeDependency> deps) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::external_packages::ExternalPackagesModel::get_cached_package_match");
  const std::map<std::string, std::string> wanted = collapse(deps);
  database::SystemQuery<ExternalPackagesTable> query =
      database::query_system(tx_, kGlobal,
                             database::SystemIndex<ExternalPackagesTable>::by_creation_time())
          .order(database::Order::Desc)
          .build();
  // Only the newest rows are examined: the eleventh is never read.
  for (size_t examined = 0; examined < kCachedPackageWindow; ++examined) {
    typename database::SystemQuery<ExternalPackagesTable>::Page page = co_await query.next_page(1);
    if (page.records.empty()) break;
    const ExternalDepsPackagePtr& row = page.records.front();
    if (collapse((*row)->deps) == wanted) {
      co_return std::make_pair(ExternalDepsPackageId(row->id().developer_id), row->value());
    }
    if (!page.has_more) break;
  }
  co_return std::nullopt;
}

runtime::Future<ExternalDepsPackageId> ExternalPackagesModel::put(ExternalDepsPackage package) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::external_packages::ExternalPackagesModel::put");
  value::QuorvaObject object = value::to_object(package.to_serialized());
  value::ResolvedDocumentId id =
      co_await database::bootstrap_model::SystemMetadataModel(tx_, kGlobal)
          .insert(ExternalPackagesTable::table_name(), std::move(object));
  co_return ExternalDepsPackageId(id.developer_id);
}

}  // namespace quorva::model::external_packages
