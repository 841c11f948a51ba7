#pragma once
// The findings of the document check (`ResolvedDocument::validate`), each with its fixed message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "value/field_name.h"
#include "value/id_v6.h"
#include "value/value.h"

namespace quorva::common::document {

// The deepest a stored document may nest (a flat object has depth 1).
inline constexpr uint64_t MAX_DOCUMENT_NESTING = 16;
// The largest document a user may write, in size units; a document of exactly this size passes.
inline constexpr uint64_t MAX_USER_SIZE = 1 << 20;
// A stored `_creationTime` lies strictly between 0 and this (2^53).
inline constexpr double MAX_CREATION_TIME = 9007199254740992.0;

class DocumentValidationError {
 public:
  enum class Kind : uint8_t {
    FieldNameReserved,
    IdTableMismatch,
    IdMismatch,
    IdNotAnId,
    IdMissing,
    CreationTimeOutOfRange,
    CreationTimeNotAFloat,
    CreationTimeMissing,
    TooNested,
  };

  static DocumentValidationError field_name_reserved(value::FieldName name);
  static DocumentValidationError id_table_mismatch();
  static DocumentValidationError id_mismatch(value::DeveloperDocumentId id,
                                             value::QuorvaValue field);
  static DocumentValidationError id_not_an_id(value::QuorvaValue field);
  static DocumentValidationError id_missing();
  static DocumentValidationError creation_time_out_of_range(double ms);
  static DocumentValidationError creation_time_not_a_float(value::QuorvaValue field);
  static DocumentValidationError creation_time_missing();
  static DocumentValidationError too_nested(uint64_t depth);

  Kind kind() const noexcept { return kind_; }
  // The fixed message of the finding, its arguments filled in.
  std::string message() const;

  friend bool operator==(const DocumentValidationError&, const DocumentValidationError&) = default;

 private:
  explicit DocumentValidationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  // The payloads; each is meaningful only for the kinds that carry it.
  std::optional<value::FieldName> name_;
  std::optional<value::DeveloperDocumentId> id_;
  value::QuorvaValue field_;
  double ms_ = 0;
  uint64_t depth_ = 0;
};

}  // namespace quorva::common::document
