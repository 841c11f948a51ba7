// Deletes one page of a table, oldest documents first; the caller repeats with the cursor until
// nothing is left.
import { v } from "quorva/values";
import { mutationGeneric, writeAuditLog } from "../server.js";

export const MAX_CLEAR_ROWS = 4000;
// Each document counts once when read and again when deleted, and one document may pass the
// limit by up to 1 MiB: twice this must stay below the transaction's 8 MiB of reads.
const MAXIMUM_BYTES_READ = 3000000;

export default mutationGeneric("WriteData")({
  args: {
    tableName: v.string(),
    cursor: v.union(v.string(), v.null()),
    componentId: v.optional(v.union(v.string(), v.null())),
  },
  handler: async ({ db }, { tableName, cursor }) => {
    const { page, isDone, continueCursor } = await db
      .query(tableName)
      .withIndex("by_creation_time")
      .order("asc")
      .paginate({ numItems: MAX_CLEAR_ROWS, cursor, maximumBytesRead: MAXIMUM_BYTES_READ });
    const ids = page.map((document) => document._id);
    await Promise.all(ids.map((id) => db.delete(id)));
    if (ids.length > 0) {
      await writeAuditLog("delete_documents", { table: tableName, document_ids: ids });
    }
    return { deleted: ids.length, continueCursor, hasMore: !isDone };
  },
});
