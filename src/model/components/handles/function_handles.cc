#include "model/components/handles/function_handles.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/component_refs/component_id_text.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/components/handles/function_handles_table.h"

namespace quorva::model::components {

namespace {

namespace cc = common::components;
using Record = database::SystemRecordPtr<FunctionHandlesTable>;

// From this many revivals and deletions in one call on, the push depends on the whole table.
constexpr uint64_t kWholeTableReadAfter = 32;

value::QuorvaValue component_value(const cc::ComponentId& component) {
  std::optional<std::string> text = cc::serialize_to_string(component);
  return text ? value::QuorvaValue::string(std::move(*text)) : value::QuorvaValue::null();
}

}  // namespace

errors::ErrorMetadata function_handle_not_found() {
  return errors::ErrorMetadata::bad_request("FunctionHandleNotFound", "Function handle not found");
}

runtime::Future<void> FunctionHandlesModel::apply_config_diff(
    cc::ComponentId component, std::optional<modules::AnalyzeResults> modules) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::function_handles::FunctionHandlesModel<'_, _>::apply_config_diff::{{"
      "closure}}");
  const value::TableNamespace global = value::TableNamespace::global();
  std::vector<value::QuorvaValue> prefix{component_value(component)};
  std::vector<Record> rows =
      co_await database::query_system(tx_, global, BY_COMPONENT_PATH_INDEX()).eq(prefix).all();
  std::map<sync_types::CanonicalizedUdfPath, Record> existing;
  for (Record& row : rows) {
    if ((*row)->component != component) {
      throw errors::Error(fmt::format("assertion failed: function handle {} is not of component {}",
                                      row->id().developer_id.encode(),
                                      cc::debug_string(component)));
    }
    sync_types::CanonicalizedUdfPath path = (*row)->path;
    if (!existing.emplace(std::move(path), std::move(row)).second) {
      throw errors::Error("assertion failed: two function handles for one path");
    }
  }

  uint64_t changes = 0;
  auto count_change = [&] {
    if (++changes != kWholeTableReadAfter) return;
    tx_.take_table_mapping_dep();
    value::TabletId tablet = tx_.table_mapping_no_deps()
                                 .namespace_view(global)
                                 .id(FunctionHandlesTable::table_name())
                                 .tablet_id;
    tx_.reads().record_indexed_derived(common::types::TabletIndexName::by_id(tablet),
                                       common::types::IndexedFields::by_id(),
                                       common::interval::Interval::all());
  };
  database::bootstrap_model::SystemMetadataModel system(tx_, global);

  if (modules) {
    for (const auto& [module_path, analyzed] : *modules) {
      for (const modules::AnalyzedFunction& f : analyzed.functions) {
        sync_types::CanonicalizedUdfPath path(module_path, f.name());
        auto it = existing.find(path);
        if (it == existing.end()) {
          cc::FunctionHandleMetadata record{component, std::move(path), std::nullopt};
          (void)co_await system.insert(FunctionHandlesTable::table_name(), record.to_object());
          continue;
        }
        Record row = std::move(it->second);
        existing.erase(it);
        if (!(*row)->deleted_ts) continue;
        count_change();
        cc::FunctionHandleMetadata revived = row->value();
        revived.deleted_ts.reset();
        (void)co_await system.replace(row->id(), revived.to_object());
      }
    }
  }
  for (auto& [path, row] : existing) {
    if ((*row)->deleted_ts) continue;
    count_change();
    cc::FunctionHandleMetadata deleted = row->value();
    deleted.deleted_ts = tx_.begin_timestamp().ts();
    (void)co_await system.replace(row->id(), deleted.to_object());
  }
}

runtime::Future<cc::CanonicalizedComponentFunctionPath> FunctionHandlesModel::lookup(
    cc::FunctionHandle handle) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "model::components::function_handles::FunctionHandlesModel<'_, _>::lookup::{{closure}}");
  std::optional<Record> row =
      co_await database::query_system(tx_, value::TableNamespace::global(),
                                      database::SystemIndex<FunctionHandlesTable>::by_id())
          .eq_str(handle.id().encode())
          .exact_key()
          .unique();
  if (!row || (**row)->deleted_ts) throw errors::into_error(function_handle_not_found());
  const cc::FunctionHandleMetadata& record = (*row)->value();
  std::optional<cc::ComponentPath> path =
      tx_.component_registry().get_component_path(record.component, tx_.reads());
  if (!path) {
    throw errors::Error(fmt::format("component {} missing", cc::debug_string(record.component)));
  }
  co_return cc::CanonicalizedComponentFunctionPath{std::move(*path), record.path};
}

runtime::Future<cc::FunctionHandle> FunctionHandlesModel::get_with_component_path(
    cc::CanonicalizedComponentFunctionPath path) {
  auto ids = tx_.component_registry().component_path_to_ids(path.component, tx_.reads());
  if (!ids) {
    throw errors::into_error(
        errors::ErrorMetadata::bad_request("ComponentNotFound", "Component not found"));
  }
  cc::ComponentId component = ids->second;
  co_return co_await get(component, std::move(path.udf_path));
}

runtime::Future<cc::FunctionHandle> FunctionHandlesModel::get(
    cc::ComponentId component, sync_types::CanonicalizedUdfPath path) {
  std::vector<value::QuorvaValue> key{component_value(component),
                                      value::QuorvaValue::string(path.to_string())};
  std::optional<Record> row = co_await database::query_system(tx_, value::TableNamespace::global(),
                                                              BY_COMPONENT_PATH_INDEX())
                                  .eq(key)
                                  .unique();
  if (!row || (**row)->deleted_ts) throw errors::into_error(function_handle_not_found());
  co_return cc::FunctionHandle((*row)->id().developer_id, std::move(path));
}

}  // namespace quorva::model::components
