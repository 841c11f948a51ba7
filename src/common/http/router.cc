#include "common/http/router.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/error/panic.h"
#include "base/url/url.h"
#include "common/http/http_response_error.h"

namespace quorva::common::http {

namespace {

enum class SegmentKind { Literal, Param, Rest };
struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  QUORVA_CHECK(pattern.starts_with('/'), "route pattern must start with /");
  std::vector<Segment> out;
  const auto parts = split_path(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.starts_with(':')) {
      out.push_back({SegmentKind::Param, std::string(p.substr(1))});
    } else if (p.starts_with('*')) {
      QUORVA_CHECK(i + 1 == parts.size(), "a rest capture must be the last segment of a route");
      out.push_back({SegmentKind::Rest, std::string(p.substr(1))});
    } else {
      out.push_back({SegmentKind::Literal, std::string(p)});
    }
  }
  return out;
}

// The rank of a match: literal segments first, then parameters; a rest capture ranks lowest.
// Ranks compare segment by segment (2 literal, 1 parameter, 0 rest), as a lexicographic order.
struct Match {
  bool ok = false;
  std::vector<int> rank;
  std::vector<std::pair<std::string, std::string>> params;
};

// Whether `pattern` matches the path split into `parts` (`rest` is the path without its leading
// slash). Only a match builds its rank and decodes its parameters; a miss allocates nothing.
Match match(const std::vector<Segment>& pattern, const std::vector<std::string_view>& parts,
            std::string_view rest) {
  Match m;
  const bool ends_in_rest = !pattern.empty() && pattern.back().kind == SegmentKind::Rest;
  const size_t fixed = ends_in_rest ? pattern.size() - 1 : pattern.size();
  if (ends_in_rest ? parts.size() < fixed : parts.size() != fixed) return m;
  for (size_t i = 0; i < fixed; ++i) {
    const Segment& seg = pattern[i];
    if (seg.kind == SegmentKind::Literal ? parts[i] != seg.text : parts[i].empty()) return m;
  }
  m.rank.reserve(pattern.size());
  size_t offset = 0;  // into `rest`, at the start of parts[i]
  for (size_t i = 0; i < fixed; ++i) {
    const Segment& seg = pattern[i];
    if (seg.kind == SegmentKind::Literal) {
      m.rank.push_back(2);
    } else {
      m.params.emplace_back(seg.text, url::percent_decode(parts[i]));
      m.rank.push_back(1);
    }
    offset += parts[i].size() + 1;
  }
  if (ends_in_rest) {
    m.params.emplace_back(pattern.back().text,
                          url::percent_decode(offset <= rest.size() ? rest.substr(offset) : ""));
    m.rank.push_back(0);
  }
  m.ok = true;
  return m;
}

runtime::Future<Response> not_found(Request&) { co_return Response(Status::not_found); }

// The methods that routes of the request's path take, written into `Allow`.
runtime::Future<Response> method_not_allowed(Request&) {
  co_return Response(Status::method_not_allowed);
}

}  // namespace

struct Router::Route {
  Verb method;
  std::string pattern;
  std::vector<Segment> segments;
  Handler handler;
  // The 405 answer for the route's path under another method, inside the same layers.
  Handler not_allowed;
  std::optional<uint64_t> body_limit;
};

// For each path that is a literal pattern, every route that matches it, in the order added, with
// its match (the same for every request of that path).
struct Router::Index {
  // A route that matches a path, and how.
  struct Candidate {
    const Route* route;
    Match match;
  };
  std::map<std::string, std::vector<Candidate>, std::less<>> by_path;
};

// The index, built once by the first dispatch that needs it; any change of the routes replaces
// the slot.
struct Router::IndexSlot {
  std::mutex mu;
  std::atomic<const Index*> index{nullptr};
  std::unique_ptr<const Index> owned;
};

