#pragma once
// A complete stored document: its id, its creation time and its object value, in which the two
// system fields `_id` and `_creationTime` are present and agree with the id and the creation time.
//
// `make` builds and checks a document (the transaction layer, for every insert and replace);
// `from_database` and `from_packed` rebuild one from storage and trust it (no `validate`).
// Documents are immutable values; copies share the object's payload.
//
// Errors that a developer can fix carry BadRequest metadata ("InvalidIdError",
// "InvalidCreationTimeError", "InvalidDocumentError", "ValueTooLargeError"); the others are plain
// (internal) errors.
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/document/creation_time.h"
#include "common/document/validation.h"
#include "common/index/index_key.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/sorting.h"
#include "value/table_name.h"
#include "value/value.h"
#include "value/value_json.h"

namespace quorva::common::document {

// The one-component paths of the two system fields, built once on first use.
const value::FieldPath& ID_FIELD_PATH();
const value::FieldPath& CREATION_TIME_FIELD_PATH();

inline constexpr std::string_view kIdField = "_id";
inline constexpr std::string_view kCreationTimeField = "_creationTime";

class ResolvedDocument {
 public:
  // In order: sets or checks `_id` ("InvalidIdError"), sets or checks `_creationTime`
  // ("InvalidCreationTimeError"), then `must_validate` ("InvalidDocumentError"). Inserting a
  // system field rebuilds the object under the object limits, whose errors pass unchanged.
  static ResolvedDocument make(value::ResolvedDocumentId id, CreationTime creation_time,
                               value::QuorvaObject value);

  // Rebuilds a stored document: the public id comes from the `_id` field, the tablet from the
  // argument. Errors: the object conversion's ("Value must be an Object"), "Object {} missing _id
  // field", the id decoder's, "Object {} missing _creationTime field", "Object {} has invalid
  // _creationTime field", the creation-time checks. Not validated otherwise.
  static ResolvedDocument from_database(value::TabletId tablet_id, const value::QuorvaValue& value);
  // The same for a document whose id is known: `_id` is not read.
  static ResolvedDocument from_packed(const value::QuorvaValue& value,
                                      value::ResolvedDocumentId id);

  const value::ResolvedDocumentId& id() const noexcept { return id_; }
  const value::DeveloperDocumentId& developer_id() const noexcept { return id_.developer_id; }
  CreationTime creation_time() const noexcept { return creation_time_; }
  const value::QuorvaObject& value() const noexcept { return value_; }
  value::QuorvaObject into_value() && { return std::move(value_); }
  uint64_t size() const noexcept { return value_.size(); }
  uint64_t nesting() const noexcept { return value_.nesting(); }

  // Every finding of the document check, in the order found (empty: valid).
  std::vector<DocumentValidationError> validate() const;
  // `validate` as one "InvalidDocumentError": "{document} isn't a valid document: {findings}",
  // the findings joined by a line feed and a space.
  void must_validate() const;
  // "ValueTooLargeError" when the object's size exceeds MAX_USER_SIZE.
  void check_user_size() const;

  // The object as a JSON object in `format` (snapshot exports).
  json::Value export_json(value::ValueFormat format) && {
    return value::export_object(value_, format);
  }

  // The document's key in an index on `fields`: per path the value found there (absent when the
  // path leads nowhere), then the public id text as a String.
  index::IndexKey index_key(std::span<const value::FieldPath> fields) const;

  // "Document(value: {object display})": user-facing messages show this.
  std::string display() const;
  // Never the content: always "Document(PII(value::object::QuorvaObject))".
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const ResolvedDocument& d) {
    return os << d.debug_string();
  }

  friend bool operator==(const ResolvedDocument& a, const ResolvedDocument& b) noexcept {
    return a.id_ == b.id_ && a.creation_time_ == b.creation_time_ && a.value_ == b.value_;
  }

 private:
  ResolvedDocument(value::ResolvedDocumentId id, CreationTime creation_time,
                   value::QuorvaObject value) noexcept
      : id_(id), creation_time_(creation_time), value_(std::move(value)) {}

  value::ResolvedDocumentId id_;
  CreationTime creation_time_;
  value::QuorvaObject value_;
};

}  // namespace quorva::common::document
