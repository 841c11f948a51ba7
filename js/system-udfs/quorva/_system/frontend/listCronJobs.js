// The deployment's cron jobs, each with its last run and its next one.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const jobs = await db.query("_cron_jobs").collect();
    return Promise.all(
      jobs.map(async (job) => {
        const lastRun = await db
          .query("_cron_job_logs")
          .withIndex("by_name_and_ts", (q) => q.eq("name", job.name))
          .order("desc")
          .first();
        const nextRun = await db
          .query("_cron_next_run")
          .withIndex("by_cron_job_id", (q) => q.eq("cronJobId", job._id))
          .first();
        if (nextRun === null) throw new Error("No next run found for cron job");
        return { ...job, lastRun, nextRun };
      }),
    );
  },
});
