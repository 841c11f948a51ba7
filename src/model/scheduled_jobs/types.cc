#include "model/scheduled_jobs/types.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/text/quote.h"
#include "value/value_json.h"

namespace quorva::model::scheduled_jobs {

value::QuorvaObject ScheduledJobState::to_object() const { return value::to_object(*this); }

std::string ScheduledJobState::debug_string() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, JobPending>) {
          return "Pending";
        } else if constexpr (std::is_same_v<T, JobInProgress>) {
          return fmt::format("InProgress {{ request_id: {}, execution_id: {} }}",
                             common::execution_context::RequestId(s.request_id).debug_string(),
                             s.execution_id.id.debug_string());
        } else if constexpr (std::is_same_v<T, JobSuccess>) {
          return "Success";
        } else if constexpr (std::is_same_v<T, JobFailed>) {
          return "Failed(" + text::debug_quote(s.error) + ")";
        } else {
          return "Canceled";
        }
      },
      static_cast<const variant&>(*this));
}

namespace {

sync_types::Timestamp timestamp(int64_t nanos) { return sync_types::Timestamp::from_i64(nanos); }

std::optional<int64_t> stored(const std::optional<sync_types::Timestamp>& ts) {
  if (!ts) return std::nullopt;
  return static_cast<int64_t>(ts->nanos());
}

bool same_schedule(const common::components::CanonicalizedComponentFunctionPath& path,
                   const ScheduledJobState& state,
                   const std::optional<sync_types::Timestamp>& next_ts,
                   const std::optional<sync_types::Timestamp>& completed_ts,
                   sync_types::Timestamp original_scheduled_ts,
                   const ScheduledJobAttempts& attempts, const ScheduledJobMetadata& row) {
  return path == row.path && state == row.state && next_ts == row.next_ts &&
         completed_ts == row.completed_ts && original_scheduled_ts == row.original_scheduled_ts &&
         attempts == row.attempts;
}

}  // namespace

ScheduledJobMetadata ScheduledJobMetadata::from_serialized(SerializedScheduledJob s) {
  common::components::ComponentPath component =
      common::components::ComponentPath::deserialize(s.component);
  sync_types::CanonicalizedUdfPath udf_path =
      sync_types::CanonicalizedUdfPath::from_str(s.udf_path);
  std::optional<std::vector<uint8_t>> udf_args;
  if (s.udf_args) udf_args = std::move(s.udf_args->bytes);
  std::optional<value::DeveloperDocumentId> args_id;
  if (s.args_id) args_id = value::DeveloperDocumentId::from_str(*s.args_id);
  std::optional<sync_types::Timestamp> next_ts;
  if (s.next_ts) next_ts = timestamp(*s.next_ts);
  std::optional<sync_types::Timestamp> completed_ts;
  if (s.completed_ts) completed_ts = timestamp(*s.completed_ts);
  std::optional<sync_types::Timestamp> original = next_ts;
  if (s.original_scheduled_ts) original = timestamp(*s.original_scheduled_ts);
  if (!original) {
    throw errors::Error("Could not use next_ts as a fallback for original_scheduled_ts");
  }
  return ScheduledJobMetadata{
      .path = {std::move(component), std::move(udf_path)},
      .udf_args = std::move(udf_args),
      .args_id = args_id,
      .state = std::move(s.state),
      .next_ts = next_ts,
      .completed_ts = completed_ts,
      .original_scheduled_ts = *original,
      .attempts = s.attempts.value_or(ScheduledJobAttempts{}),
  };
}

SerializedScheduledJob ScheduledJobMetadata::to_serialized() const {
  SerializedScheduledJob s;
  s.component = path.component.serialize().value_or("");
  s.udf_path = path.udf_path.to_string();
  if (udf_args) s.udf_args = value::ByteBuf{*udf_args};
  if (args_id) s.args_id = args_id->encode();
  s.state = state;
  s.next_ts = stored(next_ts);
  s.completed_ts = stored(completed_ts);
  s.original_scheduled_ts = static_cast<int64_t>(original_scheduled_ts.nanos());
  s.attempts = attempts;
  return s;
}

ScheduledJobMetadata ScheduledJobMetadata::from_object(value::QuorvaObject object) {
  return from_serialized(
      value::from_value<SerializedScheduledJob>(value::QuorvaValue(std::move(object))));
}

value::QuorvaObject ScheduledJobMetadata::to_object() const {
  return value::to_object(to_serialized());
}

bool ScheduledJobMetadata::matches_metadata(const ScheduledJobMetadata& row) const {
  return udf_args == row.udf_args && args_id == row.args_id &&
         same_schedule(path, state, next_ts, completed_ts, original_scheduled_ts, attempts, row);
}

json::Value ScheduledJob::udf_args() const {
  return json::parse(std::string_view(reinterpret_cast<const char*>(udf_args_bytes.data()),
                                      udf_args_bytes.size()));
}

bool ScheduledJob::matches_metadata(const ScheduledJobMetadata& row) const {
  return same_schedule(path, state, next_ts, completed_ts, original_scheduled_ts, attempts, row);
}

ScheduledJobArgs ScheduledJobArgs::from_array(const value::QuorvaArray& args) {
  const std::string text = value::json_serialize(args);
  return {std::vector<uint8_t>(text.begin(), text.end())};
}

value::QuorvaObject ScheduledJobArgs::to_object() const {
  return value::to_object(SerializedScheduledJobArgs{value::ByteBuf{args}});
}

}  // namespace quorva::model::scheduled_jobs

namespace quorva::value {

void Serde<model::scheduled_jobs::StoredExecutionId>::serialize(
    const model::scheduled_jobs::StoredExecutionId& v, serde::Serializer& s) {
  s.serialize_str(v.id.to_string());
}

model::scheduled_jobs::StoredExecutionId
Serde<model::scheduled_jobs::StoredExecutionId>::deserialize(serde::Deserializer& d) {
  struct UuidVisitor final : serde::Visitor {
    std::string expecting() const override { return "a formatted UUID string"; }
    void visit_str(std::string_view v) override {
      try {
        out = common::execution_context::ExecutionId::from_str(v);
      } catch (const errors::Error& e) {
        throw errors::Error(fmt::format("UUID parsing failed: {}", e.what()));
      }
    }
    void visit_bytes(std::span<const uint8_t> v) override {
      if (v.size() != 16) {
        throw errors::Error(fmt::format(
            "UUID parsing failed: invalid length: expected 16 bytes, found {}", v.size()));
      }
      common::execution_context::ExecutionId::Bytes bytes{};
      std::copy(v.begin(), v.end(), bytes.begin());
      out = common::execution_context::ExecutionId(bytes);
    }
    common::execution_context::ExecutionId out{common::execution_context::ExecutionId::Bytes{}};
  } v;
  d.deserialize_any(v);
  return {v.out};
}

}  // namespace quorva::value
