#include "sync_types/serialized_args.h"

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/components/text_forms.h"
#include "errors/error_metadata.h"
#include "value/value_json.h"

namespace quorva::sync_types {

SerializedArgs SerializedArgs::from_slice(std::string_view bytes) {
  json::Reader r(bytes);
  std::string_view value = r.skip_value();
  r.finish();
  return SerializedArgs(std::string(value));
}

SerializedArgs SerializedArgs::from_json(const json::Value& v) {
  return SerializedArgs(json::to_string(v));
}

SerializedArgs SerializedArgs::from_array(const value::QuorvaArray& args) {
  return SerializedArgs(value::into_serialized_args(args));
}

std::vector<json::Value> SerializedArgs::into_args() && {
  std::vector<json::Value> out;
  try {
    json::Reader r(text_);  // at most 127 nested arrays and objects, the outer array included
    json::expect_array(r, "a sequence");
    while (r.next_element()) out.push_back(r.read_value());
    r.finish();
  } catch (errors::Error& e) {
    throw std::move(e).context(
        errors::ErrorMetadata::bad_request("InvalidArguments", "Invalid arguments provided"));
  }
  return out;
}

std::string SerializedArgs::debug_string() const {
  return "SerializedArgs(" + common::components::quote_text(text_) + ")";
}

}  // namespace quorva::sync_types
