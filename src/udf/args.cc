#include "udf/args.h"

#include <fmt/format.h>

#include "common/knobs/knobs.h"
#include "udf/metrics.h"
#include "value/size.h"
#include "value/value_json.h"

namespace quorva::udf {

UdfArgsJson UdfArgsJson::read(json::Reader& reader) {
  return UdfArgsJson(std::string(reader.skip_value()));
}

UdfArgsJson UdfArgsJson::from_query_param(std::string_view decoded) {
  json::Reader r(decoded);
  std::string_view value = r.skip_value();
  r.finish();
  return UdfArgsJson(std::string(value));
}

UdfArgsJson UdfArgsJson::from_json(const json::Value& value) {
  return UdfArgsJson(json::to_string(value));
}

sync_types::SerializedArgs UdfArgsJson::into_serialized_args() && {
  std::string text = std::move(text_);
  if (!text.empty() && text.front() == '[') {
    log_legacy_positional_args();
    return sync_types::SerializedArgs::from_slice(text);
  }
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped.push_back('[');
  wrapped.append(text);
  wrapped.push_back(']');
  text.clear();
  text.shrink_to_fit();
  try {
    return sync_types::SerializedArgs::from_slice(wrapped);
  } catch (errors::Error& e) {
    // Text from a JSON reader always wraps; anything else is our own fault.
    throw std::move(e).context("Failed to wrap function arguments into an array");
  }
}

std::string args_path_text(const sync_types::CanonicalizedUdfPath& path) {
  return path.to_string();
}

namespace {

errors::JsError invalid_args(const sync_types::CanonicalizedUdfPath& path, const errors::Error& e) {
  return errors::JsError(
      fmt::format("Invalid arguments for {}: {}", args_path_text(path), e.display()));
}

}  // namespace

ArgsResult<value::QuorvaArray> parse_udf_args(const sync_types::CanonicalizedUdfPath& path,
                                              std::vector<json::Value> args) {
  try {
    std::vector<value::QuorvaValue> values;
    values.reserve(args.size());
    for (json::Value& a : args) {
      values.push_back(value::from_internal_json(a));
      a = json::Value();
    }
    return value::QuorvaArray::try_from(std::move(values));
  } catch (const errors::Error& e) {
    return invalid_args(path, e);
  }
}

ArgsResult<std::vector<value::PendingValue>> parse_pending_udf_args(
    const sync_types::CanonicalizedUdfPath& path, std::vector<json::Value> args) {
  try {
    std::vector<value::PendingValue> values;
    values.reserve(args.size());
    for (json::Value& a : args) {
      values.push_back(value::PendingValue::from_uncommitted_json(a));
      a = json::Value();
    }
    return values;
  } catch (const errors::Error& e) {
    return invalid_args(path, e);
  }
}

uint64_t pending_udf_args_size(const std::vector<value::PendingValue>& args) {
  uint64_t size = 2;
  for (const value::PendingValue& v : args) size += v.size();
  return size;
}

std::optional<errors::JsError> validate_args_size(const sync_types::CanonicalizedUdfPath& path,
                                                  uint64_t size) {
  const uint64_t limit = common::knobs::FUNCTION_MAX_ARGS_SIZE.get();
  if (size <= limit) return std::nullopt;
  return errors::JsError(fmt::format("Arguments for {} are too large (actual: {}, limit: {})",
                                     args_path_text(path), value::format_size(size),
                                     value::format_size(limit)));
}

std::optional<errors::JsError> validate_udf_args_size(const sync_types::CanonicalizedUdfPath& path,
                                                      const value::QuorvaArray& args) {
  return validate_args_size(path, args.size());
}

std::optional<errors::JsError> validate_pending_udf_args_size(
    const sync_types::CanonicalizedUdfPath& path, const std::vector<value::PendingValue>& args) {
  return validate_args_size(path, pending_udf_args_size(args));
}

}  // namespace quorva::udf
