// The deployment's cloud URL from its environment, for the command-line tool.
import { componentIdArg, environmentVariable } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export const cloudUrl = queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: () => environmentVariable("QUORVA_CLOUD_URL"),
});
