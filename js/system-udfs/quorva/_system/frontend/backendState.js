// Whether the deployment's user has paused it; readable without any operation.
import { componentIdArg, firstRow } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";
import { noPermissionRequired } from "../server.js";

export const backendState = queryPrivateSystem(noPermissionRequired)({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const row = await firstRow(db, "_backend_state");
    return { user: row?.user ?? "none" };
  },
});
