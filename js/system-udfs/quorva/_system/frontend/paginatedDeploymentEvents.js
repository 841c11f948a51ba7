// The deployment audit log, newest first, a page at a time, within the log's retention.
import { paginationOptsValidator } from "quorva/server";
import { v } from "quorva/values";
import { componentIdArg, withReadLimits } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

const DAY_MS = 86_400_000;

// `timeMs` raised to the oldest time the audit log keeps: its retention in days (from the
// deployment's info, 0 when unset; -1 keeps everything), plus one day of slack.
export async function clampForAuditLogRetention(db, timeMs) {
  const info = await db.query("_backend_info").first();
  const days = Number(info?.auditLogRetentionDays ?? 0);
  if (days === -1) return timeMs;
  const earliest = Date.now() - (days + 1) * DAY_MS;
  return Math.max(timeMs, earliest);
}

// Keeps the rows whose `field` is one of `values` (every row when `values` is not given).
function oneOf(query, field, values) {
  if (values === undefined) return query;
  return query.filter((q) => q.or(...values.map((value) => q.eq(q.field(field), value))));
}

export default queryPrivateSystem("ViewAuditLog")({
  args: {
    paginationOpts: paginationOptsValidator,
    filters: v.object({
      minDate: v.number(),
      maxDate: v.optional(v.number()),
      authorMemberIds: v.optional(v.array(v.int64())),
      actions: v.optional(v.array(v.string())),
    }),
    componentId: componentIdArg,
  },
  handler: async ({ db }, { paginationOpts, filters }) => {
    const minDate = await clampForAuditLogRetention(db, filters.minDate);
    const { maxDate } = filters;
    let events = db
      .query("_deployment_audit_log")
      .withIndex("by_creation_time", (q) => {
        const from = q.gte("_creationTime", minDate);
        return maxDate === undefined ? from : from.lte("_creationTime", maxDate);
      })
      .order("desc");
    events = oneOf(events, "member_id", filters.authorMemberIds);
    events = oneOf(events, "action", filters.actions);
    return await events.paginate(withReadLimits(paginationOpts));
  },
});
