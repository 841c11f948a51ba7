#include "udf/returns_check.h"

#include <fmt/format.h>

#include <optional>

#include "base/error/panic.h"
#include "common/errors/report.h"
#include "errors/error_chain.h"

namespace quorva::udf {

namespace {

using common::components::CanonicalizedComponentFunctionPath;
using common::virtual_system_mapping::VirtualSystemMapping;

// A fault in a validator must not turn into an error the user sees: it is reported only.
void report_validation_failure(errors::Error e, std::string_view kind,
                               const CanonicalizedComponentFunctionPath& path) {
  errors::Error wrapped = errors::wrap_error_message(std::move(e), [&](std::string msg) {
    return fmt::format("{} {} return value invalid: {}", kind, path.debug_string(), msg);
  });
  errors::report_error_sync(wrapped);
}

value::PendingValue read_value(const json::Value& json, const value::PendingValue*) {
  return value::PendingValue::from_uncommitted_json(json);
}
value::QuorvaValue read_value(const json::Value& json, const value::QuorvaValue*) {
  return value::PackedValueFormat<value::QuorvaValue>::unpack(json);
}

model::modules::ValidatorFailure check(const model::modules::ReturnsValidator& returns,
                                       const value::PendingValue& v,
                                       const value::NamespacedTableMapping& table_mapping,
                                       const VirtualSystemMapping& vsm) {
  return returns.check_pending_output(v, table_mapping, vsm);
}
model::modules::ValidatorFailure check(const model::modules::ReturnsValidator& returns,
                                       const value::QuorvaValue& v,
                                       const value::NamespacedTableMapping& table_mapping,
                                       const VirtualSystemMapping& vsm) {
  return returns.check_output(v, table_mapping, vsm);
}

template <typename T>
void check_impl(std::variant<value::JsonPackedValue<T>, errors::JsError>& result,
                const model::modules::ReturnsValidator& returns,
                const value::NamespacedTableMapping& table_mapping,
                const VirtualSystemMapping& virtual_system_mapping, std::string_view kind,
                const CanonicalizedComponentFunctionPath& path) {
  const auto* packed = std::get_if<value::JsonPackedValue<T>>(&result);
  if (!returns.is_validated() || packed == nullptr) return;

  json::Value json;
  try {
    json = json::parse(packed->as_str());
  } catch (const errors::Error& e) {
    QUORVA_PANIC("Failed to deserialize packed JSON value: " + e.display());
  }
  std::optional<T> value;
  try {
    value.emplace(read_value(json, static_cast<const T*>(nullptr)));
  } catch (errors::Error& e) {
    report_validation_failure(std::move(e), kind, path);
    return;
  }
  try {
    if (std::optional<errors::JsError> failure =
            check(returns, *value, table_mapping, virtual_system_mapping)) {
      result = std::move(*failure);
    }
  } catch (errors::Error& e) {
    report_validation_failure(std::move(e), kind, path);
  }
}

}  // namespace

void check_returned_value(
    std::variant<value::JsonPackedValue<value::PendingValue>, errors::JsError>& result,
    const model::modules::ReturnsValidator& returns,
    const value::NamespacedTableMapping& table_mapping,
    const VirtualSystemMapping& virtual_system_mapping, std::string_view kind,
    const CanonicalizedComponentFunctionPath& path) {
  check_impl(result, returns, table_mapping, virtual_system_mapping, kind, path);
}

void check_returned_value(
    std::variant<value::JsonPackedValue<value::QuorvaValue>, errors::JsError>& result,
    const model::modules::ReturnsValidator& returns,
    const value::NamespacedTableMapping& table_mapping,
    const VirtualSystemMapping& virtual_system_mapping, std::string_view kind,
    const CanonicalizedComponentFunctionPath& path) {
  check_impl(result, returns, table_mapping, virtual_system_mapping, kind, path);
}

}  // namespace quorva::udf
