// The deployment's environment variables, by name.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export function environmentVariablesByName(db) {
  return db.query("_environment_variables").withIndex("by_name").collect();
}

export default queryPrivateSystem("ViewEnvironmentVariables")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => environmentVariablesByName(db),
});
