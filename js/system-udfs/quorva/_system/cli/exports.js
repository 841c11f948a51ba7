// The newest snapshot export, for the command-line tool.
import { componentIdArg } from "../../lib/reading.js";
import { latestExportBy } from "../frontend/latestExport.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export const getLatest = queryPrivateSystem("ViewBackups")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => latestExportBy(db, "snapshotExport"),
});
