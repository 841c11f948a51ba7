#pragma once
// Building the constant names of the application's system tables. A constant that does not
// build is a programming error: the process ends with the reason.
#include <string_view>

#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::model {

value::TableName builtin_table_name(std::string_view name);
value::FieldPath builtin_field(std::string_view path);

}  // namespace quorva::model
