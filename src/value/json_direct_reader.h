#pragma once
// The direct reader of the internal JSON form, on its own (for tests and benchmarks).
//
// `json_deserialize` reads with it first: it takes well-formed text straight from the bytes and
// gives up on anything it does not fully understand, and then the pull reader reads the text
// again and reports what is wrong. Whenever it gives a value, that value is the one the pull
// reader gives for the same text.
#include <optional>
#include <string_view>

#include "value/value.h"

namespace quorva::value {

// The value of the whole text, or nothing when the direct reader gives up. Errors of the value
// constructors (limits, field names, special payloads) are thrown as they are.
std::optional<QuorvaValue> read_internal_json_direct(std::string_view text);

}  // namespace quorva::value
