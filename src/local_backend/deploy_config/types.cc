#include "local_backend/deploy_config/types.h"

#include <array>
#include <utility>

#include "local_backend/deploy_config2/push_body.h"
#include "value/value_json.h"

namespace quorva::local_backend::deploy_config {

namespace {

constexpr std::array<std::string_view, 9> kConfigJsonFields = {
    "config",           "modules",           "adminKey",           "udfServerVersion", "schemaId",
    "pushMetrics",      "nodeDependencies",  "bundledModuleInfos", "nodeVersion"};

template <typename T>
std::optional<T> read_optional(json::Reader& r, const json::PathStep& step) {
  if (json::at_step(step, [&] { return json::read_null_if_present(r); })) return std::nullopt;
  return value::read_json<T>(r, step);
}

void read_config_json_field(ConfigJson& out, size_t field, json::Reader& r,
                            const json::PathStep& step) {
  switch (field) {
    case 0: out.config = model::config::ConfigFile::read(r, step); break;
    case 1: out.modules = value::read_json<std::vector<model::config::ModuleJson>>(r, step); break;
    case 2: out.admin_key = value::read_json<std::string>(r, step); break;
    case 3: out.udf_server_version = value::read_json<std::string>(r, step); break;
    case 4: out.schema_id = read_optional<std::string>(r, step); break;
    case 5: out.push_metrics = read_optional<ClientPushMetrics>(r, step); break;
    case 6:
      out.node_dependencies =
          read_optional<std::vector<application::deploy_config::NodeDependencyJson>>(r, step);
      break;
    case 7:
      out.bundled_module_infos = read_optional<std::vector<BundledModuleInfoJson>>(r, step);
      break;
    case 8: out.node_version = read_optional<std::string>(r, step); break;
  }
}

void write_module(json::Writer& w, const model::config::ModuleJson& m) {
  w.begin_object();
  w.key("path").string(m.path);
  w.key("source").string(m.source);
  w.key("sourceMap");
  m.source_map ? w.string(*m.source_map) : w.null();
  w.key("environment");
  m.environment ? w.string(*m.environment) : w.null();
  w.end_object();
}

void write_optional_text(json::Writer& w, std::string_view key,
                         const std::optional<std::string>& text) {
  w.key(key);
  text ? w.string(*text) : w.null();
}

}  // namespace

ConfigJson ConfigJson::read(json::Reader& r, const json::PathStep& step) {
  ConfigJson out;
  read_struct_record(r, step, "struct ConfigJson", kConfigJsonFields, {0, 1, 2, 3},
                     [&](size_t i, const json::PathStep& at) { read_config_json_field(out, i, r, at); });
  return out;
}

void write_json(json::Writer& w, const GetConfigResponse& r) {
  w.begin_object();
  w.key("config");
  value::write_internal_json(value::QuorvaValue(r.config), w);
  w.key("modules").begin_array();
  for (const model::config::ModuleJson& m : r.modules) write_module(w, m);
  w.end_array();
  write_optional_text(w, "udfServerVersion", r.udf_server_version);
  w.end_object();
}

void write_json(json::Writer& w, const ModuleHashJson& m) {
  w.begin_object();
  w.key("path").string(m.path);
  w.key("hash").string(m.hash);
  write_optional_text(w, "environment", m.environment);
  w.end_object();
}

void write_json(json::Writer& w, const GetConfigHashesResponse& r) {
  w.begin_object();
  w.key("config");
  value::write_internal_json(value::QuorvaValue(r.config), w);
  w.key("moduleHashes").begin_array();
  for (const ModuleHashJson& m : r.module_hashes) write_json(w, m);
  w.end_array();
  write_optional_text(w, "udfServerVersion", r.udf_server_version);
  write_optional_text(w, "nodeVersion", r.node_version);
  w.end_object();
}

}  // namespace quorva::local_backend::deploy_config
