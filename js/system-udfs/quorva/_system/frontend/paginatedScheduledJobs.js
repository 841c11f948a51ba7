// The scheduled functions still to run, soonest first, of all functions or of one path.
import { paginationOptsValidator } from "quorva/server";
import { v } from "quorva/values";
import { componentIdArg, withReadLimits } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewData")({
  args: {
    paginationOpts: paginationOptsValidator,
    udfPath: v.optional(v.string()),
    componentId: componentIdArg,
  },
  handler: async ({ db }, { paginationOpts, udfPath }) => {
    // Every number sorts after null, so the range keeps exactly the jobs with a next time.
    const jobs =
      udfPath === undefined
        ? db.query("_scheduled_jobs").withIndex("by_next_ts", (q) => q.gt("nextTs", null))
        : db
            .query("_scheduled_jobs")
            .withIndex("by_udf_path_and_next_event_ts", (q) =>
              q.eq("udfPath", udfPath).gt("nextTs", null),
            );
    return await jobs.order("asc").paginate(withReadLimits(paginationOpts));
  },
});
