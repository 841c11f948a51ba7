#pragma once
// Opened packed values through the generic serializer (value/serde.h): the document value reader
// of value/value_serde.h over the packed view, so records are read straight from packed bytes and
// answer exactly as they do over values in memory.
//
// What is particular to packed input: text and bytes are lent from the packed buffer (a
// `StringBuffer` read during `PackedValue::parse` becomes a slice of it); array elements are read
// and opened one by one as the record asks for them; objects are walked in stored order
// (ascending name bytes); an element or field that cannot be read or opened fails the read with
// the packed reader's own error.
#include "packed_value/opened_value.h"
#include "value/sorting.h"
#include "value/value_serde.h"

namespace quorva::packed_value {

static_assert(value::ValueView<OpenedValue>);
static_assert(value::QuorvaValueType<OpenedValue>);

// Holds a copy of the view; the buffer it was opened from must outlive the reader.
using OpenedValueDeserializer = value::BasicValueDeserializer<OpenedValue>;

}  // namespace quorva::packed_value
