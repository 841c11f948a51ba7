#include "local_backend/usage_limits/types.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "base/error/error.h"
#include "base/json/record.h"

namespace quorva::local_backend::usage_limits {

namespace {

namespace mu = model::usage_limits;
using ::quorva::usage_limits::MetricWindowUsage;
using ::quorva::usage_limits::SeedStatus;

constexpr std::array<std::string_view, 5> kKeys = {"metric", "window", "limitType", "limit",
                                                   "enabled"};

[[noreturn]] void fail(std::string_view key, const std::string& fault) {
  if (key.empty()) throw errors::Error(fault);
  throw errors::Error(std::string(key) + ": " + fault);
}

std::string expected_struct() { return "struct UsageLimitConfigRequest"; }

template <typename F>
auto read_enum(std::string_view key, const json::Value& v, F from_json) {
  try {
    return from_json(v);
  } catch (const errors::Error& e) {
    fail(key, e.display());
  }
}

uint64_t read_limit(const json::Value& v) {
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    if (n.is_integer()) {
      if (std::optional<uint64_t> u = n.as_u64()) return *u;
      fail("limit", json::invalid_value(json::describe(v), "u64"));
    }
    if (n.integer_literal()) {
      // An integer literal beyond 64 bits.
      fail("limit", json::invalid_value(json::describe(v), "u64"));
    }
  }
  fail("limit", json::invalid_type(json::describe(v), "u64"));
}

bool read_enabled(const json::Value& v) {
  if (!v.is_bool()) fail("enabled", json::invalid_type(json::describe(v), "a boolean"));
  return v.as_bool();
}

UsageLimitConfig from_values(const std::array<const json::Value*, 5>& values) {
  UsageLimitConfig c;
  c.metric = read_enum("metric", *values[0], mu::usage_limit_metric_from_json);
  c.window = read_enum("window", *values[1], mu::usage_limit_window_from_json);
  c.limit_type = read_enum("limitType", *values[2], mu::usage_limit_type_from_json);
  c.limit = read_limit(*values[3]);
  c.enabled = read_enabled(*values[4]);
  return c;
}

json::Value u64(uint64_t n) { return json::Value(json::Number::from_u64(n)); }
json::Value f64(double d) { return json::Value(json::Number::from_double(d)); }

json::Value ref(std::string_view name) {
  json::Object o;
  o.push_back("$ref", json::Value("#/components/schemas/" + std::string(name)));
  return json::Value(std::move(o));
}

json::Value typed(std::string_view type) {
  json::Object o;
  o.push_back("type", json::Value(std::string(type)));
  return json::Value(std::move(o));
}

json::Value object_schema(std::vector<std::pair<std::string, json::Value>> properties,
                          std::optional<std::string> description = std::nullopt) {
  json::Object o;
  json::Array required;
  json::Object props;
  for (auto& [name, schema] : properties) {
    required.push_back(json::Value(name));
    props.push_back(name, std::move(schema));
  }
  if (description) o.push_back("description", json::Value(*description));
  o.push_back("type", json::Value("object"));
  o.push_back("required", json::Value(std::move(required)));
  o.push_back("properties", json::Value(std::move(props)));
  return json::Value(std::move(o));
}

json::Value limit_schema() {
  json::Object o;
  o.push_back("type", json::Value("integer"));
  o.push_back("format", json::Value("int64"));
  o.push_back("minimum", u64(0));
  return json::Value(std::move(o));
}

using Schemas = std::vector<std::pair<std::string, json::Value>>;

Schemas selector_schemas() {
  return {{"UsageLimitMetric", mu::usage_limit_metric_schema()},
          {"UsageLimitWindow", mu::usage_limit_window_schema()},
          {"UsageLimitType", mu::usage_limit_type_schema()}};
}

json::Value config_response_schema() {
  return object_schema({{"id", typed("string")},
                        {"metric", ref("UsageLimitMetric")},
                        {"window", ref("UsageLimitWindow")},
                        {"limitType", ref("UsageLimitType")},
                        {"limit", limit_schema()},
                        {"enabled", typed("boolean")}});
}

}  // namespace

UsageLimitConfigRequest UsageLimitConfigRequest::read(json::Reader& r, const json::PathStep&) {
  return from_json(r.read_value());
}

UsageLimitConfigRequest UsageLimitConfigRequest::from_json(const json::Value& body) {
  std::array<const json::Value*, 5> values{};
  if (body.is_array()) {
    const json::Array& a = body.as_array();
    if (a.size() != kKeys.size()) {
      fail("", json::invalid_length(a.size(), expected_struct() + " with 5 elements"));
    }
    for (size_t i = 0; i < kKeys.size(); ++i) values[i] = &a[i];
    return UsageLimitConfigRequest{from_values(values)};
  }
  if (!body.is_object()) fail("", json::invalid_type(json::describe(body), expected_struct()));
  for (const json::Member& m : body.as_object()) {
    auto it = std::find(kKeys.begin(), kKeys.end(), m.key);
    if (it == kKeys.end()) continue;  // other keys are skipped
    const size_t i = static_cast<size_t>(it - kKeys.begin());
    if (values[i] != nullptr) fail("", json::duplicate_field(m.key));
    values[i] = &m.value;
  }
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (values[i] == nullptr) fail("", json::missing_field(kKeys[i]));
  }
  return UsageLimitConfigRequest{from_values(values)};
}

json::Value usage_limit_config_response(const value::ResolvedDocumentId& id,
                                        const UsageLimitConfig& config) {
  json::Object o;
  o.push_back("id", json::Value(id.developer_id.encode()));
  o.push_back("metric", mu::to_json(config.metric));
  o.push_back("window", mu::to_json(config.window));
  o.push_back("limitType", mu::to_json(config.limit_type));
  o.push_back("limit", u64(config.limit));
  o.push_back("enabled", json::Value(config.enabled));
  return json::Value(std::move(o));
}

