#include "model/modules/http_routes.h"

namespace quorva::model::modules {

namespace {

bool is_prefix_route(const std::string& path) { return !path.empty() && path.back() == '*'; }

std::string_view prefix_of(const std::string& path) {
  if (path.size() == 1) return "/";
  return std::string_view(path).substr(0, path.size() - 1);
}

}  // namespace

uint64_t AnalyzedHttpRoute::heap_size() const {
  uint64_t total = value::heap_size_of(route.path());
  if (pos.has_value()) total += pos->path.as_str().size();
  return total;
}

AnalyzedHttpRoute AnalyzedHttpRoute::try_from(SerializedAnalyzedHttpRoute s) {
  common::functions::HttpActionRoute route =
      common::functions::HttpActionRoute::from_analyzed(std::move(s.route.path), s.route.method);
  std::optional<AnalyzedSourcePosition> pos;
  if (s.pos.has_value()) pos = AnalyzedSourcePosition::try_from(std::move(*s.pos));
  return AnalyzedHttpRoute{std::move(route), std::move(pos)};
}

SerializedAnalyzedHttpRoute AnalyzedHttpRoute::to_serialized() const {
  SerializedAnalyzedHttpRoute s;
  s.route.path = route.path();
  s.route.method = std::string(common::functions::to_string(route.method()));
  if (pos.has_value()) s.pos = pos->to_serialized();
  return s;
}

bool AnalyzedHttpRoutes::route_exact(std::string_view path,
                                     common::functions::RoutableMethod method) const {
  for (const AnalyzedHttpRoute& r : routes_) {
    if (is_prefix_route(r.route.path())) continue;
    if (r.route.method() == method && r.route.path() == path) return true;
  }
  return false;
}

std::optional<std::string> AnalyzedHttpRoutes::route_prefix(
    std::string_view path, common::functions::RoutableMethod method) const {
  std::optional<std::string> best;
  for (const AnalyzedHttpRoute& r : routes_) {
    if (r.route.method() != method || !is_prefix_route(r.route.path())) continue;
    std::string_view prefix = prefix_of(r.route.path());
    if (!path.starts_with(prefix)) continue;
    std::string_view remainder = path.substr(prefix.size());
    if (!best.has_value() || best->size() >= remainder.size()) {
      std::string candidate = "/";
      candidate.append(remainder);
      best = std::move(candidate);
    }
  }
  return best;
}

}  // namespace quorva::model::modules
