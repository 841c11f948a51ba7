// g++ 12 misreads the frame allocation of asio coroutines as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "database/system_tables.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/bootstrap_model/index_config.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/types/indexed_fields.h"

namespace quorva::database {

namespace {

using common::bootstrap_model::DatabaseIndexSpec;
using common::bootstrap_model::DatabaseIndexState;
using common::bootstrap_model::DeveloperIndexMetadata;
using common::bootstrap_model::IndexConfig;
using common::bootstrap_model::TableMetadata;

constexpr std::string_view kLogTarget = "database::transaction";

DeveloperIndexMetadata enabled_system_index(common::types::IndexName name,
                                            common::types::IndexedFields fields) {
  return DeveloperIndexMetadata{std::move(name), IndexConfig{IndexConfig::Database{
                                                     DatabaseIndexSpec{std::move(fields)},
                                                     DatabaseIndexState::enabled(), std::nullopt}}};
}

}  // namespace

value::TabletId system_table_for_query(Transaction& tx, const value::TableNamespace& ns,
                                       const value::TableName& table_name,
                                       const common::types::IndexName& index_name) {
  std::optional<value::TabletId> tablet =
      tx.table_mapping().namespace_view(ns).id_if_exists(table_name);
  if (!tablet) {
    throw errors::Error(
        fmt::format("Index {} not present in {}", index_name.display(), ns.debug_string()));
  }
  return *tablet;
}

runtime::Future<bool> create_system_table(Transaction& tx, SystemTableModels& models,
                                          value::TableNamespace ns, value::TableName name,
                                          std::optional<value::TableNumber> requested_number) {
  if (!std::holds_alternative<Identity::System>(tx.identity().variant())) {
    throw errors::Error("Condition failed: `self.identity().is_system()`");
  }
  if (!name.is_system()) {
    throw errors::Error(fmt::format("{} is not a valid system table name!", name.debug_string()));
  }
  const value::NamespacedTableMapping view = tx.table_mapping().namespace_view(ns);
  if (view.name_exists(name)) {
    log::debug(kLogTarget, "Skipped creating system table {} since it already exists",
               name.display());
    co_return false;
  }

  value::TableNumber number = value::TableNumber::try_from(kMinSystemTableNumber);
  if (!requested_number) {
    number = co_await models.next_system_table_number(tx, ns);
  } else {
    std::optional<value::TableName> holder = view.name_by_number_if_exists(*requested_number);
    bool keep_requested = !holder.has_value();
    if (holder) {
      // A virtual table keeps the number of the system table behind it.
      const auto& virtual_mapping = tx.virtual_system_mapping();
      if (virtual_mapping.is_virtual_table(name) &&
          virtual_mapping.virtual_to_system_table(name) == *holder) {
        keep_requested = true;
      }
    }
    if (keep_requested) {
      number = *requested_number;
    } else {
      number = co_await models.next_system_table_number(tx, ns);
    }
    if (number.value() >= kMinUserTableNumber) {
      throw errors::Error(fmt::format("{} picked for system table {} is reserved for user tables",
                                      number.display(), name.display()));
    }
    if (number.value() < kMinSystemTableNumber) {
      throw errors::Error(fmt::format("{} picked for system table {} is reserved for legacy tables",
                                      number.display(), name.display()));
    }
  }

  TableMetadata record{name, number, TableState::Active, ns};
  co_await models.insert_table_metadata(tx, record.to_object());
  co_await models.add_system_index(tx, ns,
                                   enabled_system_index(common::types::IndexName::by_id(name),
                                                        common::types::IndexedFields::by_id()));
  co_await models.add_system_index(
      tx, ns,
      enabled_system_index(common::types::IndexName::by_creation_time(name),
                           common::types::IndexedFields::creation_time()));
  log::info(kLogTarget, "Created system table: {}", name.display());
  co_return true;
}

}  // namespace quorva::database
