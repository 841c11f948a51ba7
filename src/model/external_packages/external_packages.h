#pragma once
// External dependency packages: bundles of the npm packages that Node actions import, built by
// a push and reused by later pushes with the same dependencies. One global
// `_external_deps_packages` table for the whole deployment (not kept in memory).
//
// Stored row: "storageKey" (String), "sha256" (Bytes, 32), "deps" (Array of {"package",
// "version"}, required), "packageSize" (as for source packages; Null or absent reads as 0 and 0).
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/functions/http_action_route.h"
#include "common/runtime/runtime.h"
#include "common/types/object_key.h"
#include "database/system_query/system_table.h"
#include "model/source_packages/types.h"
#include "value/record.h"
#include "value/sha256.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::external_packages {

using source_packages::ExternalDepsPackageId;
using source_packages::PackageSize;

struct SerializedExternalDepsPackage {
  std::string storage_key;
  value::ByteBuf sha256;
  std::vector<value::QuorvaObject> deps;
  std::optional<source_packages::SerializedPackageSize> package_size;
  static constexpr std::string_view kRecordName = "SerializedExternalDepsPackage";
  static constexpr auto record_fields() {
    using S = SerializedExternalDepsPackage;
    return std::tuple(value::field("storageKey", &S::storage_key),
                      value::field("sha256", &S::sha256), value::field("deps", &S::deps),
                      value::field("packageSize", &S::package_size));
  }
};

struct ExternalDepsPackage {
  common::types::ObjectKey storage_key;
  value::Sha256Digest sha256;
  std::vector<common::functions::NodeDependency> deps;
  PackageSize package_size;

  using Serialized = SerializedExternalDepsPackage;
  // In order: the key, the digest, each dependency, the sizes.
  static ExternalDepsPackage from_serialized(SerializedExternalDepsPackage s);
  SerializedExternalDepsPackage to_serialized() const;

  friend bool operator==(const ExternalDepsPackage&, const ExternalDepsPackage&) = default;
};

struct ExternalPackagesTable {
  using Metadata = ExternalDepsPackage;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ExternalPackagesTable>> indexes() { return {}; }
};

using ExternalDepsPackagePtr =
    std::shared_ptr<const common::document::ParsedDocument<ExternalDepsPackage>>;

class ExternalPackagesModel {
 public:
  // How many of the newest rows the reuse lookup examines.
  static constexpr size_t kCachedPackageWindow = 10;

  explicit ExternalPackagesModel(database::Transaction& tx) : tx_(tx) {}

  // The row, or "Couldn't find external package".
  runtime::Future<ExternalDepsPackagePtr> get(ExternalDepsPackageId id);
  // The newest of the ten newest rows built from the same dependencies (name to version, the
  // last of repeated names counting; order does not matter), or none.
  runtime::Future<std::optional<std::pair<ExternalDepsPackageId, ExternalDepsPackage>>>
  get_cached_package_match(std::vector<common::functions::NodeDependency> deps);
  // Inserts the row (the system identity or an instance admin only).
  runtime::Future<ExternalDepsPackageId> put(ExternalDepsPackage package);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::external_packages
