#pragma once
// The JSON records of the single-step push (`ConfigJson`, the body of /api/push_config, with the
// records nested in it) and of the configuration read endpoints (the body `GetConfigRequest`,
// the answers `GetConfigResponse` and `GetConfigHashesResponse`).
//
// Reading: keys are matched exactly; unknown keys are skipped whatever their value; a missing
// required key fails with "missing field `{}`", a key given twice with "duplicate field `{}`"; an
// optional key that is absent or null is not given. A record may be given as an array of its
// values in key order; a shorter array fails with "invalid length {n}, expected struct {Name}
// with {count} elements". Failures carry the JSON path of the fault. Counts are unsigned 64-bit
// integers (negative numbers and fractions fail); figures are 64-bit floats.
// Writing: compact, keys in the listed order, absent optional texts written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "application/deploy_config/types.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "model/config/config_metadata.h"
#include "model/config/module_config.h"
#include "value/json_text_serde.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::local_backend::deploy_config {

struct ModuleDiffStat {
  uint64_t count = 0;
  uint64_t size = 0;

  static constexpr std::string_view kRecordName = "ModuleDiffStat";
  static constexpr auto record_fields() {
    return std::tuple(value::field("count", &ModuleDiffStat::count),
                      value::field("size", &ModuleDiffStat::size));
  }
};

struct ModuleDiffStats {
  ModuleDiffStat updated;
  ModuleDiffStat added;
  ModuleDiffStat identical;
  uint64_t num_dropped = 0;

  static constexpr std::string_view kRecordName = "ModuleDiffStats";
  static constexpr auto record_fields() {
    using S = ModuleDiffStats;
    return std::tuple(value::field("updated", &S::updated), value::field("added", &S::added),
                      value::field("identical", &S::identical),
                      value::field("numDropped", &S::num_dropped));
  }
};

// The tool's own measurements of a push: read, checked and not used.
struct ClientPushMetrics {
  double typecheck = 0;
  double bundle = 0;
  double schema_push = 0;
  double code_pull = 0;
  double total_before_push = 0;
  std::optional<ModuleDiffStats> module_diff_stats;

  static constexpr std::string_view kRecordName = "ClientPushMetrics";
  static constexpr auto record_fields() {
    using S = ClientPushMetrics;
    return std::tuple(value::field("typecheck", &S::typecheck), value::field("bundle", &S::bundle),
                      value::field("schemaPush", &S::schema_push),
                      value::field("codePull", &S::code_pull),
                      value::field("totalBeforePush", &S::total_before_push),
                      value::field("moduleDiffStats", &S::module_diff_stats));
  }
};

// The tool's description of one module it packaged: read, checked and not used.
struct BundledModuleInfoJson {
  std::string name;
  std::string platform;

  static constexpr std::string_view kRecordName = "BundledModuleInfoJson";
  static constexpr auto record_fields() {
    return std::tuple(value::field("name", &BundledModuleInfoJson::name),
                      value::field("platform", &BundledModuleInfoJson::platform));
  }
};

// The body of POST /api/push_config.
struct ConfigJson {
  model::config::ConfigFile config;
  std::vector<model::config::ModuleJson> modules;
  std::string admin_key;
  std::string udf_server_version;
  std::optional<std::string> schema_id;
  std::optional<ClientPushMetrics> push_metrics;
  std::optional<std::vector<application::deploy_config::NodeDependencyJson>> node_dependencies;
  std::optional<std::vector<BundledModuleInfoJson>> bundled_module_infos;
  std::optional<std::string> node_version;

  // An object, or an array of the nine values in key order.
  static ConfigJson read(json::Reader& r, const json::PathStep& step);
};

// The body of POST /api/get_config and /api/get_config_hashes.
struct GetConfigRequest {
  std::string admin_key;

  static constexpr std::string_view kRecordName = "GetConfigRequest";
  static constexpr auto record_fields() {
    return std::tuple(value::field("adminKey", &GetConfigRequest::admin_key));
  }
  static GetConfigRequest read(json::Reader& r, const json::PathStep& step) {
    return value::read_json<GetConfigRequest>(r, step);
  }
};

// {"config": <internal JSON of the record>, "modules": [ModuleJson, in path order],
//  "udfServerVersion": text or null}
struct GetConfigResponse {
  value::QuorvaObject config;
  std::vector<model::config::ModuleJson> modules;
  std::optional<std::string> udf_server_version;
};
void write_json(json::Writer& w, const GetConfigResponse& r);

// {"path", "hash" (64 lowercase hex digits), "environment" ("isolate" or "node", or null)}
struct ModuleHashJson {
  std::string path;
  std::string hash;
  std::optional<std::string> environment;
};
void write_json(json::Writer& w, const ModuleHashJson& m);

// {"config", "moduleHashes", "udfServerVersion", "nodeVersion" (text or null)}
struct GetConfigHashesResponse {
  value::QuorvaObject config;
  std::vector<ModuleHashJson> module_hashes;
  std::optional<std::string> udf_server_version;
  std::optional<std::string> node_version;
};
void write_json(json::Writer& w, const GetConfigHashesResponse& r);

}  // namespace quorva::local_backend::deploy_config
