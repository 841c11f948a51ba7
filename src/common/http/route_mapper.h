#pragma once
// Turns a request's matched route into the `endpoint` label of the request-duration metric.
#include <memory>
#include <string>

namespace quorva::common::http {

class RouteMapper {
 public:
  virtual ~RouteMapper() = default;
  // Cheap and callable from any thread.
  virtual std::string map_route(std::string route) const = 0;
};
using RouteMapperPtr = std::shared_ptr<const RouteMapper>;

// The route unchanged.
class NoopRouteMapper final : public RouteMapper {
 public:
  std::string map_route(std::string route) const override { return route; }
};

// Every route beginning "/http/" becomes "/http/:user_http_action".
class HttpActionRouteMapper final : public RouteMapper {
 public:
  std::string map_route(std::string route) const override {
    if (route.starts_with("/http/")) return "/http/:user_http_action";
    return route;
  }
};

}  // namespace quorva::common::http
