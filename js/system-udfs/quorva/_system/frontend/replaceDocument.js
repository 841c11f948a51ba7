// Replaces one document.
import { QuorvaError, v } from "quorva/values";
import { decodeId } from "../../lib/id.js";
import { mutationGeneric, performOp, writeAuditLog } from "../server.js";

export default mutationGeneric("WriteData")({
  args: {
    id: v.string(),
    document: v.any(),
    componentId: v.optional(v.union(v.string(), v.null())),
  },
  handler: async ({ db }, { id, document }) => {
    if ((await db.get(id)) === null) return { success: false, error: "Document does not exist." };
    try {
      await db.replace(id, document);
    } catch (e) {
      throw new QuorvaError(e.message);
    }
    const table = performOp("getTableMapping")[String(decodeId(id).tableNumber)];
    await writeAuditLog("update_documents", { table, document_ids: [id] });
    return { success: true };
  },
});
