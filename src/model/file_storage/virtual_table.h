#pragma once
// The `_storage` virtual table: how a `_file_storage` document is shown to developer code.
//
// The virtual document keeps the system document's public id and creation time and carries
// {"sha256", "size" (float64), "contentType"}; never the storage UUID or the object key. Clients
// older than `MIN_NPM_VERSION_FILE_STORAGE_V1` cannot read it at all; clients older than
// `MIN_NPM_VERSION_FILE_STORAGE_V2` get the digest in hexadecimal, newer ones in Base64.
#include "base/semver/semver.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"

namespace quorva::model::file_storage::virtual_table {

const semver::Version& MIN_NPM_VERSION_FILE_STORAGE_V1();  // 1.6.1
const semver::Version& MIN_NPM_VERSION_FILE_STORAGE_V2();  // 1.9.0

// Stateless: one instance is shared by every transaction.
class FileStorageDocMapper final : public common::virtual_system_mapping::VirtualSystemDocMapper {
 public:
  // The document getter and the virtual mapping are not used. Fails with the table mapping's
  // error for an unknown tablet, "System document cannot be converted to a virtual document" for
  // a client too old, and "Failed to parse document id: {}" over the conversion error for a
  // document that is not an entry.
  runtime::Future<value::QuorvaObject> system_to_virtual_doc(
      common::virtual_system_mapping::GetDocument& tx,
      const common::virtual_system_mapping::VirtualSystemMapping& mapping,
      common::document::ResolvedDocument doc, const value::TableMapping& table_mapping,
      common::version::ClientVersion version) const override;
};

}  // namespace quorva::model::file_storage::virtual_table
