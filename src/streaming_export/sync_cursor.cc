#include "streaming_export/sync_cursor.h"

#include <fmt/format.h>

#include <array>

#include "base/error/error.h"
#include "pb/convert.h"

namespace quorva::streaming_export {

namespace pbds = ::quorva_data_sync;

std::string new_sync_id(runtime::Runtime& runtime, SyncIdPrefix prefix) {
  std::array<uint8_t, 16> b{};
  runtime.rng()->fill_bytes(b);
  b[6] = static_cast<uint8_t>(0x40 | (b[6] & 0x0f));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  switch (prefix) {
    case SyncIdPrefix::Fivetran:
      out = "fivetran-";
      break;
    case SyncIdPrefix::Airbyte:
      out = "airbyte-";
      break;
    case SyncIdPrefix::Plain:
      break;
  }
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

std::pair<std::string, std::string> SyncCursor::name_of(const value::TabletId& tablet) const {
  const auto it = tablet_names.find(tablet);
  if (it == tablet_names.end()) {
    throw errors::Error(fmt::format("missing name for captured tablet {}", tablet.debug_string()));
  }
  return {it->second.first.to_string(), std::string(it->second.second.as_str())};
}

pbds::DataSyncCursor SyncCursor::to_proto() const {
  pbds::DataSyncCursor out;
  pb::set_synced_ts(out, synced_ts);
  for (const value::TabletId& tablet : synced_tablets) {
    auto [path, name] = name_of(tablet);
    pbds::SyncedTablet* t = out.add_synced_tablets();
    t->set_tablet_id(pb::tablet_id_to_bytes(tablet));
    t->set_component_path(std::move(path));
    t->set_table_name(std::move(name));
  }
  if (table_cursor) {
    auto [path, name] = name_of(table_cursor->tablet_id);
    pbds::InProgressTablet* t = out.mutable_current_table();
    t->set_tablet_id(pb::tablet_id_to_bytes(table_cursor->tablet_id));
    t->set_component_path(std::move(path));
    t->set_table_name(std::move(name));
    if (table_cursor->current_id) {
      *t->mutable_current_id() = pb::developer_document_id_to_proto(*table_cursor->current_id);
    }
    t->set_docs_synced(table_cursor->docs_synced);
  } else {
    out.mutable_no_current_table();
  }
  out.set_sync_id(sync_id);
  out.set_num_docs_synced(num_docs_synced);
  return out;
}

namespace {

template <typename M>
NamedTablet named(const M& m) {
  return parse_named_tablet(m.has_tablet_id() ? std::optional<std::string>(m.tablet_id()) : std::nullopt,
                            m.has_component_path() ? std::optional<std::string>(m.component_path())
                                                   : std::nullopt,
                            m.has_table_name() ? std::optional<std::string>(m.table_name())
                                               : std::nullopt);
}

}  // namespace

SyncCursor SyncCursor::from_proto(const pbds::DataSyncCursor& message) {
  SyncCursor out;
  const std::optional<sync_types::Timestamp> ts = pb::synced_ts(message);
  if (!ts) throw errors::Error("missing synced_ts");
  out.synced_ts = *ts;
  for (const pbds::SyncedTablet& t : message.synced_tablets()) {
    NamedTablet n = named(t);
    out.synced_tablets.insert(n.tablet_id);
    out.tablet_names.insert_or_assign(n.tablet_id, std::make_pair(std::move(n.component), std::move(n.table)));
  }
  switch (message.table_cursor_case()) {
    case pbds::DataSyncCursor::TABLE_CURSOR_NOT_SET:
      throw errors::Error("missing table_cursor");
    case pbds::DataSyncCursor::kNoCurrentTable:
      break;
    case pbds::DataSyncCursor::kCurrentTable: {
      const pbds::InProgressTablet& t = message.current_table();
      NamedTablet n = named(t);
      InProgressTable table{n.tablet_id, std::nullopt, t.has_docs_synced() ? t.docs_synced() : 0};
      if (t.has_current_id()) table.current_id = pb::developer_document_id_from_proto(t.current_id());
      out.tablet_names.insert_or_assign(n.tablet_id, std::make_pair(std::move(n.component), std::move(n.table)));
      out.table_cursor = std::move(table);
      break;
    }
  }
  if (!message.has_sync_id()) throw errors::Error("missing sync_id");
  out.sync_id = message.sync_id();
  out.num_docs_synced = message.has_num_docs_synced() ? message.num_docs_synced() : 0;
  return out;
}

std::string SyncCursor::encrypt(const keybroker::Encryptor& encryptor) const {
  return encryptor.encrypt_proto(kSyncCursorVersion, to_proto());
}

SyncCursor SyncCursor::decrypt(const keybroker::Encryptor& encryptor, std::string_view text) {
  return from_proto(encryptor.decrypt_proto<pbds::DataSyncCursor>(kSyncCursorVersion, text));
}

NamedTablet parse_named_tablet(const std::optional<std::string>& tablet_id,
                               const std::optional<std::string>& component_path,
                               const std::optional<std::string>& table_name) {
  if (!tablet_id) throw errors::Error("missing tablet_id");
  if (!component_path) throw errors::Error("missing component_path");
  if (!table_name) throw errors::Error("missing table_name");
  return NamedTablet{pb::tablet_id_from_bytes(*tablet_id), ComponentPath::from_str(*component_path),
                     value::TableName::from_str(*table_name)};
}

std::pair<ComponentPath, value::TableName> resolve_name(
    const value::TableMapping& mapping, const std::map<ComponentId, ComponentPath>& component_paths,
    const value::TabletId& tablet) {
  value::TableName name = mapping.tablet_name(tablet);
  const value::TableNamespace ns = mapping.tablet_namespace(tablet);
  const ComponentId id = ns.component_id() ? *ns.component_id() : ComponentId::root();
  const auto it = component_paths.find(id);
  return {it == component_paths.end() ? ComponentPath::root() : it->second, std::move(name)};
}

}  // namespace quorva::streaming_export
