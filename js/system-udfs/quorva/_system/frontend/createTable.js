// Creates an empty table: a document inserted and deleted again leaves the table behind.
import { v } from "quorva/values";
import { mutationGeneric, writeAuditLog } from "../server.js";

export default mutationGeneric("WriteData")({
  args: { table: v.string(), componentId: v.optional(v.union(v.string(), v.null())) },
  handler: async ({ db }, { table }) => {
    const id = await db.insert(table, {});
    await db.delete(id);
    await writeAuditLog("create_table", { table });
  },
});
