#pragma once
// Source packages: the `_source_packages` table (one row per pushed package; per component,
// served from memory) and `SourcePackageModel`, its typed access inside a transaction lent by
// the caller, in one namespace (the global one for the root component).
#include <memory>
#include <optional>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/source_packages/types.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::source_packages {

struct SourcePackagesTable;

// `_source_packages`: no indexes of its own.
struct SourcePackagesTable {
  using Metadata = SourcePackage;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<SourcePackagesTable>> indexes() { return {}; }
};

using SourcePackagePtr = std::shared_ptr<const common::document::ParsedDocument<SourcePackage>>;

class SourcePackageModel {
 public:
  SourcePackageModel(database::Transaction& tx, value::TableNamespace ns)
      : tx_(tx), ns_(std::move(ns)) {}

  // Inserts the row (the system identity or an instance admin only) and gives its id.
  runtime::Future<SourcePackageId> put(SourcePackage package);
  // The row, or "Couldn't find source package" (a row of another namespace is not found).
  runtime::Future<SourcePackagePtr> get(SourcePackageId id);
  // The newest package (by creation time; the first met on a tie) that the component's modules
  // refer to, or none without modules. Each package is read once.
  runtime::Future<std::optional<SourcePackagePtr>> get_latest();

 private:
  database::Transaction& tx_;
  value::TableNamespace ns_;
};

}  // namespace quorva::model::source_packages
