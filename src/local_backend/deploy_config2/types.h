#pragma once
// The JSON records of the staged push that the endpoints read and write beside the push
// pipeline's own (the start-push body and answer, the schema status): the bodies of
// `wait_for_schema` and `finish_push` and the answer of `evaluate_push`. The start-push answer
// and the finish diff are the pipeline's records (application/deploy_config/types.h), the
// evaluate-schema answer the prediction's own JSON form (schema_types.h).
//
// Reading: keys are matched exactly; unknown keys are skipped; a key given twice fails with
// "duplicate field `{}`", a missing required one with "missing field `{}`"; an optional key that
// is missing or null is absent. A record may also be given as an array of its values in key
// order, every value present. Maps keep the last value of a key given twice. Failures carry the
// JSON path of the fault.
// Writing: compact, keys in the listed order, maps in ascending byte order of their keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "application/deploy_config/types.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "model/components/config/schema_change.h"
#include "value/json_text_serde.h"
#include "value/record.h"

namespace quorva::local_backend::deploy_config2 {

// The body of `wait_for_schema`.
struct WaitForSchemaRequest {
  std::string admin_key;
  model::components::SerializedSchemaChange schema_change;
  // Absent or null: the default wait.
  std::optional<uint32_t> timeout_ms;

  static constexpr uint32_t kDefaultTimeoutMs = 10000;

  static constexpr std::string_view kRecordName = "WaitForSchemaRequest";
  static constexpr auto record_fields() {
    using S = WaitForSchemaRequest;
    return std::tuple(value::field("adminKey", &S::admin_key),
                      value::field("schemaChange", &S::schema_change),
                      value::field("timeoutMs", &S::timeout_ms));
  }
  static WaitForSchemaRequest read(json::Reader& r, const json::PathStep& step) {
    return value::read_json<WaitForSchemaRequest>(r, step);
  }
};

// The body of `finish_push`: the start-push answer as `start_push` wrote it.
struct FinishPushRequest {
  std::string admin_key;
  application::deploy_config::SerializedStartPushResponse start_push;
  bool dry_run = false;
  std::optional<std::string> message;

  // An object, or an array of the four values in key order.
  static FinishPushRequest read(json::Reader& r, const json::PathStep& step);
};

// The answer of `evaluate_push`: {"schemaChange": ...}.
struct SerializedEvaluatePushResponse {
  model::components::SerializedSchemaChange schema_change;

  static constexpr std::string_view kRecordName = "SerializedEvaluatePushResponse";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("schemaChange", &SerializedEvaluatePushResponse::schema_change));
  }
};
void write_json(json::Writer& w, const SerializedEvaluatePushResponse& r);

}  // namespace quorva::local_backend::deploy_config2
