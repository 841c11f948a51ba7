#include "common/types/storage_uuid.h"

#include "base/error/error.h"
#include "sync_types/user_identifier.h"

namespace quorva::common::types {

// The session id parser accepts exactly the UUID text forms stored files use; reuse it rather than
// keep a second UUID reader.
StorageUuid StorageUuid::from_str(std::string_view text) {
  return StorageUuid(sync_types::SessionId::from_str(text).bytes());
}

StorageUuid StorageUuid::from_value(const value::QuorvaValue& v) {
  const value::QuorvaString* s = v.as_string();
  if (s == nullptr) throw errors::Error("Can only convert Value::String to StorageUuid");
  return from_str(s->as_str());
}

value::QuorvaValue StorageUuid::to_value() const { return value::QuorvaValue::string(to_string()); }

std::string StorageUuid::to_string() const { return sync_types::SessionId(bytes_).to_string(); }

}  // namespace quorva::common::types
