// App and component definitions ("quorva.config.js"): which components an app or component uses,
// with their arguments and HTTP mounts. `export()` gives the definition record the server reads
// (the server adds its `path`):
//   {"definitionType": {"type": "app"} | {"type": "childComponent", "name", "args": [[name,
//      {"type": "value", "value": <validator JSON text>}]]},
//    "childComponents": [{"name", "path", "args": [[name, {"type": "value", "value": <value
//      JSON text>}]] | null, "env": []}],
//    "httpMounts": {"/prefix/": "_reference/childComponent/<name>"}, "exports": {"type":
//      "branch", "branch": []}}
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

class Definition {
  constructor(definitionType) {
    this.definitionType = definitionType;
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
    let args = null;
    if (options.args !== undefined) {
      args = Object.entries(options.args).map(([arg, value]) => [
        checkIdentifier(arg, "A component argument's name"),
        { type: "value", value: JSON.stringify(valueToJson(value, `argument ${arg} of ${name}`)) },
      ]);
    }
    this.childComponents.push({ name, path, args, env: [] });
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
    return {
      definitionType: this.definitionType,
      childComponents: this.childComponents,
      httpMounts: this.httpMounts,
      exports: { type: "branch", branch: [] },
    };
  }
}

export function defineApp() {
  return new Definition({ type: "app" });
}

export function defineComponent(name, options = {}) {
  checkIdentifier(name, "A component's name");
  const args = Object.entries(options.args ?? {}).map(([arg, validator]) => {
    checkIdentifier(arg, "A component argument's name");
    if (!isValidator(validator))
      throw new Error(`Component argument ${arg} needs a validator made with \`v\``);
    return [arg, { type: "value", value: validatorJsonText(validator) }];
  });
  const definition = new Definition({ type: "childComponent", name, args });
  // The definition module of a component names itself when the app uses it.
  definition.defaultName = name;
  return definition;
}
