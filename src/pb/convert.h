#pragma once
// Conversions between the Protocol Buffers messages and the server's own types, and the debug
// form of an admin key's identity.
#include <optional>
#include <string>
#include <string_view>

#include "pb/common.pb.h"
#include "pb/data_sync.pb.h"
#include "pb/keys.pb.h"
#include "sync_types/timestamp.h"
#include "value/id_v6.h"
#include "value/table_name.h"

namespace quorva::pb {

// Both fields set: the table number and the 16 internal-id bytes.
::common::DeveloperDocumentId developer_document_id_to_proto(const value::DeveloperDocumentId& id);
// Refuses a message without `table_number` ("Missing `table_number` field") or `internal_id`
// ("Missing `internal_id` field"), a table number of 0 and an internal id that is not 16 bytes.
value::DeveloperDocumentId developer_document_id_from_proto(
    const ::common::DeveloperDocumentId& message);

// The plain struct of the value model, field for field.
value::DeveloperDocumentIdProto to_plain(const ::common::DeveloperDocumentId& message);
::common::DeveloperDocumentId from_plain(const value::DeveloperDocumentIdProto& plain);

// A tablet id's 16 bytes as a `bytes` field holds them, and back ("Invalid InternalId length:
// Expected 16 bytes but received {}" for any other length).
std::string tablet_id_to_bytes(const value::TabletId& id);
value::TabletId tablet_id_from_bytes(std::string_view bytes);

// `synced_ts` as a timestamp: nullopt when absent; "ts {} too large" above 2^63 - 1.
std::optional<sync_types::Timestamp> synced_ts(const ::quorva_data_sync::DataSyncCursor& cursor);
void set_synced_ts(::quorva_data_sync::DataSyncCursor& cursor, sync_types::Timestamp ts);

// The identity oneof of an admin key: "MemberId(<number>)", "System", or "None" when unset.
std::string identity_debug_string(const ::quorva_keys::AdminKey& key);

}  // namespace quorva::pb
