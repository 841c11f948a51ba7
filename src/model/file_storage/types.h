#pragma once
// Stored files: the entry of one file in `_file_storage`, the `_storage` document developer code
// sees for it, and the reference to a stored file that functions pass around.
//
// Stored entry: {"storageId": lower-case hyphenated UUID, "storageKey": object key, "sha256": 32
// bytes, "size": int64, "contentType": string or null}. Writing emits exactly these five keys;
// reading takes them out of the object (a missing "contentType" reads as none) and ignores any
// other key.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "common/types/object_key.h"
#include "common/types/storage_uuid.h"
#include "value/document_id.h"
#include "value/sha256.h"
#include "value/value.h"

namespace quorva::model::file_storage::types {

using common::types::ObjectKey;
using common::types::StorageUuid;

struct FileStorageEntry {
  StorageUuid storage_id;
  // Where the bytes lie in the file blob store.
  ObjectKey storage_key;
  value::Sha256Digest sha256;
  int64_t size = 0;
  std::optional<std::string> content_type;

  // Reads the stored form; the first failing key ends it with a plain error (see types.cc).
  static FileStorageEntry from_object(value::QuorvaObject object);
  value::QuorvaObject to_object() const;

  // The stored form is the object itself (what the parsed-document readers need).
  using Serialized = value::QuorvaObject;
  static FileStorageEntry from_serialized(value::QuorvaObject object) {
    return from_object(std::move(object));
  }

  friend bool operator==(const FileStorageEntry&, const FileStorageEntry&) = default;
};

// One `_storage` document's own fields, as functions see them.
struct PublicFileMetadata {
  // Hexadecimal or Base64, by client version (see virtual_table.h).
  std::string sha256;
  double size = 0;
  std::optional<std::string> content_type;

  // {"sha256": string, "size": float64, "contentType": string or null}.
  value::QuorvaObject to_object() const;
};

// A reference to a stored file: the public id of a `_storage` document, or (older references)
// the file's UUID.
class FileStorageId {
 public:
  using Variant = std::variant<value::DeveloperDocumentId, StorageUuid>;

  FileStorageId(value::DeveloperDocumentId id) : v_(id) {}  // NOLINT(google-explicit-constructor)
  FileStorageId(StorageUuid uuid) : v_(uuid) {}             // NOLINT(google-explicit-constructor)

  // A public id (its table is not checked here), else a UUID in any standard text form, else
  // BadRequest "InvalidStorageId" over the UUID parser's error.
  static FileStorageId from_str(std::string_view text);

  const Variant& variant() const noexcept { return v_; }
  const value::DeveloperDocumentId* document_id() const noexcept {
    return std::get_if<value::DeveloperDocumentId>(&v_);
  }
  const StorageUuid* legacy() const noexcept { return std::get_if<StorageUuid>(&v_); }

  // The public id text, or the lower-case hyphenated UUID.
  std::string display() const;
  friend std::ostream& operator<<(std::ostream& os, const FileStorageId& id) {
    return os << id.display();
  }
  friend bool operator==(const FileStorageId&, const FileStorageId&) = default;

 private:
  Variant v_;
};

}  // namespace quorva::model::file_storage::types
