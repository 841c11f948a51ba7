#pragma once
// The source package archive: the code of all modules of one push as one ZIP object in the
// modules storage.
//
// Layout, in this order: for each module in ascending path order the entry "modules/{path}" (its
// source) and, when it has one, "modules/{path}.map" (its source map) right after it; last
// "metadata.json" (`MetadataJson`, compact). Every entry is deflated (level 6) whole, with CRC-32
// and sizes in its local header and no data descriptor; module and map entries carry the Unix
// mode 0644, "metadata.json" none; times are the runtime's clock when the entry is written. The
// Node action executor downloads and unpacks the same archive, so this layout and the digest of
// the stored bytes are fixed.
//
// `upload_package` streams the archive into storage while it is made, measuring the stored bytes
// (zipped size, SHA-256) on the way; compression runs on a thread of its own. It does not check
// the size limits: the push pipeline adds up the sizes of a push and calls
// `PackageSize::verify_size`.
//
// `download_package` reads the archive as a stream, entry after entry (stored, deflate and zstd
// entries; every CRC checked), parsing on a thread of its own while the bytes arrive, and checks
// that the bytes are those the record describes: their SHA-256 and, when known, their number. An
// entry may not inflate past the size its header gives, nor the archive past 230,000,000 bytes.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "model/config/module_config.h"
#include "model/source_packages/types.h"
#include "storage/buffered_upload.h"
#include "storage/storage.h"
#include "sync_types/module_path.h"
#include "value/record.h"

namespace quorva::model::source_packages {

// What "metadata.json" holds.
struct MetadataJson {
  std::vector<std::string> module_paths;
  std::optional<std::vector<std::pair<std::string, common::functions::ModuleEnvironment>>>
      module_environments;
  std::optional<std::string> external_deps_storage_key;
  static constexpr std::string_view kRecordName = "MetadataJson";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("modulePaths", &MetadataJson::module_paths),
        value::field("moduleEnvironments", &MetadataJson::module_environments),
        value::field("externalDepsStorageKey", &MetadataJson::external_deps_storage_key));
  }

  // Compact JSON, members in this order.
  std::string to_json_text() const;
  // One JSON value with nothing but whitespace after it; "modulePaths" required, repeated members
  // refused, unknown ones skipped.
  static MetadataJson from_json_text(std::string_view text);
};

// The modules of a package by canonical path; the configurations are the caller's, not copies.
using ModulePackage = std::map<sync_types::CanonicalizedModulePath, const config::ModuleConfig*>;
// The modules of a downloaded package.
using DownloadedPackage = std::map<sync_types::CanonicalizedModulePath, config::ModuleConfig>;

struct UploadedPackage {
  common::types::ObjectKey storage_key;
  value::Sha256Digest sha256;
  PackageSize package_size;
};

// Writes the archive into `writer` (shutting it down at the end) and gives its unzipped size:
// the lengths of all entries' contents, "metadata.json" included.
runtime::Future<uint64_t> write_package(
    runtime::Runtime& rt, const ModulePackage& package, storage::ChannelWriter writer,
    std::optional<common::types::ObjectKey> external_deps_storage_key);

// Streams a new archive into `storage`: its key, the digest and size of the stored bytes, and
// the unzipped size. A failure completes nothing.
runtime::Future<UploadedPackage> upload_package(
    runtime::Runtime& rt, const ModulePackage& package, storage::StoragePtr storage,
    std::optional<common::types::ObjectKey> external_deps_storage_key);

// The modules of the package's archive, with their sources, maps and environments.
runtime::Future<DownloadedPackage> download_package(storage::StoragePtr storage,
                                                    const SourcePackage& package);

}  // namespace quorva::model::source_packages

namespace quorva::value {
// A module's environment as a JSON or stored string: "isolate", "node" or "invalid".
template <>
struct Serde<common::functions::ModuleEnvironment> {
  static void serialize(common::functions::ModuleEnvironment e, serde::Serializer& s);
  static common::functions::ModuleEnvironment deserialize(serde::Deserializer& d);
};
}  // namespace quorva::value
