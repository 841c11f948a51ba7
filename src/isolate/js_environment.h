#pragma once
// What a request scope asks of the environment it runs: queries and mutations, actions and HTTP
// actions, and the deploy-time environments (module analysis, schema, auth config, definitions).
// Each answers the host calls of its scripts or refuses them with its own `BadRequest` error;
// the request scope routes every failure to the script (host_errors.h).
#include <v8.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chacha/chacha12.h"
#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "events/log_lines.h"
#include "isolate/async_op_request.h"
#include "isolate/execution_scope.h"
#include "value/table_mapping.h"

namespace quorva::isolate {

struct TableMappings {
  value::NamespacedTableMapping table_mapping;
  std::shared_ptr<const common::virtual_system_mapping::VirtualSystemMapping>
      virtual_system_mapping;
};

class JsEnvironment : public ModuleEnvironment {
 public:
  // The synchronous system call `name` with its parsed arguments: the result, or a thrown error.
  virtual json::Value syscall(std::string_view name, json::Value args) = 0;
  // Queues or starts an asynchronous system call; the environment settles `resolver` later.
  // Throws its refusal (the resolver then goes unused).
  virtual void start_async_syscall(std::string name, json::Value args,
                                   v8::Global<v8::Promise::Resolver> resolver) = 0;
  // Starts the request of an asynchronous op ("fetch", "form/parseMultiPart", "sleep",
  // "storage/store", "storage/get"); the environment settles `resolver` later. An environment
  // that does not carry requests out releases the resolver and the request (with the channels
  // it holds) and throws its refusal.
  virtual void start_async_op(AsyncOpRequest request,
                              v8::Global<v8::Promise::Resolver> resolver) = 0;
  // 16 bytes for a new stream id from the environment's generator, or its refusal, thrown.
  virtual std::array<uint8_t, 16> stream_id_bytes() = 0;
  // The time the script's clock shows, or the environment's refusal, thrown.
  virtual runtime::UnixTimestamp unix_timestamp() = 0;
  // The console's lines: collected, streamed or logged as the environment does.
  virtual void trace(events::log_lines::LogLevel level, std::vector<std::string> messages) = 0;
  // A cryptographically secure generator, or the environment's refusal, thrown.
  virtual std::unique_ptr<runtime::Rng> crypto_rng() = 0;

  // The services below answer the script's time, chance and deployment lookups. An environment
  // that has no such service keeps the default, which fails the call as an internal error.

  // The run's seeded generator (Math.random, crypto.randomUUID, crypto.getRandomValues), or the
  // environment's refusal, thrown.
  virtual chacha::ChaCha12Rng& rng();
  // performance.now(): the time elapsed in the run, or the refusal.
  virtual runtime::Duration performance_elapsed();
  // performance.timeOrigin, or the refusal.
  virtual runtime::UnixTimestamp performance_time_origin();
  // process.env: the deployment's value of `name`, none when it is not set, or the refusal.
  virtual std::optional<std::string> environment_variable(std::string_view name);
  // The tables of the running function's namespace and the virtual system tables, for argument
  // and result checks and the table listing; or the refusal.
  virtual TableMappings table_mappings();
};

// The wall clock (the runtime's system time) since the Unix epoch, whatever the environment: the
// console's timers measure with it, also in queries and mutations, whose script clock is fixed.
runtime::UnixTimestamp unix_timestamp_non_deterministic(runtime::Runtime& rt);

}  // namespace quorva::isolate
