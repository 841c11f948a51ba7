// The recorded runs of the deployment's cron jobs.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => db.query("_cron_job_logs").collect(),
});
