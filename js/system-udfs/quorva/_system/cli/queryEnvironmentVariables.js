// The deployment's environment variables for the command-line tool: all of them, or one.
import { v } from "quorva/values";
import { componentIdArg, environmentVariable } from "../../lib/reading.js";
import { environmentVariablesByName } from "../frontend/listEnvironmentVariables.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewEnvironmentVariables")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => environmentVariablesByName(db),
});

export const get = queryPrivateSystem("ViewEnvironmentVariables")({
  args: { name: v.string(), componentId: componentIdArg },
  handler: (_ctx, { name }) => {
    const value = environmentVariable(name);
    return value === null ? null : { name, value };
  },
});
