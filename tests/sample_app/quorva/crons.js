import { anyApi, cronJobs } from "quorva/server";

const crons = cronJobs();
crons.interval("recount", { minutes: 10 }, anyApi.notes.count);
crons.daily("digest", { hourUTC: 6, minuteUTC: 30 }, "notes:count", { scope: "all" });
crons.cron("weekdays", "0 9 * * 1-5", anyApi.notes.count);

export default crons;
