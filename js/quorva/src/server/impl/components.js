// App and component definitions ("quorva.config.js"): which components an app or component uses,
// with their arguments and HTTP mounts. `export()` gives the definition record the server reads
// (the server adds its `path`):
//   {"definitionType": {"type": "app"} | {"type": "childComponent", "name", "args": [[name,
//      {"type": "value", "value": <validator JSON text>}]]},
//    "childComponents": [{"name", "path", "args": [[name, {"type": "value", "value": <value
//      JSON text>}]], "env": [[name, {"type": "value", "value": <text>} | {"type": "envVar",
//      "name": <parent's variable>}]]}],
//    "httpMounts": {"/prefix/": "_reference/childComponent/<name>"}, "exports": {"type":
//      "branch", "branch": []},
//    "envVars": [[name, {"type": "value", "value": <validator JSON text>, "optional"?: true}]]
//      (only when the definition declares environment variables)}
// A used component is the default export of its definition module, which carries the definition's
// path (`componentDefinitionPath`) and its default instance name (`defaultName`).

import { isValidator, validatorJsonText } from "./values/validator.js";
import { valueToJson } from "./values/value.js";

const IDENTIFIER = /^[A-Za-z_][A-Za-z0-9_]*$/;

function checkIdentifier(name, what) {
  if (typeof name !== "string" || !IDENTIFIER.test(name)) {
    throw new Error(
      `${what} must be an identifier (letters, digits and underscores), got ${String(name)}`,
    );
  }
  return name;
}

// `envVars`: {NAME: v.string()} (or a string literal, a union of those; v.optional() for a
// variable that may stay unset). The server refuses other validators.
function envVarDeclarations(envVars) {
  if (envVars === undefined) return null;
  const pairs = Object.entries(envVars).map(([name, validator]) => {
    checkIdentifier(name, "An environment variable's name");
    if (!isValidator(validator))
      throw new Error(`Environment variable ${name} needs a validator made with \`v\``);
    const record = { type: "value", value: validatorJsonText(validator) };
    if (validator.isOptional === "optional") record.optional = true;
    return [name, record];
  });
  pairs.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return pairs.length > 0 ? pairs : null;
}

// `env` of `use()`: {NAME: "text"} binds a fixed value, {NAME: {envVar: "PARENT_NAME"}} the
// using definition's own variable (for the app, the deployment's variable of that name).
function envBindings(env, componentName) {
  return Object.entries(env ?? {}).map(([name, binding]) => {
    checkIdentifier(name, "An environment variable's name");
    if (typeof binding === "string") return [name, { type: "value", value: binding }];
    if (typeof binding?.envVar === "string") return [name, { type: "envVar", name: binding.envVar }];
    throw new Error(
      `Environment variable ${name} of ${componentName} takes a string or {envVar: "NAME"}`,
    );
  });
}

class Definition {
  constructor(definitionType, envVars = null) {
    this.definitionType = definitionType;
    this.envVars = envVars;
    this.childComponents = [];
    this.httpMounts = {};
    this.names = new Set();
  }

  use(component, options = {}) {
    const path = component?.componentDefinitionPath;
    if (typeof path !== "string") {
      throw new Error("use() takes the default export of a component's quorva.config.js");
    }
    const name = checkIdentifier(options.name ?? component.defaultName, "A component's name");
    if (this.names.has(name))
      throw new Error(`Component ${name} is used twice; give one of them another name`);
    this.names.add(name);
    // Without arguments the list is empty: the server would otherwise look for an initializer.
    let args = [];
    if (options.args !== undefined) {
      args = Object.entries(options.args).map(([arg, value]) => [
        checkIdentifier(arg, "A component argument's name"),
        { type: "value", value: JSON.stringify(valueToJson(value, `argument ${arg} of ${name}`)) },
      ]);
    }
    this.childComponents.push({ name, path, args, env: envBindings(options.env, name) });
    if (options.httpPrefix !== undefined) {
      const prefix = options.httpPrefix;
      if (typeof prefix !== "string" || !prefix.startsWith("/") || !prefix.endsWith("/")) {
        throw new Error(`httpPrefix must start and end with a /, got ${String(prefix)}`);
      }
      if (prefix in this.httpMounts) throw new Error(`httpPrefix ${prefix} is already mounted`);
      this.httpMounts[prefix] = `_reference/childComponent/${name}`;
    }
    return { componentName: name };
  }

  export() {
    const record = {
      definitionType: this.definitionType,
      childComponents: this.childComponents,
      httpMounts: this.httpMounts,
      exports: { type: "branch", branch: [] },
    };
    if (this.envVars !== null) record.envVars = this.envVars;
    return record;
  }
}

export function defineApp(options = {}) {
  return new Definition({ type: "app" }, envVarDeclarations(options.envVars));
}

export function defineComponent(name, options = {}) {
  checkIdentifier(name, "A component's name");
  const args = Object.entries(options.args ?? {}).map(([arg, validator]) => {
    checkIdentifier(arg, "A component argument's name");
    if (!isValidator(validator))
      throw new Error(`Component argument ${arg} needs a validator made with \`v\``);
    return [arg, { type: "value", value: validatorJsonText(validator) }];
  });
  const definition = new Definition(
    { type: "childComponent", name, args },
    envVarDeclarations(options.envVars),
  );
  // The definition module of a component names itself when the app uses it.
  definition.defaultName = name;
  return definition;
}
