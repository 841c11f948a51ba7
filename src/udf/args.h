#pragma once
// The arguments of a deployed function call, from the text the client sent to checked values.
//
// `UdfArgsJson` keeps the arguments exactly as received (the text of one JSON value) until a
// caller needs values, so forwarded arguments are never parsed twice. `into_serialized_args`
// turns them into the canonical carrier, the text of an array of arguments: a single value
// (modern clients send one arguments object) is wrapped into a one-element array; text that
// starts with "[" is taken as legacy positional arguments and kept byte for byte (counted in
// `legacy_positional_args_total`; whether it is a well-formed array is checked when it is read).
//
// The conversions and the size check answer with a developer error (`JsError`, a message only)
// that the caller reports as if the function had thrown it; nothing is logged here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/errors/js_error.h"
#include "sync_types/serialized_args.h"
#include "sync_types/udf_path.h"
#include "value/pending_value.h"
#include "value/value.h"

namespace quorva::udf {

class UdfArgsJson {
 public:
  // The next value of a request body being read (for example the value of its "args" member):
  // its text as it stands, without the whitespace before it.
  static UdfArgsJson read(json::Reader& reader);
  // An "args" URL query parameter, already decoded: one JSON value, whitespace around it allowed;
  // anything after it fails with the JSON reader's "trailing characters" error.
  static UdfArgsJson from_query_param(std::string_view decoded);
  // Arguments already parsed (from a running function's request): written back as compact text.
  static UdfArgsJson from_json(const json::Value& value);

  const std::string& text() const { return text_; }
  sync_types::SerializedArgs into_serialized_args() &&;

 private:
  explicit UdfArgsJson(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

template <typename T>
using ArgsResult = std::variant<T, errors::JsError>;

// The path as argument messages name it: "{module}:{function}" (the module with ".js").
std::string args_path_text(const sync_types::CanonicalizedUdfPath& path);

// Each JSON value in the value JSON form, then the array (with the value model's array limits).
// The first failure is "Invalid arguments for {path}: {error}".
ArgsResult<value::QuorvaArray> parse_udf_args(const sync_types::CanonicalizedUdfPath& path,
                                              std::vector<json::Value> args);
// The same for arguments that may hold a commit-timestamp placeholder; no array limits.
ArgsResult<std::vector<value::PendingValue>> parse_pending_udf_args(
    const sync_types::CanonicalizedUdfPath& path, std::vector<json::Value> args);

// The size of the arguments as one array: 2 plus the sizes of the values.
uint64_t pending_udf_args_size(const std::vector<value::PendingValue>& args);

// Passes up to FUNCTION_MAX_ARGS_SIZE bytes; beyond, "Arguments for {path} are too large (actual:
// {size}, limit: {limit})" with both sizes in binary units.
std::optional<errors::JsError> validate_args_size(const sync_types::CanonicalizedUdfPath& path,
                                                  uint64_t size);
// Uses the size the array already carries.
std::optional<errors::JsError> validate_udf_args_size(const sync_types::CanonicalizedUdfPath& path,
                                                      const value::QuorvaArray& args);
std::optional<errors::JsError> validate_pending_udf_args_size(
    const sync_types::CanonicalizedUdfPath& path, const std::vector<value::PendingValue>& args);

}  // namespace quorva::udf
