#include "fivetran_destination/constants.h"

#include "common/document/resolved_document.h"

namespace quorva::fivetran_destination {

const value::FieldPath& SYNCED_FIELD_PATH() {
  static const value::FieldPath path = value::FieldPath::from_str("fivetran.synced");
  return path;
}

const value::FieldPath& SOFT_DELETE_FIELD_PATH() {
  static const value::FieldPath path = value::FieldPath::from_str("fivetran.deleted");
  return path;
}

const common::types::IndexedFields& FIVETRAN_SYNC_INDEX_WITH_SOFT_DELETE_FIELDS() {
  static const common::types::IndexedFields fields({SOFT_DELETE_FIELD_PATH(), SYNCED_FIELD_PATH(),
                                                    common::document::CREATION_TIME_FIELD_PATH()});
  return fields;
}

const common::types::IndexedFields& FIVETRAN_SYNC_INDEX_WITHOUT_SOFT_DELETE_FIELDS() {
  static const common::types::IndexedFields fields(
      {SYNCED_FIELD_PATH(), common::document::CREATION_TIME_FIELD_PATH()});
  return fields;
}

}  // namespace quorva::fivetran_destination
