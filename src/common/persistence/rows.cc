#include "common/persistence/rows.h"

#include <utility>

namespace quorva::common::persistence {

uint64_t DocumentLogEntry::approx_size() const {
  uint64_t size = value ? value->size() + 41 : 45;
  return size + (prev_ts ? 8 : 4);
}

PersistenceIndexEntry PersistenceIndexEntry::from_index_update(Timestamp ts,
                                                               const DatabaseIndexUpdate& update) {
  PersistenceIndexEntry entry{ts, update.index_id, update.key.to_bytes(), std::nullopt};
  if (const auto& doc = update.value.document_id()) entry.value = doc->internal_document_id();
  return entry;
}

DocumentLogEntry into_log_entry(RevisionPair pair) {
  DocumentLogEntry entry{pair.rev.ts, pair.id, std::move(pair.rev.document), std::nullopt};
  if (pair.prev_rev) entry.prev_ts = pair.prev_rev->ts;
  return entry;
}

}  // namespace quorva::common::persistence
