#include "model/builtin.h"

#include <cstdio>
#include <cstdlib>

#include "base/error/error.h"

namespace quorva::model {

namespace {
[[noreturn]] void fatal(const char* what, std::string_view text, const errors::Error& e) {
  std::fprintf(stderr, "Invalid built-in %s %.*s: %s\n", what, static_cast<int>(text.size()),
               text.data(), e.chain().c_str());
  std::abort();
}
}  // namespace

value::TableName builtin_table_name(std::string_view name) {
  try {
    return value::TableName::from_str(name);
  } catch (const errors::Error& e) {
    fatal("table name", name, e);
  }
}

value::FieldPath builtin_field(std::string_view path) {
  try {
    return value::FieldPath::from_str(path);
  } catch (const errors::Error& e) {
    fatal("field path", path, e);
  }
}

}  // namespace quorva::model
