// Document counts: of one table, and of all the user tables together.
import { v } from "quorva/values";
import { componentIdArg, tableQuery } from "../../lib/reading.js";
import { queryGeneric } from "../secretSystemTables.js";

export function countTable(db, tableName) {
  if (tableName === "") return 0;
  return tableQuery(db, tableName).count();
}

export default queryGeneric("ViewData")({
  args: { tableName: v.string(), componentId: componentIdArg },
  handler: ({ db }, { tableName }) => countTable(db, tableName),
});

export const sizeOfAllTables = queryGeneric("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const tables = await db.privateSystem.query("_tables").collect();
    const names = new Set(
      tables.filter((t) => t.state === "active" && !t.name.startsWith("_")).map((t) => t.name),
    );
    let total = 0;
    for (const name of names) total += await countTable(db, name);
    return total;
  },
});
