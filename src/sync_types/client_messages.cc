#include "sync_types/client_messages.h"

#include <limits>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "base/json/record.h"

namespace quorva::sync_types {
namespace {

using json::Kind;

constexpr std::string_view kMessageKinds[] = {"Connect", "ModifyQuerySet", "Mutation",
                                              "Action",  "Authenticate",   "Event"};
constexpr std::string_view kModificationKinds[] = {"Add", "Remove"};
constexpr std::string_view kTokenKinds[] = {"Admin", "User", "None"};

// What every message carries at its top level, and the members left for its kind.
struct Envelope {
  // "args" when given and not null; written as compact text only once the kind needs it.
  std::optional<json::Value> args;
  std::optional<json::Array> modifications;
  std::vector<json::Member> rest;
};

[[noreturn]] void fail_type(const json::Value& found, std::string_view expected) {
  json::fail_data(json::invalid_type(json::describe(found), expected));
}

Envelope read_envelope(json::Value v, std::string_view struct_name, bool with_modifications) {
  if (!v.is_object()) fail_type(v, struct_name);
  Envelope env;
  for (json::Member& m : v.as_object().members()) {
    if (m.key == "args") {
      if (m.value.is_null()) {
        env.args.reset();
      } else {
        env.args = std::move(m.value);
      }
    } else if (with_modifications && m.key == "modifications") {
      if (m.value.is_null()) {
        env.modifications.reset();
      } else if (m.value.is_array()) {
        env.modifications = std::move(m.value.as_array());
      } else {
        fail_type(m.value, "a sequence");
      }
    } else {
      env.rest.push_back(std::move(m));
    }
  }
  return env;
}

// A kind tag: its name exactly, or its position in `names` as a non-negative integer.
size_t read_tag(const json::Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == v.as_string()) return i;
    }
    json::fail_data(json::unknown_variant(v.as_string(), json::expected_names(names)));
  }
  if (v.is_number() && v.as_number().kind() == json::NumberKind::kUnsigned) {
    uint64_t index = *v.as_number().as_u64();
    if (index < names.size()) return static_cast<size_t>(index);
    json::fail_data(json::invalid_value(json::describe(v),
                                        "variant index 0 <= i < " + std::to_string(names.size())));
  }
  fail_type(v, "variant identifier");
}

// Finds "type" among the members and resolves it.
size_t resolve_kind(std::vector<json::Member>& members, std::string_view tag_key,
                    std::span<const std::string_view> names) {
  for (const json::Member& m : members) {
    if (m.key == tag_key) return read_tag(m.value, names);
  }
  json::fail_data(json::missing_field(tag_key));
}

uint32_t read_u32(const json::Value& v) {
  if (!v.is_number() || !v.as_number().is_integer()) fail_type(v, "u32");
  const json::Number& n = v.as_number();
  if (n.kind() == json::NumberKind::kSigned || *n.as_u64() > std::numeric_limits<uint32_t>::max()) {
    json::fail_data(json::invalid_value(json::describe(v), "u32"));
  }
  return static_cast<uint32_t>(*n.as_u64());
}

int64_t read_i64(const json::Value& v) {
  if (!v.is_number() || !v.as_number().is_integer()) fail_type(v, "i64");
  std::optional<int64_t> i = v.as_number().as_i64();
  if (!i) json::fail_data(json::invalid_value(json::describe(v), "i64"));
  return *i;
}

std::string read_string(json::Value& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return std::move(v.as_string());
}

std::optional<std::string> read_optional_string(json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

template <class T>
T required(std::optional<T>&& v, std::string_view name) {
  if (!v) json::fail_data(json::missing_field(name));
  return std::move(*v);
}

// The members of "Mutation" and "Action", checked in object order; missing ones after.
struct CallKeys {
  uint32_t request_id = 0;
  std::string udf_path;
  std::optional<std::string> component_path;
};

CallKeys read_call_keys(std::vector<json::Member>& rest) {
  std::optional<uint32_t> request_id;
  std::optional<std::string> udf_path;
  std::optional<std::string> component_path;
  for (json::Member& m : rest) {
    if (m.key == "requestId") {
      request_id = read_u32(m.value);
    } else if (m.key == "udfPath") {
      udf_path = read_string(m.value);
    } else if (m.key == "componentPath") {
      component_path = read_optional_string(m.value);
    }
  }
  CallKeys keys;
  keys.request_id = required(std::move(request_id), "requestId");
  keys.udf_path = required(std::move(udf_path), "udfPath");
  keys.component_path = std::move(component_path);
  return keys;
}

ClientMessage::Connect read_connect(std::vector<json::Member>& rest) {
  std::optional<std::string> session_id;
  std::optional<uint32_t> connection_count;
  std::optional<std::string> last_close_reason;
  std::optional<std::string> max_observed_timestamp;
  std::optional<int64_t> client_ts;
  for (json::Member& m : rest) {
    if (m.key == "sessionId") {
      session_id = read_string(m.value);
    } else if (m.key == "connectionCount") {
      connection_count = read_u32(m.value);
    } else if (m.key == "lastCloseReason") {
      last_close_reason = read_optional_string(m.value);
    } else if (m.key == "maxObservedTimestamp") {
      max_observed_timestamp = read_optional_string(m.value);
    } else if (m.key == "clientTs") {
      client_ts = m.value.is_null() ? std::nullopt : std::optional<int64_t>(read_i64(m.value));
    }
  }
  std::string session_text = required(std::move(session_id), "sessionId");
  const uint32_t count = required(std::move(connection_count), "connectionCount");

  ClientMessage::Connect c;
  c.session_id = SessionId::from_str(session_text);
  c.connection_count = count;
  c.last_close_reason = last_close_reason ? std::move(*last_close_reason) : std::string("unknown");
  if (max_observed_timestamp) {
    c.max_observed_timestamp = Timestamp::from_u64(string_to_u64(*max_observed_timestamp));
  }
  c.client_ts = client_ts;
  return c;
}

AuthenticationToken read_token(std::vector<json::Member>& entries) {
  const size_t kind = resolve_kind(entries, "tokenType", kTokenKinds);
  if (kind == 2) return AuthenticationToken{AuthenticationToken::None{}};
  std::optional<std::string> value;
  bool acting_as_seen = false;
  std::optional<json::Value> acting_as;
  for (json::Member& m : entries) {
    if (m.key == "value") {
      value = read_string(m.value);
    } else if (kind == 0 && (m.key == "acting_as" || m.key == "impersonating")) {
      // One field under two names: giving both is giving it twice.
      if (acting_as_seen) json::fail_data(json::duplicate_field("acting_as"));
      acting_as_seen = true;
      if (!m.value.is_null()) acting_as = std::move(m.value);
    }
  }
  std::string text = required(std::move(value), "value");
  if (kind == 1) return AuthenticationToken{AuthenticationToken::User{std::move(text)}};
  AuthenticationToken::Admin admin{std::move(text), std::nullopt};
  if (acting_as) admin.acting_as = UserIdentityAttributes::from_json(*acting_as);
  return AuthenticationToken{std::move(admin)};
}

ClientMessage::Authenticate read_authenticate(std::vector<json::Member>& rest) {
  std::optional<uint32_t> base_version;
  std::vector<json::Member> token_entries;
  for (json::Member& m : rest) {
    if (m.key == "baseVersion") {
      base_version = read_u32(m.value);
    } else if (m.key != "type") {
      token_entries.push_back(std::move(m));
    }
  }
  const uint32_t base = required(std::move(base_version), "baseVersion");
  return ClientMessage::Authenticate{IdentityVersion(base), read_token(token_entries)};
}

}  // namespace

