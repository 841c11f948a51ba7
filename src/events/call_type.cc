#include "events/call_type.h"

#include <type_traits>

namespace quorva::events::usage {

namespace {

template <typename T>
constexpr bool kTimed = std::is_same_v<T, CallType::Action> ||
                        std::is_same_v<T, CallType::HttpAction> ||
                        std::is_same_v<T, CallType::UncachedQuery> ||
                        std::is_same_v<T, CallType::Mutation>;

uint64_t millis(CallType::Duration d) {
  const auto count = d.count();
  if (count < 0) return 0;
  // Durations are int64 nanoseconds, so their milliseconds always fit in 64 bits.
  return static_cast<uint64_t>(count) / 1'000'000ULL;
}

}  // namespace

std::string_view CallType::text() const {
  static constexpr std::string_view kTexts[] = {
      "action", "http_action", "export",        "cached_query",       "uncached_query",
      "mutation", "import",    "cloud_backup",  "cloud_restore",      "log_stream_payload",
      "index_backfill"};
  return kTexts[v_.index()];
}

std::string_view CallType::environment() const {
  if (const auto* a = std::get_if<Action>(&v_)) return common::functions::to_string(a->environment);
  return "isolate";
}

uint64_t CallType::duration_millis() const {
  return std::visit(
      [](const auto& c) -> uint64_t {
        if constexpr (kTimed<std::decay_t<decltype(c)>>) {
          return millis(c.duration);
        } else {
          return 0;
        }
      },
      v_);
}

std::optional<uint64_t> CallType::user_execution_time_millis() const {
  return std::visit(
      [](const auto& c) -> std::optional<uint64_t> {
        if constexpr (kTimed<std::decay_t<decltype(c)>>) {
          if (c.user_execution_time) return millis(*c.user_execution_time);
        }
        return std::nullopt;
      },
      v_);
}

uint64_t CallType::memory_used_mb() const {
  return std::visit(
      [](const auto& c) -> uint64_t {
        if constexpr (kTimed<std::decay_t<decltype(c)>>) {
          return c.memory_in_mb;
        } else {
          return 0;
        }
      },
      v_);
}

std::optional<std::string> CallType::response_sha256() const {
  if (const auto* h = std::get_if<HttpAction>(&v_)) return h->response_sha256.as_hex();
  return std::nullopt;
}

const errors::OccInfo* CallType::occ_info() const {
  if (const auto* m = std::get_if<Mutation>(&v_)) {
    if (m->occ_info) return &*m->occ_info;
  }
  return nullptr;
}

}  // namespace quorva::events::usage
