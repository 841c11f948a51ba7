#pragma once
// The source package of a push: the row of `_source_packages` and the values it is made of.
//
// Stored row (`SerializedSourcePackage`): "storageKey" (String, the archive's object key),
// "sha256" (Bytes, 32), "externalPackageId" (String or Null: the public id of the
// `_external_deps_packages` row), "packageSize" ({"zippedSizeBytes", "unzippedSizeBytes"} as
// Int64; Null or absent reads as 0 and 0, a zipped size of 0 meaning unknown), "nodeVersion"
// (String or Null: "18", "20", "22" or "24"). Every key is written, absent values as Null.
//
// `PackageSize::verify_size` keeps a push below the limits: zipped size below the knob
// `MAX_ZIPPED_PACKAGES_SIZE` (default 90000000 bytes), unzipped size below 230000000 bytes;
// otherwise BadRequest "ModulesTooLarge" with both sizes in binary units ("85.83 MiB").
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/types/object_key.h"
#include "value/id_v6.h"
#include "value/record.h"
#include "value/sha256.h"

namespace quorva::model::source_packages {

// The fixed largest total of the uncompressed contents of a push's packages.
inline constexpr uint64_t kMaxUnzippedPackagesSize = 230000000;

// The id of a `_source_packages` row.
class SourcePackageId {
 public:
  explicit SourcePackageId(value::DeveloperDocumentId id) : id_(id) {}
  // The public text form; the id decoding error as a plain error.
  static SourcePackageId from_str(std::string_view text) {
    return SourcePackageId(value::DeveloperDocumentId::from_str(text));
  }
  const value::DeveloperDocumentId& id() const { return id_; }
  std::string to_string() const { return id_.encode(); }
  friend auto operator<=>(const SourcePackageId&, const SourcePackageId&) = default;
  friend bool operator==(const SourcePackageId&, const SourcePackageId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SourcePackageId& id) {
    return os << id.id_;
  }

 private:
  value::DeveloperDocumentId id_;
};

// The id of an `_external_deps_packages` row.
class ExternalDepsPackageId {
 public:
  explicit ExternalDepsPackageId(value::DeveloperDocumentId id) : id_(id) {}
  static ExternalDepsPackageId from_str(std::string_view text) {
    return ExternalDepsPackageId(value::DeveloperDocumentId::from_str(text));
  }
  const value::DeveloperDocumentId& id() const { return id_; }
  std::string to_string() const { return id_.encode(); }
  friend auto operator<=>(const ExternalDepsPackageId&, const ExternalDepsPackageId&) = default;
  friend bool operator==(const ExternalDepsPackageId&, const ExternalDepsPackageId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ExternalDepsPackageId& id) {
    return os << id.id_;
  }

 private:
  value::DeveloperDocumentId id_;
};

// A byte count in binary units: "500 B", "1 KiB", "1.50 KiB", "85.83 MiB".
std::string format_binary_size(uint64_t bytes);

struct SerializedPackageSize {
  int64_t zipped_size_bytes = 0;
  int64_t unzipped_size_bytes = 0;
  static constexpr std::string_view kRecordName = "SerializedPackageSize";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("zippedSizeBytes", &SerializedPackageSize::zipped_size_bytes),
        value::field("unzippedSizeBytes", &SerializedPackageSize::unzipped_size_bytes));
  }
};

struct PackageSize {
  uint64_t zipped_size_bytes = 0;
  uint64_t unzipped_size_bytes = 0;

  // Fails with BadRequest "ModulesTooLarge": "Total module size exceeded the zipped maximum ({} >
  // maximum size {})" when the zipped size reaches the knob (the unzipped size is then not looked
  // at), else "Total module size exceeded the unzipped maximum ({} > maximum size {})" when the
  // unzipped size reaches 230000000.
  void verify_size() const;

  // "(Zipped: {}, Unzipped, {})".
  std::string to_string() const;

  PackageSize operator+(const PackageSize& o) const {
    return {zipped_size_bytes + o.zipped_size_bytes, unzipped_size_bytes + o.unzipped_size_bytes};
  }
  // Negative sizes fail with "out of range integral type conversion attempted".
  static PackageSize try_from(const SerializedPackageSize& s);
  // Sizes above 2^63 - 1 fail with the same error.
  SerializedPackageSize to_serialized() const;

  friend bool operator==(const PackageSize&, const PackageSize&) = default;
};

enum class NodeVersion : uint8_t { V18, V20, V22, V24 };

// Exactly "18", "20", "22" or "24"; anything else fails with "Invalid node version: {}".
NodeVersion node_version_from_str(std::string_view text);
std::string_view to_string(NodeVersion v);

struct SerializedNodeVersionDiff {
  std::optional<std::string> previous_version;
  std::optional<std::string> next_version;
  static constexpr std::string_view kRecordName = "SerializedNodeVersionDiff";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("previous_version", &SerializedNodeVersionDiff::previous_version),
        value::field("next_version", &SerializedNodeVersionDiff::next_version));
  }
};

struct NodeVersionDiff {
  std::optional<NodeVersion> previous_version;
  std::optional<NodeVersion> next_version;
  // The previous version parsed, then the next one.
  static NodeVersionDiff try_from(const SerializedNodeVersionDiff& s);
  SerializedNodeVersionDiff to_serialized() const;
  friend bool operator==(const NodeVersionDiff&, const NodeVersionDiff&) = default;
};

struct SerializedSourcePackage {
  std::string storage_key;
  value::ByteBuf sha256;
  std::optional<std::string> external_package_id;
  std::optional<SerializedPackageSize> package_size;
  std::optional<std::string> node_version;
  static constexpr std::string_view kRecordName = "SerializedSourcePackage";
  static constexpr auto record_fields() {
    using S = SerializedSourcePackage;
    return std::tuple(value::field("storageKey", &S::storage_key),
                      value::field("sha256", &S::sha256),
                      value::field("externalPackageId", &S::external_package_id),
                      value::field("packageSize", &S::package_size),
                      value::field("nodeVersion", &S::node_version));
  }
};

struct SourcePackage {
  common::types::ObjectKey storage_key;
  value::Sha256Digest sha256;
  std::optional<ExternalDepsPackageId> external_deps_package_id;
  PackageSize package_size;
  std::optional<NodeVersion> node_version;

  // In order: the object key, the digest length, the external package id, the sizes, the Node
  // version; the first failure is the result.
  static SourcePackage from_serialized(SerializedSourcePackage s);
  SerializedSourcePackage to_serialized() const;
  using Serialized = SerializedSourcePackage;

  friend bool operator==(const SourcePackage&, const SourcePackage&) = default;
};

}  // namespace quorva::model::source_packages

template <>
struct std::hash<quorva::model::source_packages::SourcePackageId> {
  size_t operator()(const quorva::model::source_packages::SourcePackageId& id) const noexcept {
    return std::hash<quorva::value::DeveloperDocumentId>()(id.id());
  }
};
template <>
struct std::hash<quorva::model::source_packages::ExternalDepsPackageId> {
  size_t operator()(
      const quorva::model::source_packages::ExternalDepsPackageId& id) const noexcept {
    return std::hash<quorva::value::DeveloperDocumentId>()(id.id());
  }
};
