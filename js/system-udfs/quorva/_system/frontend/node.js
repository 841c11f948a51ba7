// The Node.js runtime the deployment's Node actions run on, when it has any.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

const MODULES_READ = 1000;

export const version = queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const modules = await db.query("_modules").take(MODULES_READ);
    const hasNode = modules.some((m) => m.environment === "node");
    // Past the first rows a Node module may still come, so the runtime is looked up anyway.
    if (!hasNode && modules.length < MODULES_READ) return null;
    for await (const lambda of db.query("_aws_lambda_versions").order("desc")) {
      if (lambda.typeConfig?.type === "static") return lambda.lambdaConfig?.runtime ?? null;
    }
    return null;
  },
});
