#pragma once
// The client-to-server messages of the sync protocol, read from the JSON tree of one WebSocket
// text frame.
//
// Every message is one JSON object; "type" names its kind ("Connect", "ModifyQuerySet",
// "Mutation", "Action", "Authenticate", "Event", or the kind's zero-based position as an
// integer). "args" (any JSON value, kept as compact JSON text; null counts as absent) and
// "modifications" (an array or null, refused otherwise) are read at the top level of every
// message, whatever its kind. Keys a kind does not know are ignored at every level.
//
// Failures are plain errors (no error metadata) with the record-reader texts ("missing field
// `{}`", "duplicate field `{}`", "unknown variant `{}`, expected {}", "invalid type: {}, expected
// {}", "invalid value: {}, expected {}") and "ModifyQuerySet lacks modifications", "Mutation lacks
// args", "Action lacks args", "ts {} too large", "u64 must be 8 bytes"; failures of the UUID,
// base64, function-path and identity-attribute readers pass through unchanged. The first failing
// check ends the reading; no partial message is returned.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "sync_types/protocol_versions.h"
#include "sync_types/serialized_args.h"
#include "sync_types/timestamp.h"
#include "sync_types/udf_path.h"
#include "sync_types/user_identifier.h"
#include "sync_types/user_identity_attributes.h"

namespace quorva::sync_types {

// One subscribed query as the client describes it.
struct Query {
  QueryId query_id;
  UdfPath udf_path;
  SerializedArgs args;
  // The pagination journal the server last sent for this query, kept exactly as received: not
  // given (nullopt), given as null (an empty inner optional) or given as text.
  std::optional<std::optional<std::string>> journal;
  // A component path in its text form; not checked here.
  std::optional<std::string> component_path;
};

struct QuerySetModification {
  struct Add {
    Query query;
  };
  struct Remove {
    QueryId query_id;
  };
  std::variant<Add, Remove> kind;

  // Reads one element of "modifications".
  static QuerySetModification try_from(json::Value v);
};

// The credential a client presents.
struct AuthenticationToken {
  struct Admin {
    std::string key;
    // The user the admin acts as.
    std::optional<UserIdentityAttributes> acting_as;
  };
  struct User {
    std::string token;
  };
  struct None {};
  std::variant<Admin, User, None> kind;
};

// An event a client reports about itself.
struct ClientEvent {
  std::string event_type;
  json::Value event;
};

struct ClientMessage {
  struct Connect {
    SessionId session_id;
    uint32_t connection_count = 0;
    // "unknown" when the client gave none.
    std::string last_close_reason;
    std::optional<Timestamp> max_observed_timestamp;
    // The client's clock in milliseconds since the Unix epoch.
    std::optional<int64_t> client_ts;
  };
  struct ModifyQuerySet {
    QuerySetVersion base_version;
    QuerySetVersion new_version;
    std::vector<QuerySetModification> modifications;
  };
  struct Mutation {
    uint32_t request_id = 0;
    UdfPath udf_path;
    SerializedArgs args;
    std::optional<std::string> component_path;
  };
  struct Action {
    uint32_t request_id = 0;
    UdfPath udf_path;
    SerializedArgs args;
    std::optional<std::string> component_path;
  };
  struct Authenticate {
    IdentityVersion base_version;
    AuthenticationToken token;
  };
  struct Event {
    ClientEvent event;
  };
  std::variant<Connect, ModifyQuerySet, Mutation, Action, Authenticate, Event> kind;

  // Reads one client message from the JSON tree of a text frame (consumed).
  static ClientMessage try_from(json::Value v);
};

}  // namespace quorva::sync_types
