// The arguments of a scheduled function.
import { v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export const getArgs = queryPrivateSystem("ViewData")({
  args: { argsId: v.id("_scheduled_job_args"), componentId: componentIdArg },
  handler: ({ db }, { argsId }) => db.get(argsId),
});
