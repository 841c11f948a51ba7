// The deployment audit log from a time on, oldest first, within the log's retention.
import { v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";
import { clampForAuditLogRetention } from "./paginatedDeploymentEvents.js";

export default queryPrivateSystem("ViewAuditLog")({
  args: { fromTimestamp: v.number(), componentId: componentIdArg },
  handler: async ({ db }, { fromTimestamp }) => {
    const from = await clampForAuditLogRetention(db, fromTimestamp);
    return await db
      .query("_deployment_audit_log")
      .withIndex("by_creation_time", (q) => q.gte("_creationTime", from))
      .order("asc")
      .collect();
  },
});
