#include "common/bootstrap_model/components/handles/function_handle.h"

#include "common/component_refs/component_id_text.h"

namespace quorva::common::components {

namespace {
constexpr std::string_view kPrefix = "function://";
}

FunctionHandle FunctionHandle::from_str(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    throw errors::Error("Invalid function handle " + std::string(text));
  }
  std::string_view rest = text.substr(kPrefix.size());
  std::optional<sync_types::CanonicalizedUdfPath> path;
  std::string_view id_text = rest;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    id_text = rest.substr(0, hash);
    try {
      path = sync_types::CanonicalizedUdfPath::from_str(rest.substr(hash + 1));
    } catch (const errors::Error&) {
      // The path is only a readable hint; the id alone names the handle.
    }
  }
  return FunctionHandle(value::DeveloperDocumentId::from_str(id_text), std::move(path));
}

std::string FunctionHandle::to_string() const {
  std::string out(kPrefix);
  out += id_.encode();
  if (path_) {
    out += '#';
    out += path_->strip().to_string();
  }
  return out;
}

FunctionHandleMetadata FunctionHandleMetadata::from_serialized(SerializedFunctionHandleMetadata s) {
  ComponentId component = deserialize_from_string(s.component);
  sync_types::CanonicalizedUdfPath path = sync_types::CanonicalizedUdfPath::from_str(s.path);
  std::optional<sync_types::Timestamp> deleted_ts;
  if (s.deleted_ts) deleted_ts = sync_types::Timestamp::from_i64(*s.deleted_ts);
  return {component, std::move(path), deleted_ts};
}

SerializedFunctionHandleMetadata FunctionHandleMetadata::to_serialized() const {
  SerializedFunctionHandleMetadata out;
  out.component = serialize_to_string(component);
  out.path = path.to_string();
  if (deleted_ts) out.deleted_ts = static_cast<int64_t>(deleted_ts->nanos());
  return out;
}

value::QuorvaObject FunctionHandleMetadata::to_object() const {
  return components::to_object(to_serialized());
}

value::QuorvaObject to_object(const SerializedFunctionHandleMetadata& s) {
  return value::to_object(s);
}

}  // namespace quorva::common::components
