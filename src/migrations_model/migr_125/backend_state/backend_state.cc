#include "migrations_model/migr_125/backend_state/backend_state.h"

#include "base/error/error.h"

namespace quorva::migrations_model::migr_125::backend_state {

namespace {

const value::QuorvaString* string_key(const value::QuorvaObject& o, std::string_view key) {
  const value::QuorvaValue* v = o.get(key);
  return v == nullptr ? nullptr : v->as_string();
}

value::QuorvaObject make_object(std::vector<std::pair<std::string_view, std::string_view>> kv) {
  value::FieldMap m;
  for (auto [k, v] : kv) {
    m.insert_or_assign(value::FieldName::from_str(k), value::QuorvaValue::string(v));
  }
  return value::QuorvaObject::try_from(std::move(m));
}

}  // namespace

SerializedBackendState SerializedBackendState::from_value(const value::QuorvaValue& value) {
  if (const value::QuorvaObject* o = value.as_object()) {
    if (const value::QuorvaString* state = string_key(*o, "state")) {
      return {Old{state->to_string()}};
    }
    const value::QuorvaString* system = string_key(*o, "system");
    const value::QuorvaString* user = string_key(*o, "user");
    if (system != nullptr && user != nullptr) return {New{system->to_string(), user->to_string()}};
  }
  throw errors::Error("data did not match any variant of untagged enum SerializedBackendState");
}

value::QuorvaObject SerializedBackendState::to_object() const {
  if (const Old* old = std::get_if<Old>(&v)) return make_object({{"state", old->state}});
  const New& n = std::get<New>(v);
  return make_object({{"system", n.system}, {"user", n.user}});
}

PersistedBackendState PersistedBackendState::from_serialized(SerializedBackendState s) {
  auto not_found = [] { return errors::Error("Matching variant not found"); };
  if (const auto* old = std::get_if<SerializedBackendState::Old>(&s.v)) {
    if (old->state == "running") return {Old{OldState::Running}};
    if (old->state == "paused") return {Old{OldState::Paused}};
    throw not_found();
  }
  const auto& n = std::get<SerializedBackendState::New>(s.v);
  if (n.system != "none") throw not_found();
  if (n.user == "none") return {New{SystemStopState::None, UserStopState::None}};
  if (n.user == "paused") return {New{SystemStopState::None, UserStopState::Paused}};
  throw not_found();
}

PersistedBackendState PersistedBackendState::from_object(value::QuorvaObject object) {
  return from_serialized(SerializedBackendState::from_value(value::QuorvaValue(std::move(object))));
}

SerializedBackendState PersistedBackendState::to_serialized() const {
  if (const Old* old = std::get_if<Old>(&v)) {
    return {SerializedBackendState::Old{old->state == OldState::Running ? "running" : "paused"}};
  }
  const New& n = std::get<New>(v);
  return {SerializedBackendState::New{"none", n.user == UserStopState::None ? "none" : "paused"}};
}

value::TableName BackendStateTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_backend_state");
  return name;
}

}  // namespace quorva::migrations_model::migr_125::backend_state
