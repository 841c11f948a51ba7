#include "model/modules/function_validators.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "base/json/json.h"
#include "common/schemas/validation_error.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::modules {

namespace {

using common::schemas::Validator;
using common::schemas::ValidatorJson;

constexpr std::string_view kArgsDocs =
    "See https://docs.quorva.dev/functions/validation#arguments for how to declare argument "
    "validators.";
constexpr std::string_view kReturnsDocs =
    "See https://docs.quorva.dev/functions/validation#return-values for how to declare return "
    "value validators.";

// The placeholder of a commit timestamp not yet known is judged as the largest Int64.
constexpr uint64_t kPlaceholderValue = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Runs a read of the whole text; a failure gets BadRequest "InvalidJson" over the reader's error.
template <typename F>
auto read_text(F&& f) {
  try {
    return f();
  } catch (errors::Error& e) {
    e.context(errors::ErrorMetadata::bad_request("InvalidJson", "Invalid JSON"));
    throw;
  }
}

Validator convert(ValidatorJson json, std::string_view what, std::string_view docs) {
  try {
    return Validator::try_from(std::move(json));
  } catch (errors::Error& e) {
    throw errors::wrap_error_message(std::move(e), [&](std::string msg) {
      return fmt::format("Error in {} validator: {} {}", what, msg, docs);
    });
  }
}

ValidatorFailure failed(std::string message) { return errors::JsError(std::move(message)); }

}  // namespace

ArgsValidator ArgsValidator::try_from(ValidatorJson json) {
  Validator v = convert(std::move(json), "args", kArgsDocs);
  if (v.is(Validator::Kind::Object)) return ArgsValidator(std::move(v));
  if (v.is(Validator::Kind::Any)) return unvalidated();
  throw errors::Error("Args validator must be an object or any");
}

ArgsValidator ArgsValidator::json_deserialize(std::string_view text) {
  ValidatorJson json = read_text([&] { return common::schemas::read_validator_json(text); });
  return try_from(std::move(json));
}

ReturnsValidator ReturnsValidator::try_from(std::optional<ValidatorJson> json) {
  if (!json.has_value()) return unvalidated();
  return validated(convert(std::move(*json), "returns", kReturnsDocs));
}

ReturnsValidator ReturnsValidator::json_deserialize(std::string_view text) {
  std::optional<ValidatorJson> json = read_text([&]() -> std::optional<ValidatorJson> {
    json::Reader r(text);
    if (r.peek() == json::Kind::kNull) {
      r.read_null();
      r.finish();
      return std::nullopt;
    }
    ValidatorJson v = common::schemas::read_validator_json(r, nullptr);
    r.finish();
    return v;
  });
  return try_from(std::move(json));
}

std::string json_serialize(const ArgsValidator& v) {
  if (!v.is_validated())
    return common::schemas::to_json_text(ValidatorJson::try_from(Validator::any()));
  return common::schemas::to_json_text(ValidatorJson::try_from(*v.object_));
}

std::string json_serialize(const ReturnsValidator& v) {
  if (!v.is_validated()) return "null";
  return common::schemas::to_json_text(ValidatorJson::try_from(v.validator()));
}

ValidatorFailure ArgsValidator::check_args(
    const value::QuorvaArray& args, const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  if (!object_.has_value()) return std::nullopt;
  if (args.len() != 1) {
    return failed(fmt::format(
        "Expected to receive a single object as the function's argument. Instead received {} "
        "arguments: {}",
        args.len(), args.display()));
  }
  const value::QuorvaValue& arg = args[0];
  if (arg.as_object() == nullptr) {
    return failed(fmt::format(
        "Expected to receive an object as the function's argument. Instead received: {}",
        arg.display()));
  }
  // Required fields present, no fields beyond the declared ones, each field against its own.
  std::optional<common::schemas::ValidationError> error =
      object_->check_value(arg, table_mapping, virtual_system_mapping);
  if (error.has_value()) return failed(error->display());
  return std::nullopt;
}

ValidatorFailure ArgsValidator::check_pending_args(
    const std::vector<value::PendingValue>& args,
    const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  std::vector<value::QuorvaValue> resolved;
  resolved.reserve(args.size());
  for (const value::PendingValue& a : args) resolved.push_back(a.resolve(kPlaceholderValue));
  value::QuorvaArray array = value::QuorvaArray::try_from(std::move(resolved));
  return check_args(array, table_mapping, virtual_system_mapping);
}

ValidatorFailure ReturnsValidator::check_output(
    const value::QuorvaValue& v, const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  if (!validator_.has_value()) return std::nullopt;
  std::optional<common::schemas::ValidationError> error =
      validator_->check_value(v, table_mapping, virtual_system_mapping);
  if (error.has_value()) return failed("ReturnsValidationError: " + error->display());
  return std::nullopt;
}

ValidatorFailure ReturnsValidator::check_pending_output(
    const value::PendingValue& v, const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  if (!validator_.has_value() || validator_->is(Validator::Kind::Any)) return std::nullopt;
  value::QuorvaValue resolved = v.resolve(kPlaceholderValue);
  return check_output(resolved, table_mapping, virtual_system_mapping);
}

}  // namespace quorva::model::modules
