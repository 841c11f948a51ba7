// The HTTP router of "http.js": routes by exact path or by path prefix, one handler per method.
// The server asks the router's `lookup` which route a request takes, then hands the request to
// `runRequest`, which runs the route's handler and answers with the response record.

export const ROUTABLE_HTTP_METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"];

function checkHandler(handler) {
  if (typeof handler !== "function" || handler.isHttp !== true) {
    throw new Error("A route's handler must be an httpAction()");
  }
}

export class HttpRouter {
  constructor() {
    this.exactRoutes = new Map();
    this.prefixRoutes = new Map();
    this.isRouter = true;
    // Module analysis calls getRoutes with the global object as receiver.
    this.getRoutes = this.getRoutes.bind(this);
    // The server calls these two with the global object as receiver.
    this.lookup = this.lookup.bind(this);
    this.runRequest = this.runRequest.bind(this);
  }

  route(spec) {
    if (spec === null || typeof spec !== "object")
      throw new Error("route() takes a route specification");
    const { method, handler } = spec;
    if (!ROUTABLE_HTTP_METHODS.includes(method)) {
      throw new Error(
        `'${String(method)}' is not an allowed HTTP method (like GET, POST, PUT etc.)`,
      );
    }
    checkHandler(handler);
    if ("path" in spec) {
      if ("pathPrefix" in spec)
        throw new Error("A route takes either `path` or `pathPrefix`, not both");
      const { path } = spec;
      if (typeof path !== "string" || !path.startsWith("/"))
        throw new Error(`path '${String(path)}' does not start with a /`);
      if (path.startsWith("/.files/") || path === "/.files")
        throw new Error(`path '${path}' is reserved`);
      const methods = this.exactRoutes.get(path) ?? new Map();
      if (methods.has(method))
        throw new Error(`Path '${path}' for method ${method} already in use`);
      methods.set(method, handler);
      this.exactRoutes.set(path, methods);
    } else if ("pathPrefix" in spec) {
      const { pathPrefix } = spec;
      if (typeof pathPrefix !== "string" || !pathPrefix.startsWith("/")) {
        throw new Error(`pathPrefix '${String(pathPrefix)}' does not start with a /`);
      }
      if (!pathPrefix.endsWith("/")) throw new Error(`pathPrefix ${pathPrefix} must end with a /`);
      if (pathPrefix.startsWith("/.files/"))
        throw new Error(`pathPrefix '${pathPrefix}' is reserved`);
      const methods = this.prefixRoutes.get(method) ?? new Map();
      if (methods.has(pathPrefix))
        throw new Error(`Path prefix '${pathPrefix}' for method ${method} already in use`);
      methods.set(pathPrefix, handler);
      this.prefixRoutes.set(method, methods);
    } else {
      throw new Error("A route needs a `path` or a `pathPrefix`");
    }
  }

  // The route of a request: [handler, method, path pattern], or null when none matches. An exact
  // path wins over prefixes, and a longer prefix over a shorter one; HEAD takes the GET routes.
  lookup(path, method) {
    const routeMethod = method === "HEAD" ? "GET" : method;
    const exact = this.exactRoutes.get(path)?.get(routeMethod);
    if (exact !== undefined) return [exact, routeMethod, path];
    const prefixes = this.prefixRoutes.get(routeMethod);
    if (prefixes === undefined) return null;
    let best = null;
    for (const prefix of prefixes.keys()) {
      if (path.startsWith(prefix) && (best === null || prefix.length > best.length)) best = prefix;
    }
    return best === null ? null : [prefixes.get(best), routeMethod, `${best}*`];
  }

  // Runs the request (the JSON text of the server's request record) on the route of
  // `requestRoute`; resolves to the JSON text of the response record.
  async runRequest(requestText, requestRoute) {
    const request = Quorva.jsSyscall("requestFromQuorvaJson", {
      quorvaJson: JSON.parse(requestText),
    });
    const match = this.lookup(requestRoute, request.method);
    let response;
    if (match === null) {
      response = new Response(`No HttpAction routed for ${requestRoute}`, { status: 404 });
    } else {
      response = await match[0].invokeHttpAction(request);
    }
    return JSON.stringify(Quorva.jsSyscall("quorvaJsonFromResponse", { response }));
  }

  // [path, method, handler] for every route; prefix routes as their prefix followed by "*".
  getRoutes() {
    const routes = [];
    for (const path of [...this.exactRoutes.keys()].sort()) {
      for (const [method, handler] of this.exactRoutes.get(path))
        routes.push([path, method, handler]);
    }
    for (const method of [...this.prefixRoutes.keys()].sort()) {
      for (const prefix of [...this.prefixRoutes.get(method).keys()].sort()) {
        routes.push([`${prefix}*`, method, this.prefixRoutes.get(method).get(prefix)]);
      }
    }
    return routes;
  }
}

export const httpRouter = () => new HttpRouter();
