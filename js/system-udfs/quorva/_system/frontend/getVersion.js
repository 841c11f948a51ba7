// The server version the deployment's functions were last pushed with.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";
import { noPermissionRequired } from "../server.js";

export default queryPrivateSystem(noPermissionRequired)({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const config = await db.query("_udf_config").order("desc").first();
    return config?.serverVersion ?? null;
  },
});
