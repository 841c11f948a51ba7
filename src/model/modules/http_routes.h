#pragma once
// The HTTP routes that analysis found in a component's HTTP router module ("http.js"), and the
// two lookups on which routing an HTTP action request rests.
//
// A route whose path is non-empty and ends in "*" is a prefix route; its prefix is the path
// without that last byte ("/" for the path "*"). Every other route (the empty path included) is
// an exact route. Lookups compare bytes exactly: no decoding, case matters, "?" and "#" are
// ordinary bytes; the method must be equal.
//
// Stored form: {"route": {"path", "method"}, "pos": a stored source position or null}. The inner
// record here lists "path" before "method" (both missing: the error names "path"); the method
// text is parsed only when a route is converted ("HEAD" reads as GET).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/functions/http_action_route.h"
#include "model/modules/source_position.h"
#include "value/heap_size.h"
#include "value/record.h"

namespace quorva::model::modules {

struct SerializedHttpActionRoute {
  std::string path;
  std::string method;
  static constexpr std::string_view kRecordName = "SerializedHttpActionRoute";
  static constexpr auto record_fields() {
    return std::tuple(value::field("path", &SerializedHttpActionRoute::path),
                      value::field("method", &SerializedHttpActionRoute::method));
  }
};

struct SerializedAnalyzedHttpRoute {
  SerializedHttpActionRoute route;
  std::optional<SerializedAnalyzedSourcePosition> pos;
  static constexpr std::string_view kRecordName = "SerializedAnalyzedHttpRoute";
  static constexpr auto record_fields() {
    return std::tuple(value::field("route", &SerializedAnalyzedHttpRoute::route),
                      value::field("pos", &SerializedAnalyzedHttpRoute::pos));
  }
};

struct AnalyzedHttpRoute {
  common::functions::HttpActionRoute route;
  std::optional<AnalyzedSourcePosition> pos;

  // The heap bytes of the path text plus, with a position, its module path's length.
  uint64_t heap_size() const;

  // The method parsed ("Expected routable HTTP method, got {}"), the path copied unchecked; then
  // the position's path parsed.
  static AnalyzedHttpRoute try_from(SerializedAnalyzedHttpRoute s);
  // Never fails.
  SerializedAnalyzedHttpRoute to_serialized() const;

  friend bool operator==(const AnalyzedHttpRoute&, const AnalyzedHttpRoute&) = default;
};

class AnalyzedHttpRoutes {
 public:
  AnalyzedHttpRoutes() = default;
  // Keeps the list as it is (order and repeats), counting the routes' heap sizes once.
  explicit AnalyzedHttpRoutes(std::vector<AnalyzedHttpRoute> routes) : routes_(std::move(routes)) {}

  const std::vector<AnalyzedHttpRoute>& routes() const { return routes_.get(); }
  size_t size() const { return routes_.size(); }
  uint64_t heap_size() const { return routes_.heap_size(); }
  uint64_t elements_heap_size() const { return routes_.elements_heap_size(); }

  // Whether an exact route has exactly this path and method. Allocates nothing.
  bool route_exact(std::string_view path, common::functions::RoutableMethod method) const;
  // The best prefix route of this method for the path, as "/" followed by what follows its
  // prefix. Of several matches a later one replaces the best so far when the best result's
  // length (with its "/") is at least the later remainder's (without one): the longest prefix
  // wins, and a later match wins a tie.
  std::optional<std::string> route_prefix(std::string_view path,
                                          common::functions::RoutableMethod method) const;

  // The routes pairwise, in order (the counter is not compared).
  friend bool operator==(const AnalyzedHttpRoutes& a, const AnalyzedHttpRoutes& b) {
    return a.routes_ == b.routes_;
  }

 private:
  value::WithHeapSize<std::vector<AnalyzedHttpRoute>> routes_;
};

}  // namespace quorva::model::modules
