#pragma once
// The errors of enforcing a schema.
//
// `SchemaEnforcementError`: a write or table deletion that the schema in force refuses; it becomes
// BadRequest "SchemaEnforcementError" metadata. `SchemaValidationError`: why a pending or
// validated schema failed; its text and `table_name` are stored with the failed schema.
#include <string>
#include <variant>

#include "common/schemas/validation_error.h"
#include "errors/error_metadata.h"
#include "value/id_v6.h"
#include "value/table_name.h"

namespace quorva::common::schemas {

struct SchemaEnforcementError {
  struct DocumentDoesNotMatch {
    ValidationError validation_error;
    value::TableName table_name;
  };
  struct TableCannotBeDeleted {
    value::TableName table_name;
  };
  struct ReferencedTableCannotBeDeleted {
    value::TableName table_name;
    value::TableName referencing_table_name;
  };
  std::variant<DocumentDoesNotMatch, TableCannotBeDeleted, ReferencedTableCannotBeDeleted> v;

  std::string to_string() const;
  errors::ErrorMetadata to_error_metadata() &&;
};

struct SchemaValidationError {
  struct ExistingDocumentDoesNotMatch {
    value::DeveloperDocumentId id;
    value::TableName table_name;
    ValidationError validation_error;
  };
  struct NewDocumentDoesNotMatch {
    value::TableName table_name;
    ValidationError validation_error;
  };
  using TableCannotBeDeleted = SchemaEnforcementError::TableCannotBeDeleted;
  using ReferencedTableCannotBeDeleted = SchemaEnforcementError::ReferencedTableCannotBeDeleted;
  std::variant<ExistingDocumentDoesNotMatch, NewDocumentDoesNotMatch, TableCannotBeDeleted,
               ReferencedTableCannotBeDeleted>
      v;

  // Variant by variant: a refused write becomes `NewDocumentDoesNotMatch`, the deletions stay.
  static SchemaValidationError from(SchemaEnforcementError e);

  // The table the failure concerns (the document's, or the one to delete).
  const value::TableName& table_name() const;
  std::string to_string() const;
};

// BadRequest "MissingSchemaExportError": the schema module has no default export.
errors::ErrorMetadata missing_schema_export_error();
// BadRequest "InvalidSchemaExport": the default export is not a schema with a working `export`.
errors::ErrorMetadata invalid_schema_export_error();

}  // namespace quorva::common::schemas
