// Deletes documents of any tables, with one audit entry per table.
import { v } from "quorva/values";
import { mutationGeneric, writeAuditLog } from "../server.js";

const MAX_DOCUMENTS = 4096;

export default mutationGeneric("WriteData")({
  args: {
    toDelete: v.array(v.object({ id: v.string(), tableName: v.string() })),
    componentId: v.optional(v.union(v.string(), v.null())),
  },
  handler: async ({ db }, { toDelete }) => {
    if (toDelete.length > MAX_DOCUMENTS) {
      return {
        success: false,
        error: `You can't delete more than ${MAX_DOCUMENTS}. Try selecting fewer documents instead..`,
      };
    }
    // Sent together (and run in order).
    await Promise.all(toDelete.map(({ id }) => db.delete(id)));
    const byTable = new Map();
    for (const { id, tableName } of toDelete) {
      if (!byTable.has(tableName)) byTable.set(tableName, []);
      byTable.get(tableName).push(id);
    }
    for (const [table, ids] of byTable) {
      await writeAuditLog("delete_documents", { table, document_ids: ids });
    }
    return { success: true };
  },
});
