#include "model/data_sync_progress/types.h"

#include <utility>

namespace quorva::model::data_sync_progress {

SerializedDataSyncProgressMetadata DataSyncProgressMetadata::to_serialized() const {
  SerializedDataSyncProgressMetadata s;
  s.sync_id = sync_id;
  s.last_updated_ms = last_updated_ms;
  if (const auto* snap = std::get_if<Snapshotting>(&state)) {
    s.state = SerializedSnapshotting{snap->num_tables_synced,
                                     snap->total_tables,
                                     snap->current_component.serialize().value_or(""),
                                     snap->current_table.to_string(),
                                     snap->num_documents_synced_in_current_table,
                                     snap->total_documents_in_current_table,
                                     snap->num_documents_synced,
                                     snap->total_documents};
  } else if (const auto* stale = std::get_if<Stale>(&state)) {
    s.state = *stale;
  } else {
    s.state = std::get<UpToDate>(state);
  }
  return s;
}

DataSyncProgressMetadata DataSyncProgressMetadata::from_serialized(Serialized s) {
  DataSyncState state = Stale{};
  if (auto* snap = std::get_if<SerializedSnapshotting>(&s.state)) {
    common::components::ComponentPath component =
        common::components::ComponentPath::from_str(snap->current_component);
    value::TableName table = value::TableName::from_str(snap->current_table);
    state = Snapshotting{snap->num_tables_synced,
                         snap->total_tables,
                         std::move(component),
                         std::move(table),
                         snap->num_documents_synced_in_current_table,
                         snap->total_documents_in_current_table,
                         snap->num_documents_synced,
                         snap->total_documents};
  } else if (auto* stale = std::get_if<Stale>(&s.state)) {
    state = *stale;
  } else {
    state = std::get<UpToDate>(s.state);
  }
  return DataSyncProgressMetadata{std::move(s.sync_id), s.last_updated_ms, std::move(state)};
}

value::QuorvaObject DataSyncProgressMetadata::to_object() const {
  return value::to_object(to_serialized());
}

DataSyncProgressMetadata DataSyncProgressMetadata::from_document_object(
    const value::QuorvaObject& object) {
  return from_serialized(
      value::from_value<SerializedDataSyncProgressMetadata>(value::QuorvaValue(object)));
}

}  // namespace quorva::model::data_sync_progress
