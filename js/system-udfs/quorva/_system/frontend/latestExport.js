// The newest snapshot export and cloud backup, and whether exports can hold stored files.
import { componentIdArg } from "../../lib/reading.js";
import { queryGeneric, queryPrivateSystem } from "../secretSystemTables.js";

// An id of the stored-files table; it normalises only where that table is reachable.
const STORAGE_ID = "kg27rxfv99gzp01wmph0gvt92d6hnvy6";

export function latestExportBy(db, requestor) {
  return db
    .query("_exports")
    .withIndex("by_requestor", (q) => q.eq("requestor", requestor))
    .order("desc")
    .first();
}

export default queryPrivateSystem("ViewBackups")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => latestExportBy(db, "snapshotExport"),
});

export const latestCloudExport = queryPrivateSystem("ViewBackups")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => latestExportBy(db, "cloudBackup"),
});

export const canExportFileStorage = queryGeneric("ViewBackups")({
  args: { componentId: componentIdArg },
  handler: ({ db }) => db.system.normalizeId("_storage", STORAGE_ID) !== null,
});
