#pragma once
// The component instance record read straight from a packed document, for bulk reads of the
// `_components` table: no visitors, no buffered copies, the texts copied once out of the buffer.
//
// It takes the shapes this system writes: the record object with its declared fields (texts or
// null, unknown fields opened and skipped), the arguments and bindings as arrays of [name, record]
// pairs, a resource {"type": "value", "value": <text>} and a binding {"type": "value", "value":
// <text>} or {"name": <text>, "type": "envVar"}. Any other resource or binding (functions, the
// array form, extra keys) is read from its opened value by its generic reader. Anything else
// (a kind that does not fit, a pair that is not two elements, a missing or repeated field) and
// every failure of opening or reading gives nothing, and the caller reads the document again on
// the generic road, which gives the result or the failure text.
#include <optional>

#include "common/bootstrap_model/components/component_metadata.h"
#include "packed_value/opened_value.h"

namespace quorva::common::components {

std::optional<SerializedComponentMetadata> read_packed_component_metadata(
    const packed_value::OpenedValue& root);

}  // namespace quorva::common::components
