#pragma once
// The server-to-client messages of the sync protocol, their JSON form and their heap sizes.
//
// JSON form: one object per message, "type" first, then the kind's keys in a fixed order (see
// write_json in server_messages.cc). Two timestamp encodings meet here: the "ts" of a state
// version and of a mutation response is timestamp-as-text (`u64_to_string`), the "serverTs" of a
// transition a plain JSON integer of nanoseconds. Query results and function values are embedded
// as JSON values, never as strings holding JSON.
//
// Heap size is computed from the message without writing JSON, so the sender can decide cheaply
// whether a transition is large enough to be split (transition_chunks.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "sync_types/protocol_versions.h"
#include "value/json_packed_value.h"
#include "value/value.h"
#include "sync_types/timestamp.h"

namespace quorva::sync_types {

// A value in the value JSON form, held as shared immutable text; messages embed it as it is.
using PackedValue = value::JsonPackedValue<value::QuorvaValue>;

// One text per function log line, already in the form shown to clients.
struct LogLinesMessage {
  std::vector<std::string> lines;

  friend bool operator==(const LogLinesMessage&, const LogLinesMessage&) = default;
  uint64_t heap_size() const;
};

// A function's failure as the client sees it: a message, and the data the function attached to
// the error it threw, when it attached any.
struct ErrorPayload {
  std::string message;
  std::optional<PackedValue> data;

  uint64_t heap_size() const;
};

// A function's outcome: its returned value, or its failure.
using FunctionOutcome = std::variant<PackedValue, ErrorPayload>;

struct QueryUpdated {
  QueryId query_id;
  PackedValue value;
  LogLinesMessage log_lines;
  std::optional<std::string> journal;
};

struct QueryFailed {
  QueryId query_id;
  std::string error_message;
  LogLinesMessage log_lines;
  std::optional<std::string> journal;
  std::optional<PackedValue> error_data;
};

struct QueryRemoved {
  QueryId query_id;
};

// One change to a client's query results.
struct StateModification {
  std::variant<QueryUpdated, QueryFailed, QueryRemoved> kind;

  template <class T>
    requires std::is_constructible_v<decltype(kind), T&&>
  StateModification(T&& k) : kind(std::forward<T>(k)) {}
  uint64_t heap_size() const;
};

// Moves a client from `start_version` to `end_version`: applying `modifications` in order to the
// results held at the start version gives the results at the end version.
struct Transition {
  StateVersion start_version;
  StateVersion end_version;
  std::vector<StateModification> modifications;
  // The client's clock minus the server's, in milliseconds; absent without a client clock reading.
  std::optional<int64_t> client_clock_skew;
  // Stamped by the endpoint just before the transition is sent.
  std::optional<Timestamp> server_ts;
};

// One piece of a transition too large to send whole (transition_chunks.h).
struct TransitionChunk {
  std::string chunk;
  uint32_t part_number = 0;
  uint32_t total_parts = 0;
  // The byte length of the whole transition's JSON text, in decimal, the same in every piece.
  // Clients read it, so it stays as it is, but it is NOT unique: two transitions of equal length
  // share it. Nothing in the server may use it as a key.
  std::string transition_id;
};

struct MutationResponse {
  uint32_t request_id = 0;
  FunctionOutcome result;
  std::optional<Timestamp> ts;
  LogLinesMessage log_lines;
};

struct ActionResponse {
  uint32_t request_id = 0;
  FunctionOutcome result;
  LogLinesMessage log_lines;
};

struct AuthError {
  std::string error_message;
  std::optional<IdentityVersion> base_version;
  std::optional<bool> auth_update_attempted;
};

struct FatalError {
  std::string error_message;
};

struct Ping {};

struct ServerMessage {
  std::variant<Transition, TransitionChunk, MutationResponse, ActionResponse, AuthError, FatalError,
               Ping>
      kind;

  template <class T>
    requires std::is_constructible_v<decltype(kind), T&&>
  ServerMessage(T&& k) : kind(std::forward<T>(k)) {}

  // The kind's name, as written in "type".
  std::string_view type_name() const;
  uint64_t heap_size() const;
};

// The JSON tree of a message (the form the client receives). Never fails.
json::Value to_json(const ServerMessage& m);
json::Value to_json(const StateModification& m);
// The same, written straight as compact JSON text: byte for byte `json::to_string(to_json(m))`,
// without building the tree (embedded values are copied as the text they are held as).
void write_json(const ServerMessage& m, json::Writer& w);
void write_json(const StateModification& m, json::Writer& w);
std::string to_json_text(const ServerMessage& m);

}  // namespace quorva::sync_types
