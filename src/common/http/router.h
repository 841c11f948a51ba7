#pragma once
// Routing for an HTTP service: a table of (method, pattern) routes with per-route body limits and
// layers, and a fallback for requests that match no route.
//
// Patterns are paths whose segments are literal text, ":name" (one segment, captured) or, as the
// last segment, "*name" (the rest of the path, captured, possibly empty). A literal segment
// outranks a parameter, which outranks a rest capture, so "/api/push" wins over "/api/:name".
//
// Dispatch of a request:
//   1. The matching route is found by path; HEAD is served by a GET route when there is no HEAD
//      route. A path that matches only under other methods answers 405 with an `Allow` header; no
//      match at all runs the fallback (404 with an empty body by default).
//   2. Before any layer runs, the router records the matched pattern, the path parameters and the
//      route's body limit on the request.
//   3. The route's handler runs inside the layers added with `layer`, outermost the last added.
//   4. An `errors::Error` thrown by the handler or a layer is answered in the error response form
//      (http_response_error.h) at the point where it is thrown, so outer layers see an ordinary
//      response.
//
// A router is built once, then shared read-only by all connections. The first dispatch indexes
// the routes by the paths that are a literal pattern: a request for such a path (nearly every
// request) looks only at the routes that match it; any other path is matched against every route.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"

namespace quorva::common::http {

// A handler gives the response to a request, or throws `errors::Error`. It may keep no reference
// to the request past its completion.
using Handler = std::function<runtime::Future<Response>(Request&)>;
// A middleware gets the request and the rest of the chain.
using Middleware = std::function<runtime::Future<Response>(Request&, const Handler& next)>;

// `handler` wrapped so that the middleware runs first.
Handler wrap(Middleware middleware, Handler handler);
// `handler` wrapped so that a thrown `errors::Error` becomes its error response.
Handler answer_errors(Handler handler);

struct RouteOptions {
  // The body limit attached to the requests of the route: none = the default (2 MiB),
  // `kNoBodyLimit` = switched off.
  std::optional<uint64_t> body_limit;
};

class Router {
 public:
  Router();

  // Adds a route. A second route with the same method and pattern is a programming error.
  Router& route(Verb method, std::string pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string pattern, Handler handler, RouteOptions options = {}) {
    return route(Verb::get, std::move(pattern), std::move(handler), options);
  }
  Router& post(std::string pattern, Handler handler, RouteOptions options = {}) {
    return route(Verb::post, std::move(pattern), std::move(handler), options);
  }
  Router& put(std::string pattern, Handler handler, RouteOptions options = {}) {
    return route(Verb::put, std::move(pattern), std::move(handler), options);
  }
  Router& del(std::string pattern, Handler handler, RouteOptions options = {}) {
    return route(Verb::delete_, std::move(pattern), std::move(handler), options);
  }
  Router& patch(std::string pattern, Handler handler, RouteOptions options = {}) {
    return route(Verb::patch, std::move(pattern), std::move(handler), options);
  }
  // Routes the pattern for each of the methods.
  Router& methods(std::vector<Verb> verbs, std::string pattern, Handler handler,
                  RouteOptions options = {});
  // The handler for requests that match no route (also under a method that another route of
  // the same path takes: those answer 405 first).
  Router& fallback(Handler handler);
  // Wraps every route added so far, and the fallback, in `middleware` (routes added later are
  // not wrapped). The body limit of the routes added so far is set when they have none.
  Router& layer(Middleware middleware);
  // The same for a middleware that answers its own failures: it never throws `errors::Error` (nor
  // does the rest of the chain: routes and layers answer theirs). It runs without a frame of its
  // own around it to catch one.
  Router& layer_answering(Middleware middleware);
  Router& body_limit(uint64_t limit);
  // Takes over every route of `other` (with their layers); `other`'s fallback replaces this
  // one's when it has one.
  Router& merge(Router other);
  // Takes over every route of `other` under `prefix` ("/api": "/query" is served as
  // "/api/query", "/" as "/api"); `other`'s fallback is dropped.
  Router& nest(std::string_view prefix, Router other);

  // Answers one request by the steps in the file comment. Never throws `errors::Error`.
  runtime::Future<Response> dispatch(Request& request) const;

  // The patterns routed, in the order added (tests and route tables).
  std::vector<std::string> patterns() const;

 private:
  struct Route;
  struct Index;
  struct IndexSlot;
  // The index of the current routes, built by the first dispatch after a change (null for a
  // router moved from).
  const Index* index() const;
  // Drops the index after a change of the routes.
  void routes_changed();
  // Wraps every handler held in `middleware` with `over` (`layer`, `layer_answering`).
  Router& layer_with(Middleware middleware, Handler (*over)(Middleware, Handler));

  std::vector<std::shared_ptr<Route>> routes_;
  Handler fallback_;
  bool custom_fallback_ = false;
  std::shared_ptr<IndexSlot> index_;
};

}  // namespace quorva::common::http
