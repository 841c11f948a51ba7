#pragma once
// The validator that admits exactly the kinds of values an inferred table shape describes, so
// that a new document validator can be compared with what a table already holds.
#include "common/schemas/validator.h"
#include "shape_inference/shape.h"
#include "value/table_mapping.h"

namespace quorva::common::virtual_system_mapping {
class VirtualSystemMapping;
}

namespace quorva::common::schema_shapes {

// Variant by variant: `Never` -> an empty union; every float variant -> `Float64`; a string
// literal -> that string `Literal` (also when it spells a document id); an id -> `Id` of the
// table's name in `table_mapping` (a system table behind a virtual table under the virtual
// table's name), `String` when the number no longer names a table; field names and strings ->
// `String`; objects keep each field's optional flag; unions keep every member, one validator
// each, in the shape's member order; `Unknown` -> `Any`. Never fails; reads its inputs only.
schemas::Validator validator_from_shape(
    const shape_inference::CountedShape& shape, const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping);

}  // namespace quorva::common::schema_shapes
