#pragma once
// Checking a document value against a validator, and the error that says what failed and where.
//
// `check_value` walks the validator and the value together, once, and reports the first failure.
// On success it allocates nothing: the table-number lookup holds references to the caller's
// mappings, record keys are tested as views of the field names and literals are compared in place.
// Only the error that ends a check copies parts of the value and the validator.
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "common/schemas/validator.h"
#include "value/id_v6.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::common::virtual_system_mapping {
class VirtualSystemMapping;
}

namespace quorva::common::schemas {

// Where in the tested value a failure lies: "[i]", ".name", ".keys()" and ".values()" elements,
// innermost first.
struct ValidationContext {
  std::vector<std::string> reversed_path;

  // Empty for an empty path, else "Path: " and the elements outermost first.
  std::string display() const;
  std::string debug_string() const;
  friend bool operator==(const ValidationContext&, const ValidationContext&) = default;
};

struct TableNamesDoNotMatch {
  value::DeveloperDocumentId id;
  value::TableName found_table_name;
  value::TableName validator_table;
  ValidationContext context;
};
struct SystemTableReference {
  value::DeveloperDocumentId id;
  value::TableName validator_table;
  ValidationContext context;
};
struct LiteralValuesDoNotMatch {
  value::QuorvaValue value;
  LiteralValidator literal_validator;
  ValidationContext context;
};
struct MissingRequiredField {
  value::QuorvaObject object;
  value::IdentifierFieldName field_name;
  ObjectValidator object_validator;
  ValidationContext context;
};
struct ExtraField {
  value::QuorvaObject object;
  value::FieldName field_name;
  ObjectValidator object_validator;
  ValidationContext context;
};
struct NoMatch {
  value::QuorvaValue value;
  Validator validator;
  ValidationContext context;
};

class ValidationError {
 public:
  using Variant = std::variant<TableNamesDoNotMatch, SystemTableReference, LiteralValuesDoNotMatch,
                               MissingRequiredField, ExtraField, NoMatch>;
  template <typename T>
  ValidationError(T kind) : v_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const noexcept { return v_; }
  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&v_);
  }
  const ValidationContext& context() const;
  ValidationContext& context_mut();

  // The user-facing message.
  std::string display() const;
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const ValidationError& e) {
    return os << e.display();
  }

 private:
  Variant v_;
};

// Checks `value` against `validator`; the first failure, or nothing. Ids are resolved in
// `table_mapping` (the namespace the value belongs to), system tables behind virtual tables under
// the virtual table's name.
std::optional<ValidationError> check_value(
    const Validator& validator, const value::QuorvaValue& value,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping);

}  // namespace quorva::common::schemas
