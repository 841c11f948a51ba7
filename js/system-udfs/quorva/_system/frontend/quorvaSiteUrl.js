// The deployment's site URL (its HTTP actions) from its environment.
import { componentIdArg, environmentVariable } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: () => environmentVariable("QUORVA_SITE_URL"),
});
