// The newest snapshot imports.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

export function latestImports(db) {
  return db.query("_snapshot_imports").order("desc").take(20);
}

export const list = queryPrivateSystem("ViewBackups")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => latestImports(db),
});
