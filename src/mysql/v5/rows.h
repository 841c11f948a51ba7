#pragma once
// Rows and parameters of the MySQL persistence's tables, shared by its reads and writes.
#include <span>
#include <string>

#include "common/persistence/persistence.h"
#include "mysql/value.h"

namespace quorva::mysql::v5 {

inline std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The six parameters of one `documents` row (id, ts, table_id, json_value, deleted, prev_ts).
// The body is decoded again and must equal the document ("failed to roundtrip document
// encoding").
void document_params(Params& out, sync_types::Timestamp ts, const value::InternalDocumentId& id,
                     const common::persistence::DocumentLogEntry& entry);
// The eight parameters of one `indexes` row (index_id, ts, key_prefix, key_suffix, key_sha256,
// deleted, table_id, document_id).
void index_params(Params& out, const common::persistence::PersistenceIndexEntry& entry);
// A `documents` row (id, ts, table_id, json_value, deleted, prev_ts) as a log entry.
common::persistence::DocumentLogEntry row_to_document(const Row& row);

}  // namespace quorva::mysql::v5
