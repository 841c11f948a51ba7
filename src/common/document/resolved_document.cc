#include "common/document/resolved_document.h"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/size.h"

namespace quorva::common::document {

using value::FieldName;
using value::QuorvaObject;
using value::QuorvaValue;

const value::FieldPath& ID_FIELD_PATH() {
  static const value::FieldPath path = value::FieldPath::from_str(kIdField);
  return path;
}

const value::FieldPath& CREATION_TIME_FIELD_PATH() {
  static const value::FieldPath path = value::FieldPath::from_str(kCreationTimeField);
  return path;
}

namespace {

[[noreturn]] void bad_request(errors::ErrorText tag, std::string msg) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(msg)));
}

// The `_creationTime` of a stored object, under the storage rules.
CreationTime stored_creation_time(const QuorvaObject& object) {
  const QuorvaValue* ct = object.get(kCreationTimeField);
  if (ct == nullptr) {
    throw errors::Error(fmt::format("Object {} missing _creationTime field", object.display()));
  }
  std::optional<double> ms = ct->as_float64();
  if (!ms) {
    throw errors::Error(fmt::format("Object {} has invalid _creationTime field", object.display()));
  }
  return CreationTime::try_from(*ms);
}

}  // namespace

ResolvedDocument ResolvedDocument::make(value::ResolvedDocumentId id, CreationTime creation_time,
                                        QuorvaObject value) {
  QuorvaValue id_value = id.to_value();
  if (const QuorvaValue* field = value.get(kIdField)) {
    if (*field != id_value) {
      bad_request("InvalidIdError",
                  fmt::format("Provided document ID {} doesn't match '_id' field {}",
                              id_value.display(), field->display()));
    }
  } else {
    value = value.insert(FieldName::from_str(kIdField), std::move(id_value));
  }

  QuorvaValue ct_value = QuorvaValue::float64(creation_time.value());
  if (const QuorvaValue* field = value.get(kCreationTimeField)) {
    if (*field != ct_value) {
      bad_request("InvalidCreationTimeError",
                  fmt::format("Provided creation time {} doesn't match '_creationTime' field in {}",
                              creation_time.display(), value.display()));
    }
  } else {
    value = value.insert(FieldName::from_str(kCreationTimeField), std::move(ct_value));
  }

  ResolvedDocument doc(id, creation_time, std::move(value));
  doc.must_validate();
  return doc;
}

ResolvedDocument ResolvedDocument::from_database(value::TabletId tablet_id,
                                                 const QuorvaValue& value) {
  QuorvaObject object = value.into_object();
  const QuorvaValue* id_field = object.get(kIdField);
  const value::QuorvaString* id_text = id_field != nullptr ? id_field->as_string() : nullptr;
  if (id_text == nullptr) {
    throw errors::Error(fmt::format("Object {} missing _id field", object.display()));
  }
  value::DeveloperDocumentId developer_id = value::DeveloperDocumentId::from_str(id_text->as_str());
  CreationTime creation_time = stored_creation_time(object);
  return ResolvedDocument(value::ResolvedDocumentId{tablet_id, developer_id}, creation_time,
                          std::move(object));
}

ResolvedDocument ResolvedDocument::from_packed(const QuorvaValue& value,
                                               value::ResolvedDocumentId id) {
  QuorvaObject object = value.into_object();
  CreationTime creation_time = stored_creation_time(object);
  return ResolvedDocument(id, creation_time, std::move(object));
}

std::vector<DocumentValidationError> ResolvedDocument::validate() const {
  std::vector<DocumentValidationError> found;
  if (value_.nesting() > MAX_DOCUMENT_NESTING) {
    found.push_back(DocumentValidationError::too_nested(value_.nesting()));
  }

  if (const QuorvaValue* id_field = value_.get(kIdField)) {
    if (const value::QuorvaString* text = id_field->as_string()) {
      auto decoded = value::DeveloperDocumentId::decode(text->as_str());
      // Text that is not an id at all is not reported here: no finding describes it.
      if (decoded.ok()) {
        const value::DeveloperDocumentId& field_id = decoded.value();
        if (field_id.table() != developer_id().table()) {
          found.push_back(DocumentValidationError::id_table_mismatch());
        } else if (field_id.internal_id() != developer_id().internal_id()) {
          found.push_back(DocumentValidationError::id_mismatch(developer_id(), *id_field));
        }
      }
    } else {
      found.push_back(DocumentValidationError::id_not_an_id(*id_field));
    }
  } else {
    found.push_back(DocumentValidationError::id_missing());
  }

  if (const QuorvaValue* ct = value_.get(kCreationTimeField)) {
    if (std::optional<double> ms = ct->as_float64()) {
      // Written so that NaN fails too.
      if (!(*ms > 0.0 && *ms < MAX_CREATION_TIME)) {
        found.push_back(DocumentValidationError::creation_time_out_of_range(*ms));
      }
    } else {
      found.push_back(DocumentValidationError::creation_time_not_a_float(*ct));
    }
  } else {
    found.push_back(DocumentValidationError::creation_time_missing());
  }

  for (const auto& [name, v] : value_.fields()) {
    if (!name.is_system() || name == kIdField || name == kCreationTimeField) continue;
    found.push_back(DocumentValidationError::field_name_reserved(name));
  }
  return found;
}

void ResolvedDocument::must_validate() const {
  std::vector<DocumentValidationError> found = validate();
  if (found.empty()) return;
  std::string findings;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) findings += "\n ";
    findings += found[i].message();
  }
  bad_request("InvalidDocumentError",
              fmt::format("{} isn't a valid document: {}", display(), findings));
}

void ResolvedDocument::check_user_size() const {
  uint64_t size = value_.size();
  if (size > MAX_USER_SIZE) {
    bad_request("ValueTooLargeError",
                fmt::format("Value is too large ({} > maximum size {})", value::format_size(size),
                            value::format_size(MAX_USER_SIZE)));
  }
}

index::IndexKey ResolvedDocument::index_key(std::span<const value::FieldPath> fields) const {
  return index::index_key(value_, fields, developer_id());
}

std::string ResolvedDocument::display() const {
  return "Document(value: " + value_.display() + ")";
}

std::string ResolvedDocument::debug_string() const {
  return "Document(PII(value::object::QuorvaObject))";
}

}  // namespace quorva::common::document
