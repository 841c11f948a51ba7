#pragma once
// The record of one index in the indexes system table `_index`: the index's name (its table and
// descriptor) and its config. The system indexes `by_id` and `by_creation_time` of every table
// have one, like every database, text and vector index a developer defines.
//
// `IndexMetadata<TabletId>` is the stored form's typed record; `IndexMetadata<TableName>` names
// the table within a namespace (indexes declared before their table is resolved) and becomes the
// other through `map_table`.
//
// Stored object: "table_id" (the tablet id's text), "descriptor" (string) and "config" (the index
// config, index_config.h), all required; other keys are ignored and dropped on the next write.
// Reading, stopping at the first failure: the reader's kind and missing-field errors (the config
// is read as it is met), the tablet id's parse error, the descriptor's identifier rule (BadRequest
// "InvalidIndexName"), then the config's conversion. A reserved descriptor (`by_id`,
// `by_creation_time`, any starting with "_") makes a reserved name, any other an ordinary one.
#include <string>
#include <type_traits>

#include "common/bootstrap_model/index_config.h"
#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "common/types/index_name.h"
#include "packed_value/packed_value.h"
#include "value/field_name.h"
#include "value/record.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::common::bootstrap_model {

struct SerializedTabletIndexMetadata {
  std::string table_id;
  std::string descriptor;
  SerializedIndexConfig config;

  static constexpr std::string_view kRecordName = "SerializedTabletIndexMetadata";
  static constexpr auto record_fields() {
    return std::tuple(value::field("table_id", &SerializedTabletIndexMetadata::table_id),
                      value::field("descriptor", &SerializedTabletIndexMetadata::descriptor),
                      value::field("config", &SerializedTabletIndexMetadata::config));
  }
};

// The path `table_id`: the indexed field of the indexes table's `by_table_id` index. Built once.
const value::FieldPath& TABLE_ID_FIELD_PATH();

// The key value of one table's records in `by_table_id`: the tablet id's text as a string, the
// same text the record stores under "table_id".
value::QuorvaValue index_metadata_serialize_tablet_id(const value::TabletId& tablet);

namespace index_metadata_detail {
types::GenericIndexName<value::TabletId> name_from_stored(const std::string& table_id,
                                                          const std::string& descriptor);
}  // namespace index_metadata_detail

template <typename T>
struct IndexMetadata {
  types::GenericIndexName<T> name;
  IndexConfig config;

  using Serialized = SerializedTabletIndexMetadata;

  static IndexMetadata from_serialized(
      SerializedTabletIndexMetadata s) requires std::is_same_v<T, value::TabletId> {
    types::TabletIndexName name = index_metadata_detail::name_from_stored(s.table_id, s.descriptor);
    IndexConfig config = IndexConfig::try_from(std::move(s.config));
    return IndexMetadata{std::move(name), std::move(config)};
  }

  // Fails where the config's conversion to its stored form fails.
  SerializedTabletIndexMetadata to_serialized() const requires std::is_same_v<T, value::TabletId> {
    return SerializedTabletIndexMetadata{name.table().to_string(), name.descriptor().to_string(),
                                         SerializedIndexConfig::try_from(config)};
  }

  value::QuorvaObject to_object() const requires std::is_same_v<T, value::TabletId> {
    return value::to_object(to_serialized());
  }
  static IndexMetadata try_from_object(
      value::QuorvaObject object) requires std::is_same_v<T, value::TabletId> {
    return from_value(value::QuorvaValue(std::move(object)));
  }
  static IndexMetadata from_value(
      const value::QuorvaValue& v) requires std::is_same_v<T, value::TabletId> {
    return from_serialized(value::from_value<SerializedTabletIndexMetadata>(v));
  }
  static IndexMetadata from_packed(
      const packed_value::PackedValue& packed) requires std::is_same_v<T, value::TabletId> {
    return packed.parse([](value::serde::Deserializer& d) {
      return from_serialized(value::read<SerializedTabletIndexMetadata>(d));
    });
  }

  // The record of a document of the indexes table, with its id and creation time; any failure
  // gets the context "Failed to parse document id: {public id}", the failure beneath it.
  static document::ParsedDocument<IndexMetadata> from_document(
      document::ResolvedDocument doc) requires std::is_same_v<T, value::TabletId> {
    return document::parse_document<IndexMetadata>(std::move(doc));
  }

  // The same index on the tablet the namespace maps the table's name to; "cannot find table {}"
  // (the quoted name) when it maps none.
  IndexMetadata<value::TabletId> map_table(const value::NamespacedTableMapping& mapping)
      const requires std::is_same_v<T, value::TableName> {
    value::TabletId tablet = mapping.id(name.table()).tablet_id;
    return IndexMetadata<value::TabletId>{
        name.map_table([&](const value::TableName&) { return tablet; }), config};
  }

  // IndexMetadata { name: <table>.<descriptor>, config: … }
  std::string debug_string() const {
    return "IndexMetadata { name: " + name.debug_string() + ", config: " + config.debug_string() +
           " }";
  }
  friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
};

using TabletIndexMetadata = IndexMetadata<value::TabletId>;
using DeveloperIndexMetadata = IndexMetadata<value::TableName>;

}  // namespace quorva::common::bootstrap_model
