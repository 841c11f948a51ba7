#pragma once
// The outcome of one client request kept for retries: a row of `_session_requests`.
//
// Stored row: {"sessionId": lower-case hyphenated UUID, "requestId": int64 (read back only within
// [0, 2^32)), "outcome": {"type": "mutation", "result": the JSON-packed text verbatim,
// "logLines": [stored log line, ...]}, "identity": the inert identity's text}. Writing emits
// exactly these keys; reading ignores any other key in either object. No field holds a time: when
// the request was recorded is the commit timestamp of its row.
#include <cstdint>
#include <string>

#include "common/identity/inert_identity.h"
#include "events/log_lines.h"
#include "sync_types/user_identifier.h"
#include "value/json_packed_value.h"
#include "value/pending_value.h"
#include "value/value.h"

namespace quorva::model::session_requests::types {

// The pair that names one client request.
struct SessionRequestIdentifier {
  sync_types::SessionId session_id;
  uint32_t request_id = 0;

  // SessionRequestIdentifier { session_id: <uuid>, request_id: <n> }
  std::string debug_string() const;
  friend bool operator==(const SessionRequestIdentifier&,
                         const SessionRequestIdentifier&) = default;
};

// What a recorded request produced. There is one kind, a mutation's result with its log lines.
struct SessionRequestOutcome {
  struct Mutation {
    // May hold the commit-timestamp placeholder: readers resolve it with the row's commit time.
    value::JsonPackedValue<value::PendingValue> result;
    events::log_lines::LogLines log_lines;
    friend bool operator==(const Mutation&, const Mutation&) = default;
  };
  Mutation mutation;

  // Reads the object under "outcome"; failures are plain errors (see types.cc for the texts).
  static SessionRequestOutcome from_object(value::QuorvaObject object);
  value::QuorvaObject to_object() const;
  friend bool operator==(const SessionRequestOutcome&, const SessionRequestOutcome&) = default;
};

struct SessionRequestRecord {
  sync_types::SessionId session_id;
  uint32_t request_id = 0;
  SessionRequestOutcome outcome;
  // Who ran the mutation, without secrets.
  common::identity::InertIdentity identity = common::identity::InertIdentity::Unknown{};

  SessionRequestIdentifier identifier() const { return {session_id, request_id}; }

  // The stored row, read as a whole object. The first failing field ends the conversion.
  static SessionRequestRecord from_object(value::QuorvaObject object);
  value::QuorvaObject to_object() const;

  // The stored form is the row's object itself (what the parsed-document readers need).
  using Serialized = value::QuorvaObject;
  static SessionRequestRecord from_serialized(value::QuorvaObject object) {
    return from_object(std::move(object));
  }

  friend bool operator==(const SessionRequestRecord&, const SessionRequestRecord&) = default;
};

}  // namespace quorva::model::session_requests::types