namespace {

// `middleware` in front of `handler`, a failure of the middleware answered in place. The handler
// must answer its own failures already (a route's handlers and layers always do): it is not
// wrapped again, so a layer costs one frame of its own on top of the middleware's.
Handler layer_over(Middleware middleware, Handler handler) {
  return [middleware = std::move(middleware),
          handler = std::move(handler)](Request& req) -> runtime::Future<Response> {
    try {
      co_return co_await middleware(req, handler);
    } catch (errors::Error& e) {
      co_return error_response(std::move(e));
    }
  };
}

// `middleware` in front of `handler`, for a middleware that answers its own failures: no frame of
// its own, the middleware's future is the handler's.
Handler layer_in_place(Middleware middleware, Handler handler) {
  return [middleware = std::move(middleware), handler = std::move(handler)](Request& req) {
    return middleware(req, handler);
  };
}

}  // namespace

Handler wrap(Middleware middleware, Handler handler) {
  return layer_over(std::move(middleware), answer_errors(std::move(handler)));
}

Handler answer_errors(Handler handler) {
  return [handler = std::move(handler)](Request& req) -> runtime::Future<Response> {
    try {
      co_return co_await handler(req);
    } catch (errors::Error& e) {
      co_return error_response(std::move(e));
    }
  };
}

Router::Router() : fallback_(&not_found), index_(std::make_shared<IndexSlot>()) {}

void Router::routes_changed() { index_ = std::make_shared<IndexSlot>(); }

const Router::Index* Router::index() const {
  // A router moved from has no slot: it is matched against its routes (none) in full.
  if (!index_) return nullptr;
  if (const Index* built = index_->index.load(std::memory_order_acquire)) return built;
  std::lock_guard lock(index_->mu);
  if (const Index* built = index_->index.load(std::memory_order_relaxed)) return built;
  auto index = std::make_unique<Index>();
  for (const auto& literal : routes_) {
    const bool all_literal =
        std::all_of(literal->segments.begin(), literal->segments.end(),
                    [](const Segment& seg) { return seg.kind == SegmentKind::Literal; });
    if (!all_literal || index->by_path.contains(literal->pattern)) continue;
    const std::string_view path = literal->pattern;
    const std::vector<std::string_view> parts = split_path(path);
    std::vector<Index::Candidate>& matching = index->by_path[literal->pattern];
    for (const auto& r : routes_) {
      Match m = match(r->segments, parts, path.substr(1));
      if (m.ok) matching.push_back({r.get(), std::move(m)});
    }
  }
  index_->owned = std::move(index);
  index_->index.store(index_->owned.get(), std::memory_order_release);
  return index_->owned.get();
}

Router& Router::route(Verb method, std::string pattern, Handler handler, RouteOptions options) {
  for (const auto& r : routes_) {
    QUORVA_CHECK(!(r->method == method && r->pattern == pattern),
                 fmt::format("route {} {} added twice", beast_http::to_string(method), pattern));
  }
  auto r = std::make_shared<Route>();
  r->method = method;
  r->segments = parse_pattern(pattern);
  r->pattern = std::move(pattern);
  r->handler = answer_errors(std::move(handler));
  r->not_allowed = &method_not_allowed;
  r->body_limit = options.body_limit;
  routes_.push_back(std::move(r));
  routes_changed();
  return *this;
}

Router& Router::methods(std::vector<Verb> verbs, std::string pattern, Handler handler,
                        RouteOptions options) {
  for (Verb v : verbs) route(v, pattern, handler, options);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = answer_errors(std::move(handler));
  custom_fallback_ = true;
  return *this;
}

Router& Router::layer(Middleware middleware) { return layer_with(std::move(middleware), &layer_over); }

Router& Router::layer_answering(Middleware middleware) {
  return layer_with(std::move(middleware), &layer_in_place);
}

Router& Router::layer_with(Middleware middleware, Handler (*over)(Middleware, Handler)) {
  // Every handler held here answers its failures already (`route`, `fallback`, the 404 and 405
  // answers, and the layers added before).
  for (auto& r : routes_) {
    r->handler = over(middleware, std::move(r->handler));
    r->not_allowed = over(middleware, std::move(r->not_allowed));
  }
  fallback_ = over(middleware, std::move(fallback_));
  return *this;
}

