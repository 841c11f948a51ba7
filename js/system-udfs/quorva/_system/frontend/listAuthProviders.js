// The deployment's configured authentication providers.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => db.query("_auth").order("asc").collect(),
});
