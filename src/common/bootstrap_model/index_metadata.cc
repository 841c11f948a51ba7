#include "common/bootstrap_model/index_metadata.h"

#include "value/internal_id.h"

namespace quorva::common::bootstrap_model {

const value::FieldPath& TABLE_ID_FIELD_PATH() {
  static const value::FieldPath path = value::FieldPath::from_str("table_id");
  return path;
}

value::QuorvaValue index_metadata_serialize_tablet_id(const value::TabletId& tablet) {
  return value::QuorvaValue::string(tablet.to_string());
}

namespace index_metadata_detail {

types::GenericIndexName<value::TabletId> name_from_stored(const std::string& table_id,
                                                          const std::string& descriptor) {
  value::TabletId tablet{value::InternalId::from_str(table_id).bytes()};
  types::IndexDescriptor d = types::IndexDescriptor::try_from(descriptor);
  // Records of the system indexes are read back like any other.
  if (d.is_reserved()) return types::TabletIndexName::create_reserved(tablet, std::move(d));
  return types::TabletIndexName::create(tablet, std::move(d));
}

}  // namespace index_metadata_detail

}  // namespace quorva::common::bootstrap_model
