#include "model/file_storage/types.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "value/object_fields.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::file_storage::types {

namespace {

using value::FieldMap;
using value::QuorvaValue;

std::optional<QuorvaValue> take(FieldMap& fields, std::string_view key) {
  return value::remove_field(fields, key);
}

// The keys not yet taken out, as an object in debug form.
std::string debug_rest(const FieldMap& fields) {
  return value::QuorvaObject::try_from(fields).debug_string();
}

value::FieldName key(std::string_view text) { return value::FieldName::from_str(text); }

}  // namespace

FileStorageEntry FileStorageEntry::from_object(value::QuorvaObject object) {
  FieldMap fields = std::move(object).into_map();

  std::optional<QuorvaValue> storage_id = take(fields, "storageId");
  if (!storage_id) {
    throw errors::Error(fmt::format("Missing 'storageId' in {}", debug_rest(fields)));
  }
  StorageUuid uuid = StorageUuid::from_value(*storage_id);

  std::optional<QuorvaValue> storage_key = take(fields, "storageKey");
  if (!storage_key || storage_key->as_string() == nullptr) {
    throw errors::Error(fmt::format("Missing 'storageKey' in {}", debug_rest(fields)));
  }
  ObjectKey object_key = ObjectKey::try_from(storage_key->as_string()->as_str());

  std::optional<QuorvaValue> sha256 = take(fields, "sha256");
  if (!sha256) throw errors::Error(fmt::format("Missing 'sha256' in {}", debug_rest(fields)));
  value::Sha256Digest digest = value::Sha256Digest::try_from(*sha256);

  std::optional<QuorvaValue> size = take(fields, "size");
  if (!size) throw errors::Error(fmt::format("Missing 'size' in {}", debug_rest(fields)));
  const int64_t bytes = size->into_int64();

  std::optional<std::string> content_type;
  std::optional<QuorvaValue> content = take(fields, "contentType");
  if (content && !content->is_null()) {
    if (content->as_string() == nullptr) {
      throw errors::Error(fmt::format("Invalid 'content_type' in {}", debug_rest(fields)));
    }
    content_type = std::string(content->as_string()->as_str());
  }
  return FileStorageEntry{uuid, std::move(object_key), digest, bytes, std::move(content_type)};
}

value::QuorvaObject FileStorageEntry::to_object() const {
  FieldMap fields;
  fields.emplace(key("storageId"), storage_id.to_value());
  fields.emplace(key("storageKey"), QuorvaValue::string(storage_key.as_str()));
  fields.emplace(key("sha256"), sha256.to_value());
  fields.emplace(key("size"), QuorvaValue::int64(size));
  fields.emplace(key("contentType"), QuorvaValue::optional_string(content_type));
  return value::QuorvaObject::try_from(std::move(fields));
}

value::QuorvaObject PublicFileMetadata::to_object() const {
  FieldMap fields;
  fields.emplace(key("sha256"), QuorvaValue::string(sha256));
  fields.emplace(key("size"), QuorvaValue::float64(size));
  fields.emplace(key("contentType"), QuorvaValue::optional_string(content_type));
  return value::QuorvaObject::try_from(std::move(fields));
}

FileStorageId FileStorageId::from_str(std::string_view text) {
  auto decoded = value::DeveloperDocumentId::decode(text);
  if (decoded.ok()) return FileStorageId(std::move(decoded).value());
  try {
    return FileStorageId(StorageUuid::from_str(text));
  } catch (errors::Error& e) {
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        "InvalidStorageId",
        fmt::format("Invalid storage ID: \"{}\". Storage ID should be an\n                    "
                    "Id of '_storage' table, or a UUID string.",
                    text)));
  }
}

std::string FileStorageId::display() const {
  if (const auto* id = document_id()) return id->encode();
  return legacy()->to_string();
}

}  // namespace quorva::model::file_storage::types
