#include "common/execution_context/execution_id.h"

#include "common/runtime/runtime.h"
#include "sync_types/user_identifier.h"

namespace quorva::common::execution_context {

ExecutionId ExecutionId::new_id(runtime::Runtime& rt) { return ExecutionId(rt.new_uuid_v4()); }

ExecutionId ExecutionId::from_str(std::string_view text) {
  // The session id parser is the server's one UUID text parser.
  return ExecutionId(sync_types::SessionId::from_str(text).bytes());
}

std::string ExecutionId::to_string() const { return runtime::format_uuid(bytes_); }

void ExecutionId::serialize_field(value::serde::SerializeMap& object, std::string_view name) const {
  std::string text = to_string();
  object.serialize_field(name, value::serde::Str(text));
}

}  // namespace quorva::common::execution_context

namespace quorva::value {

void Serde<common::execution_context::ExecutionId>::serialize(
    const common::execution_context::ExecutionId& v, serde::Serializer& s) {
  s.serialize_str(v.to_string());
}

common::execution_context::ExecutionId Serde<common::execution_context::ExecutionId>::deserialize(
    serde::Deserializer& d) {
  return common::execution_context::ExecutionId::from_str(Serde<std::string>::deserialize(d));
}

}  // namespace quorva::value
