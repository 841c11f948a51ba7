#include "udf/udf_outcome.h"

#include <limits>

#include "udf/returns_check.h"
#include "value/heap_size.h"

namespace quorva::udf {

namespace {

RngSeed draw_seed(runtime::Runtime& rt) {
  std::unique_ptr<runtime::Rng> rng = rt.rng();
  RngSeed seed{};
  for (uint8_t& b : seed) b = static_cast<uint8_t>(rng->next_u32());
  return seed;
}

void add_checked(uint64_t& total, uint64_t n) {
  if (total > std::numeric_limits<uint64_t>::max() - n) {
    throw errors::Error("overflow when adding heap sizes of an outcome");
  }
  total += n;
}

// The identity's names and tokens; the rest of it is fixed-size.
uint64_t identity_heap_size(const common::identity::InertIdentity& identity) {
  using I = common::identity::InertIdentity;
  return std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, I::InstanceAdmin>) {
          return value::string_heap_size(v.instance_name);
        } else if constexpr (std::is_same_v<T, I::User> || std::is_same_v<T, I::MemberActingUser> ||
                             std::is_same_v<T, I::TeamActingUser>) {
          return value::string_heap_size(v.token_identifier);
        } else {
          return 0;
        }
      },
      identity.variant());
}

}  // namespace

UdfOutcome UdfOutcome::from_error(errors::JsError error,
                                  common::components::CanonicalizedComponentFunctionPath path,
                                  sync_types::SerializedArgs arguments,
                                  common::identity::InertIdentity identity, runtime::Runtime& rt,
                                  std::optional<semver::Version> udf_server_version) {
  RngSeed seed = draw_seed(rt);
  runtime::UnixTimestamp now = rt.unix_timestamp();
  return UdfOutcome{std::move(path),
                    std::move(arguments),
                    std::move(identity),
                    seed,
                    false,
                    now,
                    false,
                    false,
                    events::log_lines::LogLines(),
                    events::audit_log_lines::AuditLogLines(),
                    common::query::QueryJournal{},
                    UdfResultBody(std::move(error)),
                    SyscallTrace(),
                    std::move(udf_server_version),
                    0,
                    sync_types::Duration()};
}

uint64_t UdfOutcome::heap_size() const {
  uint64_t total = path.udf_path.heap_size();
  add_checked(total, arguments.get().size());
  add_checked(total, identity_heap_size(identity));
  add_checked(total, log_lines.heap_size());
  if (journal.end_cursor) {
    if (const auto* key = journal.end_cursor->position.after_key()) {
      add_checked(total, key->heap_size());
    }
    add_checked(total, journal.end_cursor->query_fingerprint.capacity());
  }
  if (const auto* packed = std::get_if<PackedResult>(&result)) {
    add_checked(total, packed->as_str().size());
  } else {
    add_checked(total, std::get<errors::JsError>(result).heap_size());
  }
  add_checked(total, syscall_trace.heap_size());
  return total;
}

namespace {

// Every field but the audit log lines, which the validated form does not keep.
ValidatedUdfOutcome without_audit_lines(UdfOutcome o,
                                        std::optional<uint64_t> mutation_queue_length) {
  ValidatedUdfOutcome v{mutation_queue_length,
                        std::move(o.path),
                        std::move(o.arguments),
                        std::move(o.identity),
                        o.rng_seed,
                        o.observed_rng,
                        o.unix_timestamp,
                        o.observed_time,
                        o.observed_identity,
                        std::move(o.log_lines),
                        std::move(o.journal),
                        std::move(o.result),
                        std::move(o.syscall_trace),
                        std::move(o.udf_server_version),
                        o.memory_in_mb,
                        o.user_execution_time};
  return v;
}

}  // namespace

ValidatedUdfOutcome ValidatedUdfOutcome::make(
    UdfOutcome o, const model::modules::ReturnsValidator& returns,
    const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
    std::optional<uint64_t> mutation_queue_length) {
  ValidatedUdfOutcome v = without_audit_lines(std::move(o), mutation_queue_length);
  check_returned_value(v.result, returns, table_mapping, virtual_system_mapping, "Function",
                       v.path);
  return v;
}

ValidatedUdfOutcome ValidatedUdfOutcome::from_error(
    errors::JsError error, common::components::CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs arguments, common::identity::InertIdentity identity,
    runtime::Runtime& rt, std::optional<semver::Version> udf_server_version) {
  return without_audit_lines(
      UdfOutcome::from_error(std::move(error), std::move(path), std::move(arguments),
                             std::move(identity), rt, std::move(udf_server_version)),
      std::nullopt);
}

}  // namespace quorva::udf
