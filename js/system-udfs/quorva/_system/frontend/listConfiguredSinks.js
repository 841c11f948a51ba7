// The deployment's configured log streams.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewIntegrations")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => db.query("_log_sinks").collect(),
});
