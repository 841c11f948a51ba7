// The deployment's cloud URL from its environment.
import { componentIdArg, environmentVariable } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: () => environmentVariable("QUORVA_CLOUD_URL"),
});
