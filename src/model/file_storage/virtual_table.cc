#include "model/file_storage/virtual_table.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/document/parsed_document.h"
#include "model/file_storage/file_storage.h"
#include "model/file_storage/types.h"

namespace quorva::model::file_storage::virtual_table {

const semver::Version& MIN_NPM_VERSION_FILE_STORAGE_V1() {
  static const semver::Version v{1, 6, 1, {}, {}};
  return v;
}
const semver::Version& MIN_NPM_VERSION_FILE_STORAGE_V2() {
  static const semver::Version v{1, 9, 0, {}, {}};
  return v;
}

namespace {

// Versions that are not semantic versions (clients naming their version their own way) are
// taken as current: the thresholds only hold back the older npm libraries.
bool older_than(const common::version::ClientVersion& version, const semver::Version& threshold) {
  const semver::Version* v = version.version.semver();
  return v != nullptr && semver::cmp_precedence(*v, threshold) < 0;
}

}  // namespace

runtime::Future<value::QuorvaObject> FileStorageDocMapper::system_to_virtual_doc(
    common::virtual_system_mapping::GetDocument& /*tx*/,
    const common::virtual_system_mapping::VirtualSystemMapping& /*mapping*/,
    common::document::ResolvedDocument doc, const value::TableMapping& table_mapping,
    common::version::ClientVersion version) const {
  const value::TableName table = table_mapping.tablet_name(doc.id().tablet_id);
  if (table == FileStorageTable::table_name() &&
      older_than(version, MIN_NPM_VERSION_FILE_STORAGE_V1())) {
    throw errors::Error("System document cannot be converted to a virtual document");
  }
  const value::DeveloperDocumentId id = doc.developer_id();
  const common::document::CreationTime creation_time = doc.creation_time();
  FileStorageEntry entry =
      common::document::parse_document<FileStorageEntry>(std::move(doc)).into_value();

  PublicFileMetadata metadata{older_than(version, MIN_NPM_VERSION_FILE_STORAGE_V2())
                                  ? entry.sha256.as_hex()
                                  : entry.sha256.as_base64(),
                              static_cast<double>(entry.size), std::move(entry.content_type)};
  value::QuorvaObject object = metadata.to_object();
  value::FieldMap fields = std::move(object).into_map();
  fields.emplace(value::FieldName::from_str("_id"), value::QuorvaValue::string(id.encode()));
  fields.emplace(value::FieldName::from_str("_creationTime"),
                 value::QuorvaValue::float64(creation_time.value()));
  co_return value::QuorvaObject::try_from(std::move(fields));
}

}  // namespace quorva::model::file_storage::virtual_table
