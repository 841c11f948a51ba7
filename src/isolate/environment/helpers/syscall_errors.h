#pragma once
// The errors of system calls: the argument error that every failed argument decoding becomes,
// the checks shared by the database calls (a document id of the table the caller named, system
// tables reached only through `db.system`), and the class and description of a call in the
// refusals of the environments that run no functions. (What queries and mutations may not do at
// all is refused by `not_allowed_in_udf`, isolate/async_op_request.h.)
//
// Argument errors: a conversion names the argument it reads by wrapping its failure in an
// `ArgName` layer (`with_arg_name`); `with_argument_error` turns any failure of a call's
// decoding into `BadRequest` "InvalidArgument" with
//   "Invalid argument `{arg}` for `{call}`: {cause}"  when an `ArgName` is in the chain, the cause
//                                                     being the layer right beneath the outermost;
//   "Invalid arguments for `{call}`: {message}"       otherwise, with the outermost message only.
// The failure's own code and tag are dropped.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "common/component_refs/reference.h"
#include "errors/error_metadata.h"
#include "sync_types/udf_path.h"
#include "value/table_name.h"

namespace quorva::isolate {

// The name of the system-call argument being converted, as an error layer. Displays as the name.
class ArgName final : public errors::ErrorObjectBase<ArgName> {
 public:
  explicit ArgName(std::string_view name) : name_(name) {}
  std::string display() const override { return std::string(name_); }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;  // static texts only
};

// The argument error of `call` built from the decoding failure `e`.
errors::Error argument_error(std::string_view call, const errors::Error& e);

// Runs one call's argument decoding; its failure becomes the argument error of `call`.
template <typename F>
decltype(auto) with_argument_error(std::string_view call, F&& decode) {
  try {
    return std::forward<F>(decode)();
  } catch (const errors::Error& e) {
    throw argument_error(call, e);
  }
}

// Runs one conversion, naming `arg` (a static text) in its failure.
template <typename F>
decltype(auto) with_arg_name(std::string_view arg, F&& convert) {
  try {
    return std::forward<F>(convert)();
  } catch (errors::Error& e) {
    e.context(ArgName(arg));
    throw;
  }
}

// Passes when `expected` is none or equals `actual`; else `BadRequest` "InvalidTable"
// "expected to be an Id<\"{expected}\">, got Id<\"{actual}\"> instead." named as argument "id".
void check_table_name(const std::optional<std::string>& expected, const value::TableName& actual);

// System tables (names starting with "_") only through `db.system`, user tables never through it:
// `BadRequest` "SystemTableError" "System tables can only be accessed with db.system." or
// "User tables cannot be accessed with db.system.".
void system_table_guard(const value::TableName& table, bool is_system);

// A `RejectedBeforeExecution` error becomes `Overloaded` with the same tag and message; any other
// error comes back as it is.
errors::Error remove_rejected_before_execution(errors::Error e);

// "Db" for the database calls ("get", "count", "insert", "update", "remove", "replace",
// "queryPage", "queryStreamNext"), "Syscall" for any other name.
std::string_view syscall_name_for_error(std::string_view name);
// "Database" for the database calls, "Syscall {name}" for any other.
std::string syscall_description_for_error(std::string_view name);

// The function another call targets, as a reference: a function of the caller's component when
// `name` (a function path) is given, else the parsed `reference`; "Missing required argument
// 'name'" when neither is. Decoded under `with_argument_error(call)`.
common::components::Reference parse_name_or_reference(std::string_view call,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& reference);

}  // namespace quorva::isolate
