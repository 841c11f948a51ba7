#include "isolate/environment/helpers/syscall_errors.h"

#include <fmt/format.h>

#include <array>

#include "errors/error_chain.h"

namespace quorva::isolate {

errors::Error argument_error(std::string_view call, const errors::Error& e) {
  std::string message;
  if (const ArgName* arg = e.find<ArgName>()) {
    const size_t n = e.layer_count();
    std::string cause = n >= 2 ? e.layer(n - 2).display() : e.display();
    message = fmt::format("Invalid argument `{}` for `{}`: {}", arg->name(), call, cause);
  } else {
    message = fmt::format("Invalid arguments for `{}`: {}", call, e.display());
  }
  return errors::Error(errors::ErrorMetadata::bad_request("InvalidArgument", std::move(message)));
}

void check_table_name(const std::optional<std::string>& expected, const value::TableName& actual) {
  if (!expected.has_value() || *expected == actual.as_str()) return;
  throw errors::Error(
      errors::ErrorMetadata::bad_request("InvalidTable",
                                         fmt::format("expected to be an Id<\"{}\">, got Id<\"{}\"> "
                                                     "instead.",
                                                     *expected, actual.as_str())))
      .context(ArgName("id"));
}

void system_table_guard(const value::TableName& table, bool is_system) {
  if (is_system && !table.is_system()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "SystemTableError", "User tables cannot be accessed with db.system."));
  }
  if (!is_system && table.is_system()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "SystemTableError", "System tables can only be accessed with db.system."));
  }
}

errors::Error remove_rejected_before_execution(errors::Error e) {
  if (errors::ErrorMetadata* md = errors::find_metadata(e);
      md != nullptr && md->code.kind() == errors::ErrorCode::Kind::RejectedBeforeExecution) {
    md->code = errors::ErrorCode(errors::ErrorCode::Kind::Overloaded);
  }
  return e;
}

namespace {
constexpr std::array<std::string_view, 8> kDbCalls = {
    "get", "count", "insert", "update", "remove", "replace", "queryPage", "queryStreamNext"};
bool is_db_call(std::string_view name) {
  for (std::string_view c : kDbCalls) {
    if (c == name) return true;
  }
  return false;
}
}  // namespace

std::string_view syscall_name_for_error(std::string_view name) {
  return is_db_call(name) ? "Db" : "Syscall";
}

std::string syscall_description_for_error(std::string_view name) {
  return is_db_call(name) ? std::string("Database") : fmt::format("Syscall {}", name);
}

common::components::Reference parse_name_or_reference(std::string_view call,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& reference) {
  return with_argument_error(call, [&]() -> common::components::Reference {
    if (name.has_value()) {
      return common::components::Reference(common::components::Reference::Function{
          sync_types::CanonicalizedUdfPath::from_str(*name)});
    }
    if (reference.has_value()) return common::components::Reference::from_str(*reference);
    throw errors::Error("Missing required argument 'name'");
  });
}

}  // namespace quorva::isolate
