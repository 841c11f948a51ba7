// The deployment's function API for the command-line tool: every analysed function with its
// type, visibility and validators, and every HTTP route.
import { jsonToValue } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { PUBLIC, analyzedModules } from "../frontend/modules.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export const DEFAULT_ARGS_VALIDATOR = JSON.stringify({ type: "any" });
export const DEFAULT_RETURN_VALIDATOR = JSON.stringify({ type: "any" });

function validator(text, fallback) {
  return jsonToValue(JSON.parse(text ?? fallback));
}

export const apiSpec = queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const spec = [];
    for (const [path, row] of await analyzedModules(db)) {
      const result = row.analyzeResult;
      for (const fn of result.functions) {
        spec.push({
          identifier: `${path}:${fn.name}`,
          functionType: fn.udfType,
          visibility: fn.visibility ?? PUBLIC,
          args: validator(fn.args, DEFAULT_ARGS_VALIDATOR),
          returns: validator(fn.returns, DEFAULT_RETURN_VALIDATOR),
        });
      }
      for (const { route } of result.httpRoutes ?? []) {
        spec.push({ functionType: "HttpAction", method: route.method, path: route.path });
      }
    }
    return spec;
  },
});
