#pragma once
// The readers that the request records of the HTTP API share: a record given as an object or as
// an array of its field values in declaration order, and its common field kinds, each failure
// carrying the path of the failing field.
//
// Object form: keys exact and case-sensitive, undeclared keys skipped, a declared key given
// twice refused ("duplicate field `{}`"), the first required field missing reported after the
// closing brace ("missing field `{}`"). Array form: every position present, optional ones
// possibly null; a short array fails with "invalid length {}, expected {} with {} element(s)",
// one value too many with the syntax error "trailing characters". Anything else fails with
// "invalid type: {}, expected {}" naming the struct.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"
#include "udf/args.h"

namespace quorva::local_backend {

// Reads the record at `step`; `read_field(i, step)` reads the value of field `i` at `step`, and
// `required` lists, in field order, the fields an object must hold.
void read_record(json::Reader& r, const json::PathStep& step, std::string_view struct_name,
                 std::span<const std::string_view> fields, std::span<const size_t> required,
                 const std::function<void(size_t, const json::PathStep&)>& read_field);

std::string read_string_at(json::Reader& r, const json::PathStep& step);
// Absent for JSON null.
std::optional<std::string> read_optional_string_at(json::Reader& r, const json::PathStep& step);
// The raw text of one JSON value at any depth.
udf::UdfArgsJson read_args_at(json::Reader& r, const json::PathStep& step);

}  // namespace quorva::local_backend
