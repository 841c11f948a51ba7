#pragma once
// The exported forms of a value written straight to a compact JSON writer, without the JSON tree
// that `export_value` builds (value_json.h): the same text as writing that tree.
#include "base/json/json.h"
#include "value/value.h"
#include "value/value_json.h"

namespace quorva::value {

// Appends `export_value(v, format)` to the writer.
void write_export_value(const QuorvaValue& v, ValueFormat format, ::quorva::json::Writer& w);

}  // namespace quorva::value
