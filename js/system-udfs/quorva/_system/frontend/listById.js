// Documents by (id, table name). The ids are plain texts so that one that does not name a
// document of its table gives null instead of failing the whole call.
import { v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { queryGeneric } from "../secretSystemTables.js";

// The dashboard names the two user-visible system tables by their internal names.
const VISIBLE_NAMES = { _file_storage: "_storage", _scheduled_jobs: "_scheduled_functions" };

async function lookUp(db, { id, tableName }) {
  const reader = tableName.startsWith("_") ? db.system : db;
  const table = VISIBLE_NAMES[tableName] ?? tableName;
  const normalized = reader.normalizeId(table, id);
  if (normalized === null) return null;
  return await reader.get(normalized);
}

export default queryGeneric("ViewData")({
  args: {
    ids: v.array(v.object({ id: v.string(), tableName: v.string() })),
    componentId: componentIdArg,
  },
  handler: ({ db }, { ids }) => Promise.all(ids.map((entry) => lookUp(db, entry))),
});
