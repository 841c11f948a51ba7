#pragma once
// The numbers and the version record that both directions of the sync protocol share: the ids a
// client gives its queries, the versions of its query set and of its identity, and the version
// of its whole state (query set, identity, timestamp).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "base/json/json.h"
#include "sync_types/timestamp.h"

namespace quorva::sync_types {

// The number a client chooses for each query it subscribes to. Text form: decimal.
struct QueryId {
  uint32_t value = 0;

  constexpr QueryId() = default;
  constexpr explicit QueryId(uint32_t v) : value(v) {}
  friend constexpr auto operator<=>(QueryId, QueryId) = default;
  std::string to_string() const { return std::to_string(value); }
  friend std::ostream& operator<<(std::ostream& os, QueryId q) { return os << q.value; }
};

// The version of a client's query set. Debug form: QuerySetVersion(3).
struct QuerySetVersion {
  uint32_t value = 0;

  constexpr QuerySetVersion() = default;
  constexpr explicit QuerySetVersion(uint32_t v) : value(v) {}
  friend constexpr auto operator<=>(QuerySetVersion, QuerySetVersion) = default;
  std::string debug_string() const { return "QuerySetVersion(" + std::to_string(value) + ")"; }
  friend std::ostream& operator<<(std::ostream& os, QuerySetVersion v) { return os << v.debug_string(); }
};

// The version of a client's identity. Text form: decimal; debug form: IdentityVersion(1).
struct IdentityVersion {
  uint32_t value = 0;

  constexpr IdentityVersion() = default;
  constexpr explicit IdentityVersion(uint32_t v) : value(v) {}
  friend constexpr auto operator<=>(IdentityVersion, IdentityVersion) = default;
  std::string to_string() const { return std::to_string(value); }
  std::string debug_string() const { return "IdentityVersion(" + to_string() + ")"; }
  friend std::ostream& operator<<(std::ostream& os, IdentityVersion v) { return os << v.debug_string(); }
};

// The version of a client's whole state.
struct StateVersion {
  QuerySetVersion query_set;
  IdentityVersion identity;
  Timestamp ts = Timestamp::min();

  friend constexpr bool operator==(const StateVersion&, const StateVersion&) = default;
  // StateVersion { query_set: QuerySetVersion(3), identity: IdentityVersion(1), ts: Timestamp(1) }
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const StateVersion& v) { return os << v.debug_string(); }
};

// {"querySet":<u32>,"identity":<u32>,"ts":<timestamp-as-text>}
json::Value to_json(const StateVersion& v);
void write_json(const StateVersion& v, json::Writer& w);

}  // namespace quorva::sync_types

template <>
struct std::hash<quorva::sync_types::QueryId> {
  size_t operator()(quorva::sync_types::QueryId q) const noexcept { return std::hash<uint32_t>{}(q.value); }
};
