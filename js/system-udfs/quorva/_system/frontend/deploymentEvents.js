// The last push of code and configuration recorded in the deployment audit log.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

const PUSH_ACTIONS = ["push_config", "push_config_with_components"];

export const lastPushEvent = queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    let newest = null;
    for (const action of PUSH_ACTIONS) {
      const event = await db
        .query("_deployment_audit_log")
        .withIndex("by_action_and_creation_time", (q) => q.eq("action", action))
        .order("desc")
        .first();
      if (event !== null && (newest === null || event._creationTime > newest._creationTime)) {
        newest = event;
      }
    }
    return newest;
  },
});
