#pragma once
// The reserved names of tables written by the Fivetran destination: the row's sync-metadata
// field "fivetran" with its two known members, the two index descriptors, and the two field
// lists a synchronization index may have. All built once, on first use.
#include <string_view>

#include "common/types/indexed_fields.h"
#include "value/field_name.h"

namespace quorva::fivetran_destination {

inline constexpr std::string_view METADATA_FIELD = "fivetran";
inline constexpr std::string_view FIVETRAN_PRIMARY_KEY_INDEX_DESCRIPTOR = "_fivetran_by_primary_key";
inline constexpr std::string_view FIVETRAN_SYNCED_INDEX_DESCRIPTOR = "_fivetran_by_synced";

// "fivetran.synced": milliseconds since the Unix epoch as a Float64.
const value::FieldPath& SYNCED_FIELD_PATH();
// "fivetran.deleted": true for a row deleted at the source and kept.
const value::FieldPath& SOFT_DELETE_FIELD_PATH();
// [fivetran.deleted, fivetran.synced, _creationTime].
const common::types::IndexedFields& FIVETRAN_SYNC_INDEX_WITH_SOFT_DELETE_FIELDS();
// [fivetran.synced, _creationTime].
const common::types::IndexedFields& FIVETRAN_SYNC_INDEX_WITHOUT_SOFT_DELETE_FIELDS();

}  // namespace quorva::fivetran_destination
