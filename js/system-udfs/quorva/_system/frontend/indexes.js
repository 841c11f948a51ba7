// A table's indexes with their backfill state, as the data browser shows them. The component
// is named in `tableNamespace` (not `componentId`), so that this runs in the root, where the
// records of every namespace's tables and indexes are.
import { Base64, v } from "quorva/values";
import { decodeId } from "../../lib/id.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

const DEFAULT_INDEXES = ["by_id", "by_creation_time"];

function urlSafe(base64) {
  return base64.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// The component id of a stored table namespace ({kind, id} or [kind, id]), null for the root.
function namespaceId(namespace) {
  if (namespace === undefined || namespace === null) return null;
  return (Array.isArray(namespace) ? namespace[1] : namespace.id) ?? null;
}

// The internal id text of the one active table named `tableName` in the namespace, or null.
async function tableId(db, tableName, tableNamespace) {
  const rows = (
    await db
      .query("_tables")
      .withIndex("by_name", (q) => q.eq("name", tableName))
      .collect()
  ).filter((row) => row.state === "active" && namespaceId(row.namespace) === tableNamespace);
  if (rows.length !== 1) return null;
  return urlSafe(Base64.fromByteArray(decodeId(rows[0]._id).internalId));
}

// [state, staged] of an index config.
function backfill(config) {
  const disk = config.onDiskState ?? {};
  switch (config.type) {
    case "database":
      if (disk.type === "Backfilling") {
        return ["backfilling", disk.backfillState?.staged ?? disk.staged ?? false];
      }
      if (disk.type === "Backfilled2") return ["backfilled", disk.staged ?? false];
      return ["done", false];
    case "search": {
      const staged = disk.staged ?? false;
      if (disk.state === "backfilling" || disk.state === "backfilling2") return ["backfilling", staged];
      if (disk.state === "backfilled") return ["backfilled", false];
      if (disk.state === "backfilled2") return ["backfilled", staged];
      return ["done", false];
    }
    case "vector": {
      const staged = disk.staged ?? false;
      if (disk.state === "backfilling") return ["backfilling", staged];
      if (disk.state === "backfilled" || disk.state === "backfilled2") return ["backfilled", staged];
      return ["done", false];
    }
    default:
      throw new Error("Unknown index type");
  }
}

function fieldsOf(config) {
  switch (config.type) {
    case "database":
      return config.fields;
    case "search":
      return { searchField: config.searchField, filterFields: config.filterFields };
    case "vector":
      return {
        vectorField: config.vectorField,
        filterFields: config.filterFields,
        dimensions: Number(config.dimensions ?? config.dimension),
      };
    default:
      throw new Error("Unknown index type");
  }
}

async function stats(db, indexId) {
  const row = await db
    .query("_index_backfills")
    .withIndex("by_index_id", (q) => q.eq("indexId", indexId))
    .first();
  if (row === null) return undefined;
  const total = row.totalDocs;
  return {
    numDocsIndexed: Number(row.numDocsIndexed),
    totalDocs: total === undefined || total === null ? null : Number(total),
  };
}

export default queryPrivateSystem("ViewData")({
  args: {
    tableName: v.optional(v.union(v.string(), v.null())),
    tableNamespace: v.optional(v.union(v.string(), v.null())),
  },
  handler: async ({ db }, { tableName, tableNamespace }) => {
    if (tableName === undefined || tableName === null) return undefined;
    const id = await tableId(db, tableName, tableNamespace ?? null);
    if (id === null) return undefined;
    const indexes = (await db.query("_index").withIndex("by_id").collect()).filter(
      (row) => row.table_id === id && !DEFAULT_INDEXES.includes(row.descriptor),
    );
    return Promise.all(
      indexes.map(async (row) => {
        const [state, staged] = backfill(row.config);
        const entry = { name: row.descriptor, staged, fields: fieldsOf(row.config), backfill: { state } };
        if (state === "backfilling") {
          const progress = await stats(db, row._id);
          if (progress !== undefined) entry.backfill.stats = progress;
        }
        return entry;
      }),
    );
  },
});
