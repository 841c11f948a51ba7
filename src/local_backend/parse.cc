#include "local_backend/parse.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/text/quote.h"
#include "common/component_refs/component_id_text.h"

namespace quorva::local_backend {

errors::Error bad_udf_path_error(std::string_view path, errors::Error cause) {
  std::string reason = cause.display();
  return std::move(cause).context(errors::ErrorMetadata::bad_request(
      "BadQuorvaFunctionIdentifier",
      fmt::format("{} is not a valid path to a Quorva function. {}", path, reason)));
}

sync_types::CanonicalizedUdfPath parse_udf_path(std::string_view path) {
  try {
    return sync_types::CanonicalizedUdfPath::from_str(path);
  } catch (errors::Error& e) {
    throw bad_udf_path_error(path, std::move(e));
  }
}

errors::ErrorMetadata invalid_id_error(const value::TableName& table_name) {
  return errors::ErrorMetadata::bad_request(
      "InvalidId", fmt::format("Invalid ID for table {}", table_name.display()));
}

value::ResolvedDocumentId parse_document_id(std::string_view id,
                                            const value::NamespacedTableMapping& table_mapping,
                                            const value::TableName& table_name) {
  auto decoded = value::DeveloperDocumentId::decode(id);
  if (!decoded) {
    throw errors::Error(std::move(decoded).error()).context(invalid_id_error(table_name));
  }
  const value::DeveloperDocumentId developer_id = std::move(decoded).value();
  // The number index names the tablet's table; its tablet is then the one that name maps to.
  const std::optional<value::TableName> name =
      table_mapping.name_by_number_if_exists(developer_id.table());
  if (!name) {
    throw errors::Error(fmt::format("cannot find table with id {}", developer_id.table().display()))
        .context(invalid_id_error(table_name));
  }
  const std::optional<value::TabletId> tablet = table_mapping.id_if_exists(*name);
  if (!tablet || !table_mapping.tablet_matches_name(*tablet, table_name)) {
    throw errors::Error(invalid_id_error(table_name));
  }
  return value::ResolvedDocumentId{*tablet, developer_id};
}

common::components::ComponentId parse_component_id(const std::optional<std::string>& text) {
  return client_value(
      "InvalidComponentId",
      [&] { return common::components::deserialize_from_string(text); },
      [&](const std::string& reason) {
        return fmt::format("{} is not a valid component id: {}", text::debug_quote(*text), reason);
      });
}

value::TableName parse_table_name(std::string_view name) {
  return client_value(
      "InvalidTableName", [&] { return value::TableName::from_str(name); },
      [&](const std::string& reason) {
        return fmt::format("Invalid table name {}: {}", text::debug_quote(name), reason);
      });
}

}  // namespace quorva::local_backend
