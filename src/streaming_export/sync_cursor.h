#pragma once
// The whole state of one data sync between two pages, which travels in the cursor a page hands
// out and the next call brings back: the sync's id, the timestamp at which everything sent is
// consistent, the tables copied completely, the table being copied with its position, and the
// counts. On the wire it is a `quorva_data_sync.DataSyncCursor` sealed by the instance's cursor
// encryptor (version 1) as lowercase hexadecimal: opaque to connectors and valid only on
// instances with the same instance secret.
//
// Every error here carries no code: the endpoints choose how to answer it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "keybroker/encryptor.h"
#include "pb/data_sync.pb.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::streaming_export {

using common::components::ComponentId;
using common::components::ComponentPath;

inline constexpr uint8_t kSyncCursorVersion = 1;

// The connector family that starts a sync; chooses only the text in front of a new sync id.
enum class SyncIdPrefix : uint8_t { Plain, Fivetran, Airbyte };

// "fivetran-", "airbyte-" or nothing, then a version 4 UUID (lowercase, hyphenated) of 16 bytes
// from the runtime's random source.
std::string new_sync_id(runtime::Runtime& runtime, SyncIdPrefix prefix);

struct InProgressTable {
  value::TabletId tablet_id;
  std::optional<value::DeveloperDocumentId> current_id;
  uint64_t docs_synced = 0;
  friend bool operator==(const InProgressTable&, const InProgressTable&) = default;
};

struct SyncCursor {
  std::string sync_id;
  sync_types::Timestamp synced_ts = sync_types::Timestamp::min();
  std::set<value::TabletId> synced_tablets;
  std::optional<InProgressTable> table_cursor;
  uint64_t num_docs_synced = 0;
  // The component path and name of every synced tablet and of the one in progress (more entries
  // may be held; they are not written out).
  std::map<value::TabletId, std::pair<ComponentPath, value::TableName>> tablet_names;

  // The path's text and the table's name; "missing name for captured tablet {}" without one.
  std::pair<std::string, std::string> name_of(const value::TabletId& tablet) const;

  ::quorva_data_sync::DataSyncCursor to_proto() const;
  static SyncCursor from_proto(const ::quorva_data_sync::DataSyncCursor& message);

  // Sealed with `encryptor` (version 1) as lowercase hexadecimal; two calls give different texts.
  std::string encrypt(const keybroker::Encryptor& encryptor) const;
  // The encryptor's errors ("Invalid message version {}", "Failed to decrypt ciphertext", ...)
  // and "missing synced_ts", "missing table_cursor", "missing sync_id", "missing tablet_id",
  // "missing component_path", "missing table_name", or a conversion's own error.
  static SyncCursor decrypt(const keybroker::Encryptor& encryptor, std::string_view text);

  friend bool operator==(const SyncCursor&, const SyncCursor&) = default;
};

struct NamedTablet {
  value::TabletId tablet_id;
  ComponentPath component;
  value::TableName table;
};
// Checks the three fields in this order ("missing tablet_id", "missing component_path",
// "missing table_name"), then converts each.
NamedTablet parse_named_tablet(const std::optional<std::string>& tablet_id,
                               const std::optional<std::string>& component_path,
                               const std::optional<std::string>& table_name);

// The component path and name of `tablet` in `mapping`; a namespace whose component is not in
// `component_paths` (a deleted component) gives the root path. An unknown tablet fails.
std::pair<ComponentPath, value::TableName> resolve_name(
    const value::TableMapping& mapping, const std::map<ComponentId, ComponentPath>& component_paths,
    const value::TabletId& tablet);

}  // namespace quorva::streaming_export
