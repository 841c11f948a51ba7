#pragma once
// The JSON outline of a table's documents that the dashboard shows, rendered from its reduced
// shape. Write-only: nothing in the server reads it back.
//
// Shape objects start with "type" naming the kind; "Float64" adds "float64Range", "Id" adds
// "tableName", "Object" adds "fields" (objects of "fieldName", "optional", "shape"), "Array" adds
// "shape", "Record" adds "keyShape" and "valueShape" (an object of "optional", "shape"), "Union"
// adds "shapes" in member order. The output holds only objects, arrays, strings and booleans.
#include "base/json/json.h"
#include "common/shapes/reduced.h"
#include "value/table_mapping.h"

namespace quorva::common::virtual_system_mapping {
class VirtualSystemMapping;
}

namespace quorva::common::shapes {

// {"hasSpecialValues": <flag>}
json::Value float_range_json(ReducedFloatRange range);

// Ids are named through the namespace's table mapping, a system table behind a virtual table
// under the virtual table's name. An id whose table cannot be found is shown as a plain "String"
// shape, and the rendering goes on. No kind fails on its own; a pure function of its inputs.
json::Value dashboard_shape_json(const ReducedShape& shape,
                                 const value::NamespacedTableMapping& table_mapping,
                                 const virtual_system_mapping::VirtualSystemMapping& mapping);

}  // namespace quorva::common::shapes
