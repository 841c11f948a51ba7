// Whether the deployment runs or is paused; readable without any operation.
import { componentIdArg, firstRow } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";
import { noPermissionRequired } from "../server.js";

export const deploymentState = queryPrivateSystem(noPermissionRequired)({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const row = await firstRow(db, "_backend_state");
    return { state: row?.user === "paused" ? "paused" : "running" };
  },
});
