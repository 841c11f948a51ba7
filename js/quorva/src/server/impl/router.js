// The HTTP router of "http.js": routes by exact path or by path prefix, one handler per method.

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
