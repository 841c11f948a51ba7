// Naming functions: a function's path text ("dir/module:name"), references made through `anyApi`
// (which carry the path), references to other components' functions made through `components`
// (which carry a reference text such as "_reference/childComponent/<name>/<path...>"), and
// function handle strings ("function://...").

export const functionName = Symbol.for("functionName");
export const componentReference = Symbol.for("componentReference");

// Where the server should find a function: exactly one of `name`, `reference`, `functionHandle`.
export function getFunctionAddress(fn) {
  if (typeof fn === "string") {
    return fn.startsWith("function://") ? { functionHandle: fn } : { name: fn };
  }
  if (fn !== null && (typeof fn === "object" || typeof fn === "function")) {
    const name = fn[functionName];
    if (typeof name === "string") return { name };
    const reference = fn[componentReference];
    if (typeof reference === "string") return { reference };
  }
  throw new Error(`${String(fn)} is not a function reference`);
}

export function getFunctionName(ref) {
  const address = getFunctionAddress(ref);
  if (address.name === undefined) throw new Error(`${String(ref)} is not a function name`);
  return address.name;
}

export function makeFunctionReference(name) {
  return { [functionName]: name };
}

// A reference to a function of another component from its reference text ("_reference/...").
export function makeComponentReference(reference) {
  if (typeof reference !== "string" || !reference.startsWith("_reference/")) {
    throw new Error(
      `A component reference text starts with "_reference/", got ${String(reference)}`,
    );
  }
  return { [componentReference]: reference };
}

function pathProxy(parts, leaf) {
  const target = {};
  return new Proxy(target, {
    get(_, prop) {
      if (typeof prop === "string") return pathProxy([...parts, prop], leaf);
      if (prop === leaf.symbol) return leaf.text(parts);
      return undefined;
    },
  });
}

const apiLeaf = {
  symbol: functionName,
  text(parts) {
    if (parts.length < 2) {
      throw new Error(
        `API path is expected to be of the form \`api.moduleName.functionName\`. Found: \`api.${parts.join(".")}\``,
      );
    }
    return `${parts.slice(0, -1).join("/")}:${parts[parts.length - 1]}`;
  },
};

// `anyApi.messages.send` names "messages:send"; `anyApi.dir.file.fn` names "dir/file:fn".
export const anyApi = pathProxy([], apiLeaf);

const componentLeaf = {
  symbol: componentReference,
  text(parts) {
    if (parts.length < 2) {
      throw new Error(
        `Component references take the form \`components.<name>.<path>\`. Found: \`components.${parts.join(".")}\``,
      );
    }
    const [child, ...rest] = parts;
    return `_reference/childComponent/${child}/${rest.join("/")}`;
  },
};

// `components.counter.lib.add` is the reference "_reference/childComponent/counter/lib/add".
export function componentsGeneric() {
  return pathProxy([], componentLeaf);
}
