#pragma once
// HTTP action routes and the package dependencies of Node actions.
//
// - `RoutableMethod`: DELETE, GET, OPTIONS, PATCH, POST, PUT (HEAD is routed as GET).
// - `HttpActionRoute`: a method and a path; a path ending in "*" is a prefix route. Routes made
//   here (parsed or read from a stored form) are `matched`; the HTTP layer makes unmatched ones
//   for requests that found no route. Equality compares flag, method and path. Text form
//   "{method} {path}".
// - `SerializedHttpActionRoute`: the stored and JSON form {"method": .., "path": ..}.
// - `NodeDependency`: a package name and the requested version; stored as {"package", "version"}.
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::common::functions {

enum class RoutableMethod : uint8_t { Delete, Get, Options, Patch, Post, Put };

// "DELETE", "GET", "OPTIONS", "PATCH", "POST", "PUT".
std::string_view to_string(RoutableMethod m);
// The six names exactly, and "HEAD" as GET; anything else throws "Expected routable HTTP method,
// got {}" with the text quoted.
RoutableMethod routable_method_from_str(std::string_view text);
// HEAD as GET; CONNECT, TRACE and other methods throw "Expected routable HTTP method, got {}"
// with the method's name.
RoutableMethod routable_method_from_verb(boost::beast::http::verb verb);

struct SerializedHttpActionRoute {
  std::string method;
  std::string path;

  static constexpr std::string_view kRecordName = "SerializedHttpActionRoute";
  static constexpr auto record_fields() {
    return std::tuple(value::field("method", &SerializedHttpActionRoute::method),
                      value::field("path", &SerializedHttpActionRoute::path));
  }

  // {"method":..,"path":..}.
  json::Value to_json() const;
  // Both keys required ("missing field `{}`"), a repeated one refused ("duplicate field `{}`"),
  // others ignored; an array [method, path] is accepted too. Errors name the member's path.
  static SerializedHttpActionRoute from_json(const json::Value& j, const json::PathStep& step = {});
  // A JSON array of routes, or null.
  static std::optional<std::vector<SerializedHttpActionRoute>> list_from_json(
      const json::Value& j, const json::PathStep& step = {});

  friend bool operator==(const SerializedHttpActionRoute&,
                         const SerializedHttpActionRoute&) = default;
};

class HttpActionRoute {
 public:
  HttpActionRoute(RoutableMethod method, std::string path, bool matched = true)
      : matched_(matched), method_(method), path_(std::move(path)) {}

  // The text after the last blank is the path (taken as it is), the text before it the method.
  // Throws "Invalid HTTP action route" without a blank, or the method parser's error.
  static HttpActionRoute from_str(std::string_view text);
  // The method parsed from text (so "HEAD" reads as GET), the path as it is; `matched` set.
  static HttpActionRoute try_from(const SerializedHttpActionRoute& s);
  // The route of an analysed module's stored record (its "path" and "method"): as `try_from`.
  static HttpActionRoute from_analyzed(std::string path, std::string_view method);

  bool matched() const { return matched_; }
  RoutableMethod method() const { return method_; }
  const std::string& path() const { return path_; }

  // Whether this is a prefix route whose prefix ("/" for a bare "*") is byte for byte the mount
  // path: such a mount would shadow the route.
  bool overlaps_with_mount(std::string_view mount_path) const;

  SerializedHttpActionRoute to_serialized() const;
  // "{method} {path}".
  std::string to_string() const;

  friend bool operator==(const HttpActionRoute&, const HttpActionRoute&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpActionRoute& r) {
    return os << r.to_string();
  }

 private:
  bool matched_;
  RoutableMethod method_;
  std::string path_;
};

struct SerializedNodeDependency {
  std::string package;
  std::string version;
  static constexpr std::string_view kRecordName = "SerializedNodeDependency";
  static constexpr auto record_fields() {
    return std::tuple(value::field("package", &SerializedNodeDependency::package),
                      value::field("version", &SerializedNodeDependency::version));
  }
};

struct NodeDependency {
  std::string package;
  std::string version;

  // An object of the String fields "package" and "version"; the value model's limits apply.
  value::QuorvaObject to_object() const;
  // Both fields required ("missing field `{}`"), other fields ignored, a non-string field fails
  // with the value reader's kind mismatch.
  static NodeDependency from_object(const value::QuorvaObject& o);
  // {"package":..,"version":..}.
  json::Value to_json() const;

  friend bool operator==(const NodeDependency&, const NodeDependency&) = default;
};

}  // namespace quorva::common::functions
