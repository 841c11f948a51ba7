#pragma once
// The bodies of the usage limit endpoints and their API-description schemas.
//
// Request: `UsageLimitConfigRequest`, a JSON object with exactly the required keys "metric",
// "window", "limitType", "limit" (an integer from 0 to 2^64 - 1) and "enabled" (other keys are
// skipped), or an array of the five values in that order. A fault names the key it concerns.
// Responses are compact JSON, keys in the order below; usage figures are written as numbers in
// their shortest round-trip form (non-finite: null).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "model/usage_limits/types.h"
#include "usage_limits/meter.h"
#include "value/document_id.h"

namespace quorva::local_backend::usage_limits {

using model::usage_limits::UsageLimitConfig;

struct UsageLimitConfigRequest {
  UsageLimitConfig config;
  // The body extractor's reader; a fault is thrown as a plain error "{key}: {fault}" (or the
  // fault alone when it concerns the whole body).
  static UsageLimitConfigRequest read(json::Reader& r, const json::PathStep& step);
  static UsageLimitConfigRequest from_json(const json::Value& body);
};

// {"id", "metric", "window", "limitType", "limit", "enabled"}.
json::Value usage_limit_config_response(const value::ResolvedDocumentId& id,
                                        const UsageLimitConfig& config);
// {"usageLimit": ...}.
json::Value usage_limit_response(const value::ResolvedDocumentId& id,
                                 const UsageLimitConfig& config);
// {"usageLimits": [...]} in the given order.
json::Value list_usage_limits_response(
    const std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>>& limits);
// {"metrics": {name: {"unit", "usage": {"current_day", "current_month"}}} in ascending name
// order, "seedStatus"}; the figures already in the metrics' units.
json::Value get_current_usage_response(
    std::vector<std::pair<model::usage_limits::UsageLimitMetric,
                          ::quorva::usage_limits::MetricWindowUsage>>
        usage,
    ::quorva::usage_limits::SeedStatus seed_status);
// "pending", "partial", "complete", "failed".
std::string_view to_string(::quorva::usage_limits::SeedStatus s) noexcept;

// Component schemas: each body's own, and the ones it brings (name, schema), in order.
std::vector<std::pair<std::string, json::Value>> usage_limit_config_request_schemas();
std::vector<std::pair<std::string, json::Value>> usage_limit_response_schemas();
std::vector<std::pair<std::string, json::Value>> list_usage_limits_response_schemas();
std::vector<std::pair<std::string, json::Value>> get_current_usage_response_schemas();

}  // namespace quorva::local_backend::usage_limits
