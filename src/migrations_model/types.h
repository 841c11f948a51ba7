#pragma once
// The database globals: the one row of `_db`, holding the version the stored system data has
// reached, the store's random secret and the storage backend its files live in.
//
// Stored object (every write emits all three keys):
//   "version"          Int64, required;
//   "awsPrefixSecret"  String, required;
//   "storageType"      Null / missing (none recorded) or an object tagged by "tag":
//                      "s3" with "s3Prefix" (String), "local" with "dir" (String).
// Other keys are ignored on reading and disappear with the next write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "value/record.h"
#include "value/value.h"

namespace quorva::migrations_model {

struct SerializedS3StorageType {
  std::string s3_prefix;
  static constexpr std::string_view kRecordName = "S3";
  static constexpr auto record_fields() {
    return std::tuple(value::field("s3Prefix", &SerializedS3StorageType::s3_prefix));
  }
};

struct SerializedLocalStorageType {
  std::string dir;
  static constexpr std::string_view kRecordName = "Local";
  static constexpr auto record_fields() {
    return std::tuple(value::field("dir", &SerializedLocalStorageType::dir));
  }
};

struct SerializedStorageType : std::variant<SerializedS3StorageType, SerializedLocalStorageType> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedStorageType";
  static constexpr std::string_view kTagKey = "tag";
  static constexpr std::array<std::string_view, 2> kVariantNames{"s3", "local"};
};

struct SerializedDatabaseGlobals {
  int64_t version = 0;
  std::string aws_prefix_secret;
  std::optional<SerializedStorageType> storage_type;

  static constexpr std::string_view kRecordName = "SerializedDatabaseGlobals";
  static constexpr auto record_fields() {
    using S = SerializedDatabaseGlobals;
    return std::tuple(value::field("version", &S::version),
                      value::field("awsPrefixSecret", &S::aws_prefix_secret),
                      value::field("storageType", &S::storage_type));
  }
};

// Where the deployment's files are stored.
struct StorageType {
  struct S3 {
    std::string s3_prefix;
    friend bool operator==(const S3&, const S3&) = default;
  };
  struct Local {
    std::string dir;
    friend bool operator==(const Local&, const Local&) = default;
  };
  std::variant<S3, Local> v;

  static StorageType s3(std::string prefix) { return {S3{std::move(prefix)}}; }
  static StorageType local(std::string dir) { return {Local{std::move(dir)}}; }

  // `S3 { s3_prefix: "…" }` / `Local { dir: "…" }`.
  std::string debug_string() const;
  friend bool operator==(const StorageType&, const StorageType&) = default;
};

// `None` or `Some(<storage type>)`.
std::string optional_storage_type_debug(const std::optional<StorageType>& s);

// What the configuration of this start asks for.
struct StorageTagInitializer {
  struct S3 {};
  struct Local {
    std::filesystem::path dir;
  };
  std::variant<S3, Local> v;

  static StorageTagInitializer s3() { return {S3{}}; }
  static StorageTagInitializer local(std::filesystem::path dir) { return {Local{std::move(dir)}}; }

  // `S3` / `Local { dir: "…" }`.
  std::string debug_string() const;
};

struct DatabaseGlobals {
  int64_t version = 0;
  std::string aws_prefix_secret;
  std::optional<StorageType> storage_type;

  using Serialized = SerializedDatabaseGlobals;
  static DatabaseGlobals from_serialized(SerializedDatabaseGlobals s);
  SerializedDatabaseGlobals to_serialized() const;
  value::QuorvaObject to_object() const;
  friend bool operator==(const DatabaseGlobals&, const DatabaseGlobals&) = default;
};

// A path's text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace quorva::migrations_model
