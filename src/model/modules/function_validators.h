#pragma once
// The argument and return validators of a deployed function, their JSON text forms and the checks
// of a call's arguments and returned value against them.
//
// - `ArgsValidator`: `Unvalidated` (no validator declared: every call passes) or `Validated`, the
//   object validator that the call's single argument object must meet. Its JSON text is the
//   validator JSON of the any-validator (`Unvalidated`) or of the object validator; reading the
//   any-validator gives `Unvalidated`, any other kind than object or any fails with "Args
//   validator must be an object or any".
// - `ReturnsValidator`: `Unvalidated` (JSON text "null") or `Validated`, any validator (a declared
//   any-validator stays `Validated`).
//
// `json_deserialize` refuses text that is not one JSON value of the wrapper's form (whitespace may
// surround it) with BadRequest "InvalidJson", "Invalid JSON" over the reader's own error; a well
// formed validator that the schema layer refuses fails with that layer's error, its message
// rewritten to "Error in args validator: {}" / "Error in returns validator: {}" followed by a
// sentence pointing to the documentation.
//
// A check either passes (none), fails with a `JsError` carrying only a message, or throws a
// system error (only resolving pending values or building the argument array can). A commit
// timestamp placeholder in a pending value is judged as the Int64 2^63 - 1.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/js_error.h"
#include "common/schemas/validator.h"
#include "common/schemas/validator_json.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "value/pending_value.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::model::modules {

// The outcome of a check that did not pass: the message for the caller to report.
using ValidatorFailure = std::optional<errors::JsError>;

class ArgsValidator {
 public:
  static ArgsValidator unvalidated() { return ArgsValidator(); }
  static ArgsValidator validated(common::schemas::ObjectValidator fields) {
    return ArgsValidator(common::schemas::Validator::object(std::move(fields)));
  }

  bool is_validated() const { return object_.has_value(); }
  // Requires `is_validated()`.
  const common::schemas::ObjectValidator& fields() const { return object_->object(); }

  // The conversion of the JSON form (also used by the script runtime and the Node executor).
  static ArgsValidator try_from(common::schemas::ValidatorJson json);
  static ArgsValidator json_deserialize(std::string_view text);

  ValidatorFailure check_args(
      const value::QuorvaArray& args, const value::NamespacedTableMapping& table_mapping,
      const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;
  ValidatorFailure check_pending_args(
      const std::vector<value::PendingValue>& args,
      const value::NamespacedTableMapping& table_mapping,
      const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;

  friend bool operator==(const ArgsValidator&, const ArgsValidator&) = default;
  friend std::string json_serialize(const ArgsValidator& v);

 private:
  ArgsValidator() = default;
  explicit ArgsValidator(common::schemas::Validator object) : object_(std::move(object)) {}
  // The object validator over the declared fields, kept whole so that a check builds nothing.
  std::optional<common::schemas::Validator> object_;
};

class ReturnsValidator {
 public:
  static ReturnsValidator unvalidated() { return ReturnsValidator(); }
  static ReturnsValidator validated(common::schemas::Validator v) {
    return ReturnsValidator(std::move(v));
  }

  bool is_validated() const { return validator_.has_value(); }
  const common::schemas::Validator& validator() const { return *validator_; }

  // The conversion of the JSON form: none is `Unvalidated`.
  static ReturnsValidator try_from(std::optional<common::schemas::ValidatorJson> json);
  static ReturnsValidator json_deserialize(std::string_view text);

  ValidatorFailure check_output(
      const value::QuorvaValue& v, const value::NamespacedTableMapping& table_mapping,
      const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;
  ValidatorFailure check_pending_output(
      const value::PendingValue& v, const value::NamespacedTableMapping& table_mapping,
      const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;

  friend bool operator==(const ReturnsValidator&, const ReturnsValidator&) = default;

 private:
  ReturnsValidator() = default;
  explicit ReturnsValidator(common::schemas::Validator v) : validator_(std::move(v)) {}
  std::optional<common::schemas::Validator> validator_;
};

// The compact JSON texts (`JsonForm`). Fail only where the validator has no JSON form.
std::string json_serialize(const ArgsValidator& v);
std::string json_serialize(const ReturnsValidator& v);

}  // namespace quorva::model::modules
