#include "pb/convert.h"

#include <cstdint>
#include <span>
#include <vector>

#include "value/internal_id.h"

namespace quorva::pb {

::common::DeveloperDocumentId developer_document_id_to_proto(const value::DeveloperDocumentId& id) {
  return from_plain(id.to_proto());
}

value::DeveloperDocumentId developer_document_id_from_proto(
    const ::common::DeveloperDocumentId& message) {
  return value::DeveloperDocumentId::try_from(to_plain(message));
}

value::DeveloperDocumentIdProto to_plain(const ::common::DeveloperDocumentId& message) {
  value::DeveloperDocumentIdProto plain;
  if (message.has_table_number()) plain.table_number = message.table_number();
  if (message.has_internal_id()) {
    const std::string& bytes = message.internal_id();
    plain.internal_id = std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  return plain;
}

::common::DeveloperDocumentId from_plain(const value::DeveloperDocumentIdProto& plain) {
  ::common::DeveloperDocumentId message;
  if (plain.table_number) message.set_table_number(*plain.table_number);
  if (plain.internal_id) {
    message.set_internal_id(std::string(plain.internal_id->begin(), plain.internal_id->end()));
  }
  return message;
}

std::string tablet_id_to_bytes(const value::TabletId& id) {
  return std::string(id.bytes.begin(), id.bytes.end());
}

value::TabletId tablet_id_from_bytes(std::string_view bytes) {
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return value::TabletId{value::InternalId::try_from(raw).bytes()};
}

std::optional<sync_types::Timestamp> synced_ts(const ::quorva_data_sync::DataSyncCursor& cursor) {
  if (!cursor.has_synced_ts()) return std::nullopt;
  return sync_types::Timestamp::from_u64(cursor.synced_ts());
}

void set_synced_ts(::quorva_data_sync::DataSyncCursor& cursor, sync_types::Timestamp ts) {
  cursor.set_synced_ts(ts.nanos());
}

std::string identity_debug_string(const ::quorva_keys::AdminKey& key) {
  switch (key.identity_case()) {
    case ::quorva_keys::AdminKey::kMemberId:
      return "MemberId(" + std::to_string(key.member_id()) + ")";
    case ::quorva_keys::AdminKey::kSystem:
      return "System";
    case ::quorva_keys::AdminKey::IDENTITY_NOT_SET:
      break;
  }
  return "None";
}

}  // namespace quorva::pb