json::Value usage_limit_response(const value::ResolvedDocumentId& id,
                                 const UsageLimitConfig& config) {
  json::Object o;
  o.push_back("usageLimit", usage_limit_config_response(id, config));
  return json::Value(std::move(o));
}

json::Value list_usage_limits_response(
    const std::vector<std::pair<value::ResolvedDocumentId, UsageLimitConfig>>& limits) {
  json::Array a;
  for (const auto& [id, config] : limits) a.push_back(usage_limit_config_response(id, config));
  json::Object o;
  o.push_back("usageLimits", json::Value(std::move(a)));
  return json::Value(std::move(o));
}

std::string_view to_string(SeedStatus s) noexcept {
  switch (s) {
    case SeedStatus::Pending: return "pending";
    case SeedStatus::Partial: return "partial";
    case SeedStatus::Complete: return "complete";
    case SeedStatus::Failed: return "failed";
  }
  return "pending";
}

json::Value get_current_usage_response(
    std::vector<std::pair<mu::UsageLimitMetric, MetricWindowUsage>> usage, SeedStatus seed_status) {
  // Ascending byte order of the names.
  std::map<std::string, std::pair<mu::UsageLimitMetric, MetricWindowUsage>> by_name;
  for (auto& [metric, figures] : usage) {
    by_name.emplace(std::string(mu::to_string(metric)), std::pair(metric, figures));
  }
  json::Object metrics;
  for (const auto& [name, entry] : by_name) {
    json::Object window;
    window.push_back("current_day", f64(entry.second.current_day));
    window.push_back("current_month", f64(entry.second.current_month));
    json::Object m;
    m.push_back("unit", mu::to_json(mu::unit(entry.first)));
    m.push_back("usage", json::Value(std::move(window)));
    metrics.push_back(name, json::Value(std::move(m)));
  }
  json::Object o;
  o.push_back("metrics", json::Value(std::move(metrics)));
  o.push_back("seedStatus", json::Value(std::string(to_string(seed_status))));
  return json::Value(std::move(o));
}

Schemas usage_limit_config_request_schemas() {
  Schemas out{{"UsageLimitConfigRequest",
               object_schema({{"metric", ref("UsageLimitMetric")},
                              {"window", ref("UsageLimitWindow")},
                              {"limitType", ref("UsageLimitType")},
                              {"limit", limit_schema()},
                              {"enabled", typed("boolean")}})}};
  for (auto& s : selector_schemas()) out.push_back(std::move(s));
  return out;
}

Schemas usage_limit_response_schemas() {
  Schemas out{{"UsageLimitResponse", object_schema({{"usageLimit", ref("UsageLimitConfigResponse")}})},
              {"UsageLimitConfigResponse", config_response_schema()}};
  for (auto& s : selector_schemas()) out.push_back(std::move(s));
  return out;
}

Schemas list_usage_limits_response_schemas() {
  json::Object array;
  array.push_back("type", json::Value("array"));
  array.push_back("items", ref("UsageLimitConfigResponse"));
  Schemas out{{"ListUsageLimitsResponse", object_schema({{"usageLimits", json::Value(std::move(array))}})},
              {"UsageLimitConfigResponse", config_response_schema()}};
  for (auto& s : selector_schemas()) out.push_back(std::move(s));
  return out;
}

Schemas get_current_usage_response_schemas() {
  json::Object metrics;
  metrics.push_back("type", json::Value("object"));
  metrics.push_back("additionalProperties", ref("MetricUsageResponse"));
  metrics.push_back("propertyNames", typed("string"));
  json::Object unit;
  unit.push_back("$ref", json::Value("#/components/schemas/MetricUnit"));
  unit.push_back("description",
                 json::Value("The unit `usage` is expressed in, matching the unit this metric's\n"
                             "configured limits use."));
  json::Object day;
  day.push_back("type", json::Value("number"));
  day.push_back("format", json::Value("double"));
  json::Object seed;
  seed.push_back("description",
                 json::Value("Progress of the historical-usage backfill. Only `complete` guarantees "
                             "the\nreported usage reflects the full window. While the status is "
                             "`pending` or\n`partial`, history from before this deployment was "
                             "loaded may not be\nhydrated yet and the numbers can understate actual "
                             "usage, so retry later for\nan accurate total. `failed` means the "
                             "backfill couldn't hydrate any history."));
  seed.push_back("type", json::Value("string"));
  seed.push_back("enum", json::Value(json::Array{json::Value("pending"), json::Value("partial"),
                                                 json::Value("complete"),
                                                 json::Value("failed")}));
  return {
      {"GetCurrentUsageResponse",
       object_schema({{"metrics", json::Value(std::move(metrics))},
                      {"seedStatus", ref("SeedStatusResponse")}},
                     "Current usage across every metric, keyed by the same metric name the usage\n"
                     "limit config API uses.")},
      {"MetricUsageResponse",
       object_schema({{"unit", json::Value(std::move(unit))}, {"usage", ref("WindowUsageResponse")}},
                     "Current-window usage for a single metric.")},
      {"MetricUnit", mu::metric_unit_schema()},
      {"WindowUsageResponse",
       object_schema({{"current_day", json::Value(day)}, {"current_month", json::Value(day)}},
                     "Usage in each calendar-aligned window currently in progress.")},
      {"SeedStatusResponse", json::Value(std::move(seed))},
  };
}

}  // namespace quorva::local_backend::usage_limits