Router& Router::body_limit(uint64_t limit) {
  for (auto& r : routes_) {
    if (!r->body_limit) r->body_limit = limit;
  }
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    for (const auto& mine : routes_) {
      QUORVA_CHECK(
          !(mine->method == r->method && mine->pattern == r->pattern),
          fmt::format("route {} {} added twice", beast_http::to_string(r->method), r->pattern));
    }
    routes_.push_back(std::move(r));
  }
  if (other.custom_fallback_) {
    fallback_ = std::move(other.fallback_);
    custom_fallback_ = true;
  }
  routes_changed();
  return *this;
}

Router& Router::nest(std::string_view prefix, Router other) {
  QUORVA_CHECK(prefix.starts_with('/') && !prefix.ends_with('/'),
               "a nesting prefix starts with / and does not end with one");
  for (auto& r : other.routes_) {
    r->pattern = std::string(prefix) + (r->pattern == "/" ? "" : r->pattern);
    r->segments = parse_pattern(r->pattern);
  }
  other.custom_fallback_ = false;
  other.routes_changed();
  return merge(std::move(other));
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

runtime::Future<Response> Router::dispatch(Request& request) const {
  using Candidate = Index::Candidate;
  const std::string_view path = request.path();
  // The routes that match the path: from the index when it is a literal pattern (nothing is
  // matched or allocated for it then), else every route matched in turn.
  const Index* idx = index();
  const std::vector<Candidate>* candidates = nullptr;
  std::vector<Candidate> matched;
  if (idx != nullptr) {
    if (auto it = idx->by_path.find(path); it != idx->by_path.end()) candidates = &it->second;
  }
  if (candidates == nullptr) {
    const std::vector<std::string_view> parts = split_path(path);
    const std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
    for (const auto& r : routes_) {
      Match m = match(r->segments, parts, rest);
      if (m.ok) matched.push_back({r.get(), std::move(m)});
    }
    candidates = &matched;
  }
  const Candidate* best = nullptr;
  const Candidate* best_get = nullptr;  // for HEAD without a HEAD route
  const Candidate* first_on_path = nullptr;
  for (const Candidate& c : *candidates) {
    const Match& m = c.match;
    if (!first_on_path || m.rank > first_on_path->match.rank) first_on_path = &c;
    if (c.route->method == request.method && (!best || m.rank > best->match.rank)) {
      best = &c;
    } else if (request.method == Verb::head && c.route->method == Verb::get &&
               (!best_get || m.rank > best_get->match.rank)) {
      best_get = &c;
    }
  }
  if (!best) best = best_get;
  if (!best && first_on_path) {
    request.matched_route = first_on_path->route->pattern;
    request.path_params = first_on_path->match.params;
    Response res = co_await first_on_path->route->not_allowed(request);
    std::vector<Verb> allowed;
    for (const Candidate& c : *candidates) {
      if (std::find(allowed.begin(), allowed.end(), c.route->method) == allowed.end()) {
        allowed.push_back(c.route->method);
      }
    }
    std::string allow;
    for (Verb v : allowed) {
      if (!allow.empty()) allow += ",";
      allow += beast_http::to_string(v);
      if (v == Verb::get &&
          std::find(allowed.begin(), allowed.end(), Verb::head) == allowed.end()) {
        allow += ",HEAD";
      }
    }
    if (res.status == Status::method_not_allowed) res.headers.set(Field::allow, allow);
    co_return res;
  }
  if (!best) {
    request.matched_route.reset();
    request.path_params.clear();
    co_return co_await fallback_(request);
  }
  request.matched_route = best->route->pattern;
  request.path_params = best->match.params;
  request.body_limit = best->route->body_limit;
  co_return co_await best->route->handler(request);
}

}  // namespace quorva::common::http
