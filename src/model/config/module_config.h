#pragma once
// One module of a push, the module paths a push adds and removes, and the older rule that gives a
// module its environment from its path.
//
// Pushed JSON forms (read with the record rules: unknown members skipped, a member given twice
// "duplicate field `{}`", a missing required one "missing field `{}`", an optional one absent or
// null):
//   ModuleJson:     {"path", "source", "sourceMap"?, "environment"?}; written with all four
//                   members in this order, null for an absent one.
//   ModuleHashJson: {"path", "environment"?, "sha256"} (a module the client does not resend).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/functions/udf_type.h"
#include "model/modules/modules.h"
#include "sync_types/module_path.h"
#include "value/record.h"
#include "value/sha256.h"

namespace quorva::model::config {

struct ModuleJson;

struct ModuleConfig {
  sync_types::ModulePath path;
  modules::ModuleSource source;
  std::optional<std::string> source_map;
  common::functions::ModuleEnvironment environment = common::functions::ModuleEnvironment::Isolate;

  // The path made canonical by `parse_module_path`; the source taken over; the environment from
  // "environment" when given ("Invalid environment {}" for another text), else from the path as
  // sent (`deprecated_extract_environment_from_path`).
  static ModuleConfig try_from(ModuleJson json);

  friend bool operator==(const ModuleConfig& a, const ModuleConfig& b) {
    return a.path.as_str() == b.path.as_str() && a.source == b.source &&
           a.source_map == b.source_map && a.environment == b.environment;
  }
};

struct ModuleJson {
  std::string path;
  std::string source;
  std::optional<std::string> source_map;
  std::optional<std::string> environment;

  static constexpr std::string_view kRecordName = "ModuleJson";
  static constexpr auto record_fields() {
    return std::tuple(value::field("path", &ModuleJson::path),
                      value::field("source", &ModuleJson::source),
                      value::field("sourceMap", &ModuleJson::source_map),
                      value::field("environment", &ModuleJson::environment));
  }

  // The canonical path's text, copies of source and source map, the environment always given.
  static ModuleJson from(const ModuleConfig& module);
  json::Value to_json() const { return value::to_json(*this); }

  friend bool operator==(const ModuleJson&, const ModuleJson&) = default;
};

struct ModuleHashJson {
  std::string path;
  std::optional<std::string> environment;
  std::string sha256;

  static constexpr std::string_view kRecordName = "ModuleHashJson";
  static constexpr auto record_fields() {
    return std::tuple(value::field("path", &ModuleHashJson::path),
                      value::field("environment", &ModuleHashJson::environment),
                      value::field("sha256", &ModuleHashJson::sha256));
  }
  friend bool operator==(const ModuleHashJson&, const ModuleHashJson&) = default;
};

// A module a push does not resend: the server takes it from the deployed package once its hash
// and environment match there.
struct ModuleHashConfig {
  sync_types::CanonicalizedModulePath path;
  common::functions::ModuleEnvironment environment = common::functions::ModuleEnvironment::Isolate;
  value::Sha256Digest sha256;

  // In order: the digest ("Invalid hex in sha256" with the decoder's error as the cause, "sha256
  // not 32 bytes"), the path and the environment as for `ModuleConfig::try_from`.
  static ModuleHashConfig try_from(ModuleHashJson json);

  friend bool operator==(const ModuleHashConfig&, const ModuleHashConfig&) = default;
};

// `ModulePath::from_str` made canonical (".js" added when the path has no extension). A path that
// does not parse fails with BadRequest "BadQuorvaModuleIdentifier", "{} is not a valid path to a
// Quorva module. {}" (the path as sent, the parser's message), the parser's error its cause.
sync_types::ModulePath parse_module_path(std::string_view path);

// The module paths a push added and removed, as text in path order; system and dependency paths
// are left out.
struct ModuleDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;

  static ModuleDiff make(const std::set<sync_types::CanonicalizedModulePath>& added,
                         const std::set<sync_types::CanonicalizedModulePath>& removed);

  static constexpr std::string_view kRecordName = "ModuleDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("added", &ModuleDiff::added),
                      value::field("removed", &ModuleDiff::removed));
  }
  // {"added": [...], "removed": [...]}, compact.
  std::string to_json() const;

  friend bool operator==(const ModuleDiff&, const ModuleDiff&) = default;
};

// Node when the path's first component is exactly "actions", isolate otherwise (the empty path
// too). Components are split at "/" with empty and interior "." components dropped; a leading "/"
// fails with "Module paths must be relative ({} is absolute)", a leading "." or any ".." with
// "Invalid path component {} in {}" ("CurDir" / "ParentDir", then the path).
common::functions::ModuleEnvironment deprecated_extract_environment_from_path(
    std::string_view path);

}  // namespace quorva::model::config
