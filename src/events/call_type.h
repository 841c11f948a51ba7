#pragma once
// What kind of work a tracked call was, with the figures only some kinds carry (duration, memory,
// environment, response digest, conflict details). Its accessors give the texts and numbers of a
// call's `FunctionCall` usage event.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/functions/udf_type.h"
#include "errors/occ_info.h"
#include "value/sha256.h"

namespace quorva::events::usage {

class CallType {
 public:
  using Duration = std::chrono::nanoseconds;
  struct Action {
    Duration duration{};
    std::optional<Duration> user_execution_time;
    uint64_t memory_in_mb = 0;
    common::functions::ModuleEnvironment environment = common::functions::ModuleEnvironment::Isolate;
  };
  struct HttpAction {
    value::Sha256Digest response_sha256;
    Duration duration{};
    std::optional<Duration> user_execution_time;
    uint64_t memory_in_mb = 0;
  };
  struct Export {};
  struct CachedQuery {};
  struct UncachedQuery {
    Duration duration{};
    std::optional<Duration> user_execution_time;
    uint64_t memory_in_mb = 0;
  };
  struct Mutation {
    // Present when the mutation ended in an optimistic-concurrency conflict.
    std::optional<errors::OccInfo> occ_info;
    Duration duration{};
    std::optional<Duration> user_execution_time;
    uint64_t memory_in_mb = 0;
  };
  struct Import {};
  struct CloudBackup {};
  struct CloudRestore {};
  struct LogStreamPayload {};
  struct IndexBackfill {};
  using Variant = std::variant<Action, HttpAction, Export, CachedQuery, UncachedQuery, Mutation,
                               Import, CloudBackup, CloudRestore, LogStreamPayload, IndexBackfill>;

  CallType(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
    requires std::is_constructible_v<Variant, T> && (!std::is_same_v<std::decay_t<T>, Variant>) &&
             (!std::is_same_v<std::decay_t<T>, CallType>)
  CallType(T kind) : v_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }

  // "action", "http_action", "export", "cached_query", "uncached_query", "mutation", "import",
  // "cloud_backup", "cloud_restore", "log_stream_payload", "index_backfill".
  std::string_view text() const;
  // The action's environment ("isolate" or "node"); "isolate" for every other kind.
  std::string_view environment() const;
  // Whole milliseconds of the run (0 for kinds without a duration or a negative one).
  uint64_t duration_millis() const;
  std::optional<uint64_t> user_execution_time_millis() const;
  uint64_t memory_used_mb() const;
  std::optional<std::string> response_sha256() const;
  // The mutation's conflict details, when it has them.
  const errors::OccInfo* occ_info() const;

 private:
  Variant v_;
};

}  // namespace quorva::events::usage
