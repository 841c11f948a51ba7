#include "model/config/module_config.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "errors/error_metadata.h"

namespace quorva::model::config {

namespace {

using common::functions::ModuleEnvironment;

ModuleEnvironment environment_of(const std::optional<std::string>& environment,
                                 std::string_view path_as_sent) {
  if (environment.has_value()) return common::functions::module_environment_from_str(*environment);
  return deprecated_extract_environment_from_path(path_as_sent);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoder's own complaint, kept as the cause of "Invalid hex in sha256".
std::vector<uint8_t> decode_hex(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit(text[i]) < 0) {
      throw errors::Error(fmt::format("Invalid character '{}' at position {}",
                                      text[i], i));
    }
  }
  if (text.size() % 2 != 0) throw errors::Error("Odd number of digits");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  }
  return out;
}

}  // namespace

sync_types::ModulePath parse_module_path(std::string_view path) {
  try {
    return sync_types::ModulePath::from_str(
        sync_types::ModulePath::from_str(path).canonicalize().as_str());
  } catch (errors::Error& e) {
    const std::string cause = e.display();
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        errors::ErrorText::from_static("BadQuorvaModuleIdentifier"),
        errors::ErrorText(fmt::format("{} is not a valid path to a Quorva module. {}", path,
                                      cause))));
  }
}

ModuleConfig ModuleConfig::try_from(ModuleJson json) {
  sync_types::ModulePath path = parse_module_path(json.path);
  modules::ModuleSource source(std::move(json.source));
  const ModuleEnvironment environment = environment_of(json.environment, json.path);
  return ModuleConfig{std::move(path), std::move(source), std::move(json.source_map), environment};
}

ModuleJson ModuleJson::from(const ModuleConfig& module) {
  return ModuleJson{module.path.as_str(), std::string(module.source.as_str()), module.source_map,
                    std::string(common::functions::to_string(module.environment))};
}

ModuleHashConfig ModuleHashConfig::try_from(ModuleHashJson json) {
  std::vector<uint8_t> bytes;
  try {
    bytes = decode_hex(json.sha256);
  } catch (errors::Error& e) {
    throw std::move(e).context("Invalid hex in sha256");
  }
  if (bytes.size() != value::Sha256Digest::kLen) throw errors::Error("sha256 not 32 bytes");
  value::Sha256Digest sha256 = value::Sha256Digest::try_from(bytes);
  sync_types::ModulePath path = parse_module_path(json.path);
  const ModuleEnvironment environment = environment_of(json.environment, json.path);
  return ModuleHashConfig{path.assume_canonicalized(), environment, sha256};
}

ModuleDiff ModuleDiff::make(const std::set<sync_types::CanonicalizedModulePath>& added,
                            const std::set<sync_types::CanonicalizedModulePath>& removed) {
  auto texts = [](const std::set<sync_types::CanonicalizedModulePath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
      if (!p.is_system() && !p.is_deps()) out.push_back(p.as_str());
    }
    return out;
  };
  return ModuleDiff{texts(added), texts(removed)};
}

std::string ModuleDiff::to_json() const { return json::to_string(value::to_json(*this)); }

common::functions::ModuleEnvironment deprecated_extract_environment_from_path(
    std::string_view path) {
  std::optional<std::string_view> first;
  size_t start = 0;
  bool at_start = true;
  if (path.starts_with("/")) {
    throw errors::Error(fmt::format("Module paths must be relative ({} is absolute)", path));
  }
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component == "." && at_start) {
      throw errors::Error(fmt::format("Invalid path component CurDir in {}", path));
    }
    if (component == "..") {
      throw errors::Error(fmt::format("Invalid path component ParentDir in {}", path));
    }
    if (!component.empty() && component != ".") {
      if (!first.has_value()) first = component;
      at_start = false;
    }
    start = end + 1;
  }
  return first.has_value() && *first == "actions" ? common::functions::ModuleEnvironment::Node
                                                  : common::functions::ModuleEnvironment::Isolate;
}

}  // namespace quorva::model::config
