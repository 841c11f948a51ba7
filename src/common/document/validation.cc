#include "common/document/validation.h"

#include <fmt/format.h>

#include "common/document/creation_time.h"

namespace quorva::common::document {

DocumentValidationError DocumentValidationError::field_name_reserved(value::FieldName name) {
  DocumentValidationError e(Kind::FieldNameReserved);
  e.name_ = std::move(name);
  return e;
}
DocumentValidationError DocumentValidationError::id_table_mismatch() {
  return DocumentValidationError(Kind::IdTableMismatch);
}
DocumentValidationError DocumentValidationError::id_mismatch(value::DeveloperDocumentId id,
                                                             value::QuorvaValue field) {
  DocumentValidationError e(Kind::IdMismatch);
  e.id_ = id;
  e.field_ = std::move(field);
  return e;
}
DocumentValidationError DocumentValidationError::id_not_an_id(value::QuorvaValue field) {
  DocumentValidationError e(Kind::IdNotAnId);
  e.field_ = std::move(field);
  return e;
}
DocumentValidationError DocumentValidationError::id_missing() {
  return DocumentValidationError(Kind::IdMissing);
}
DocumentValidationError DocumentValidationError::creation_time_out_of_range(double ms) {
  DocumentValidationError e(Kind::CreationTimeOutOfRange);
  e.ms_ = ms;
  return e;
}
DocumentValidationError DocumentValidationError::creation_time_not_a_float(
    value::QuorvaValue field) {
  DocumentValidationError e(Kind::CreationTimeNotAFloat);
  e.field_ = std::move(field);
  return e;
}
DocumentValidationError DocumentValidationError::creation_time_missing() {
  return DocumentValidationError(Kind::CreationTimeMissing);
}
DocumentValidationError DocumentValidationError::too_nested(uint64_t depth) {
  DocumentValidationError e(Kind::TooNested);
  e.depth_ = depth;
  return e;
}

std::string DocumentValidationError::message() const {
  switch (kind_) {
    case Kind::FieldNameReserved:
      return fmt::format(
          "Field '{}' starts with an underscore, which is only allowed for system fields like "
          "'_id'",
          name_->as_str());
    case Kind::IdTableMismatch:
      return "The document belongs to a different table than its '_id' field";
    case Kind::IdMismatch:
      return fmt::format("The document has id {}, but its '_id' field is {}", id_->encode(),
                         field_.display());
    case Kind::IdNotAnId:
      return fmt::format("The '_id' field {} must be an Id", field_.display());
    case Kind::IdMissing:
      return "The '_id' field is missing";
    case Kind::CreationTimeOutOfRange:
      return "The '_creationTime' field should be a timestamp in milliseconds, is " +
             plain_float(ms_);
    case Kind::CreationTimeNotAFloat:
      return "The '_creationTime' field should be a float, is " + field_.display();
    case Kind::CreationTimeMissing:
      return "The '_creationTime' field is missing";
    case Kind::TooNested:
      return fmt::format("Document is too nested (nested {} levels deep > maximum nesting {})",
                         depth_, MAX_DOCUMENT_NESTING);
  }
  return {};
}

}  // namespace quorva::common::document
