// Snapshot imports for the command-line tool: one by id, or the newest.
import { v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { latestImports } from "../frontend/snapshotImport.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export default queryPrivateSystem("ViewBackups")({
  args: { importId: v.id("_snapshot_imports"), componentId: componentIdArg },
  handler: ({ db }, { importId }) => db.get(importId),
});

export const list = queryPrivateSystem("ViewBackups")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => latestImports(db),
});
