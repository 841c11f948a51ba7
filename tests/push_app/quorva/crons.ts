import { anyApi, cronJobs } from "quorva/server";

const crons = cronJobs();
crons.interval("tick", { hours: 1 }, anyApi.messages.tick);

export default crons;
