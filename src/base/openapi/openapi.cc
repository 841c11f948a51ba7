#include "base/openapi/openapi.h"

#include <utility>

namespace quorva::openapi {

namespace {

// The text of member `key` of an object value, empty when absent or not a string.
std::string_view member_text(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return {};
  return m->as_string();
}

bool holds(const std::vector<json::Value>& list, std::string_view key, std::string_view text) {
  for (const auto& v : list) {
    if (member_text(v, key) == text) return true;
  }
  return false;
}

}  // namespace

Document& Document::info(std::string title, std::string version, std::string description,
                         std::string license_name) {
  json::Object info;
  info.push_back("title", std::move(title));
  if (!description.empty()) info.push_back("description", std::move(description));
  if (!license_name.empty()) {
    info.push_back("license", json::Object{{"name", std::move(license_name)}});
  }
  info.push_back("version", std::move(version));
  info_ = std::move(info);
  return *this;
}

Document& Document::server(std::string url, std::string description, json::Object variables) {
  json::Object s;
  s.push_back("url", std::move(url));
  if (!description.empty()) s.push_back("description", std::move(description));
  if (!variables.empty()) s.push_back("variables", std::move(variables));
  servers_.emplace_back(std::move(s));
  return *this;
}

Document& Document::operation(std::string path, std::string method, json::Value operation) {
  json::Value* item = paths_.find(path);
  if (!item) item = &paths_.push_back(std::move(path), json::Object{});
  item->as_object().set(std::move(method), std::move(operation));
  return *this;
}

Document& Document::component(std::string section, std::string name, json::Value value) {
  json::Value* s = components_.find(section);
  if (!s) s = &components_.push_back(std::move(section), json::Object{});
  s->as_object().set(std::move(name), std::move(value));
  return *this;
}

Document& Document::tag(std::string name, std::string description) {
  if (holds(tags_, "name", name)) return *this;
  json::Object t;
  t.push_back("name", std::move(name));
  if (!description.empty()) t.push_back("description", std::move(description));
  tags_.emplace_back(std::move(t));
  return *this;
}

Document& Document::merge(const Document& other) {
  for (const auto& s : other.servers_) {
    if (!holds(servers_, "url", member_text(s, "url"))) servers_.push_back(s);
  }
  for (const auto& t : other.tags_) {
    if (!holds(tags_, "name", member_text(t, "name"))) tags_.push_back(t);
  }
  for (const auto& [path, item] : other.paths_) {
    for (const auto& [method, op] : item.as_object()) operation(path, method, op);
  }
  for (const auto& [section, entries] : other.components_) {
    for (const auto& [name, value] : entries.as_object()) component(section, name, value);
  }
  return *this;
}

json::Value Document::to_json() const {
  json::Object doc;
  doc.push_back("openapi", "3.1.0");
  doc.push_back("info", info_);
  if (!servers_.empty()) doc.push_back("servers", json::Array(servers_));
  doc.push_back("paths", paths_);
  if (!components_.empty()) doc.push_back("components", components_);
  if (!tags_.empty()) doc.push_back("tags", json::Array(tags_));
  return doc;
}

std::string Document::to_pretty_json() const { return json::to_pretty_string(to_json()); }

json::Value schema_ref(std::string_view name, std::string description) {
  json::Object ref;
  ref.push_back("$ref", "#/components/schemas/" + std::string(name));
  if (!description.empty()) ref.push_back("description", std::move(description));
  return ref;
}

}  // namespace quorva::openapi
