#include "common/functions/http_action_route.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/components/text_forms.h"

namespace quorva::common::functions {

namespace {
constexpr std::string_view kMethods[] = {"DELETE", "GET", "OPTIONS", "PATCH", "POST", "PUT"};

[[noreturn]] void not_routable(std::string_view shown) {
  throw errors::Error(fmt::format("Expected routable HTTP method, got {}", shown));
}
}  // namespace

std::string_view to_string(RoutableMethod m) { return kMethods[static_cast<size_t>(m)]; }

RoutableMethod routable_method_from_str(std::string_view text) {
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    if (text == kMethods[i]) return static_cast<RoutableMethod>(i);
  }
  if (text == "HEAD") return RoutableMethod::Get;
  not_routable(common::components::quote_text(text));
}

RoutableMethod routable_method_from_verb(boost::beast::http::verb method) {
  using boost::beast::http::verb;
  switch (method) {
    case verb::delete_:
      return RoutableMethod::Delete;
    case verb::get:
    case verb::head:
      return RoutableMethod::Get;
    case verb::options:
      return RoutableMethod::Options;
    case verb::patch:
      return RoutableMethod::Patch;
    case verb::post:
      return RoutableMethod::Post;
    case verb::put:
      return RoutableMethod::Put;
    default:
      break;
  }
  std::string_view name = boost::beast::http::to_string(method);
  not_routable(name.empty() ? std::string_view("<unknown>") : name);
}

HttpActionRoute HttpActionRoute::from_str(std::string_view text) {
  size_t blank = text.rfind(' ');
  if (blank == std::string_view::npos) throw errors::Error("Invalid HTTP action route");
  RoutableMethod method = routable_method_from_str(text.substr(0, blank));
  return HttpActionRoute(method, std::string(text.substr(blank + 1)));
}

HttpActionRoute HttpActionRoute::try_from(const SerializedHttpActionRoute& s) {
  return HttpActionRoute(routable_method_from_str(s.method), s.path);
}

HttpActionRoute HttpActionRoute::from_analyzed(std::string path, std::string_view method) {
  return HttpActionRoute(routable_method_from_str(method), std::move(path));
}

bool HttpActionRoute::overlaps_with_mount(std::string_view mount_path) const {
  if (path_.empty() || path_.back() != '*') return false;
  std::string_view prefix = std::string_view(path_).substr(0, path_.size() - 1);
  if (prefix.empty()) prefix = "/";
  return prefix == mount_path;
}

SerializedHttpActionRoute HttpActionRoute::to_serialized() const {
  return SerializedHttpActionRoute{std::string(functions::to_string(method_)), path_};
}

std::string HttpActionRoute::to_string() const {
  return std::string(functions::to_string(method_)) + " " + path_;
}

json::Value SerializedHttpActionRoute::to_json() const {
  json::Object o;
  o.push_back("method", json::Value(method));
  o.push_back("path", json::Value(path));
  return json::Value(std::move(o));
}

namespace {

std::string string_member(const json::Value& v, const json::PathStep& step) {
  return json::at_step(step, [&] {
    if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), "a string"));
    return v.as_string();
  });
}

}  // namespace

SerializedHttpActionRoute SerializedHttpActionRoute::from_json(const json::Value& j,
                                                               const json::PathStep& step) {
  return json::at_step(step, [&] {
    SerializedHttpActionRoute out;
    const std::string expected = "struct " + std::string(kRecordName);
    if (j.is_array()) {
      const json::Array& a = j.as_array();
      if (a.size() < 2)
        json::fail_data(json::invalid_length(a.size(), expected + " with 2 elements"));
      if (a.size() > 2) json::fail_data(json::invalid_length(a.size(), "2 elements in sequence"));
      out.method = string_member(a[0], step.index(0));
      out.path = string_member(a[1], step.index(1));
      return out;
    }
    if (!j.is_object()) json::fail_data(json::invalid_type(json::describe(j), expected));
    bool seen[2] = {false, false};
    for (const json::Member& m : j.as_object()) {
      int field = m.key == "method" ? 0 : m.key == "path" ? 1 : -1;
      if (field < 0) continue;
      if (seen[field]) json::fail_data(json::duplicate_field(m.key));
      seen[field] = true;
      (field == 0 ? out.method : out.path) = string_member(m.value, step.name(m.key));
    }
    if (!seen[0]) json::fail_data(json::missing_field("method"));
    if (!seen[1]) json::fail_data(json::missing_field("path"));
    return out;
  });
}

std::optional<std::vector<SerializedHttpActionRoute>> SerializedHttpActionRoute::list_from_json(
    const json::Value& j, const json::PathStep& step) {
  if (j.is_null()) return std::nullopt;
  return json::at_step(step, [&] {
    if (!j.is_array()) json::fail_data(json::invalid_type(json::describe(j), "a sequence"));
    std::vector<SerializedHttpActionRoute> out;
    const json::Array& a = j.as_array();
    for (size_t i = 0; i < a.size(); ++i) out.push_back(from_json(a[i], step.index(i)));
    return out;
  });
}

value::QuorvaObject NodeDependency::to_object() const {
  return value::to_object(SerializedNodeDependency{package, version});
}

NodeDependency NodeDependency::from_object(const value::QuorvaObject& o) {
  auto s = value::from_value<SerializedNodeDependency>(value::QuorvaValue(o));
  return NodeDependency{std::move(s.package), std::move(s.version)};
}

json::Value NodeDependency::to_json() const {
  json::Object o;
  o.push_back("package", json::Value(package));
  o.push_back("version", json::Value(version));
  return json::Value(std::move(o));
}

}  // namespace quorva::common::functions