QuerySetModification QuerySetModification::try_from(json::Value v) {
  Envelope env = read_envelope(std::move(v), "struct QuerySetModificationJson", false);
  const size_t kind = resolve_kind(env.rest, "type", kModificationKinds);
  if (kind == 1) {
    std::optional<uint32_t> query_id;
    for (json::Member& m : env.rest) {
      if (m.key == "queryId") query_id = read_u32(m.value);
    }
    return QuerySetModification{Remove{QueryId(required(std::move(query_id), "queryId"))}};
  }
  uint32_t query_id = 0;
  std::string udf_path;
  std::optional<std::optional<std::string>> journal;
  std::optional<std::string> component_path;
  for (json::Member& m : env.rest) {
    if (m.key == "queryId") {
      query_id = read_u32(m.value);
    } else if (m.key == "udfPath") {
      udf_path = read_string(m.value);
    } else if (m.key == "journal") {
      journal = read_optional_string(m.value);
    } else if (m.key == "componentPath") {
      component_path = read_optional_string(m.value);
    }
  }
  UdfPath path = UdfPath::from_str(udf_path);
  SerializedArgs args = SerializedArgs::from_json(env.args ? *env.args : json::Value());
  return QuerySetModification{Add{Query{QueryId(query_id), std::move(path), std::move(args),
                                        std::move(journal), std::move(component_path)}}};
}

ClientMessage ClientMessage::try_from(json::Value v) {
  Envelope env = read_envelope(std::move(v), "struct ClientMessageJson", true);
  const size_t kind = resolve_kind(env.rest, "type", kMessageKinds);
  switch (kind) {
    case 0:
      return ClientMessage{read_connect(env.rest)};
    case 1: {
      std::optional<uint32_t> base_version;
      std::optional<uint32_t> new_version;
      for (json::Member& m : env.rest) {
        if (m.key == "baseVersion") {
          base_version = read_u32(m.value);
        } else if (m.key == "newVersion") {
          new_version = read_u32(m.value);
        }
      }
      ModifyQuerySet msg;
      msg.base_version = QuerySetVersion(required(std::move(base_version), "baseVersion"));
      msg.new_version = QuerySetVersion(required(std::move(new_version), "newVersion"));
      if (!env.modifications) throw errors::Error("ModifyQuerySet lacks modifications");
      msg.modifications.reserve(env.modifications->size());
      for (json::Value& element : *env.modifications) {
        msg.modifications.push_back(QuerySetModification::try_from(std::move(element)));
      }
      return ClientMessage{std::move(msg)};
    }
    case 2:
    case 3: {
      CallKeys keys = read_call_keys(env.rest);
      UdfPath path = UdfPath::from_str(keys.udf_path);
      if (!env.args) throw errors::Error(kind == 2 ? "Mutation lacks args" : "Action lacks args");
      SerializedArgs args = SerializedArgs::from_json(*env.args);
      if (kind == 2) {
        return ClientMessage{
            Mutation{keys.request_id, std::move(path), std::move(args), std::move(keys.component_path)}};
      }
      return ClientMessage{
          Action{keys.request_id, std::move(path), std::move(args), std::move(keys.component_path)}};
    }
    case 4:
      return ClientMessage{read_authenticate(env.rest)};
    default: {
      std::optional<std::string> event_type;
      std::optional<json::Value> event;
      for (json::Member& m : env.rest) {
        if (m.key == "eventType") {
          event_type = read_string(m.value);
        } else if (m.key == "event") {
          event = std::move(m.value);
        }
      }
      std::string type = required(std::move(event_type), "eventType");
      json::Value payload = required(std::move(event), "event");
      return ClientMessage{Event{ClientEvent{std::move(type), std::move(payload)}}};
    }
  }
}

}  // namespace quorva::sync_types
