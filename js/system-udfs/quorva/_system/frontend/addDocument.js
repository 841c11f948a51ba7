// Inserts documents into a table, all or none.
import { QuorvaError, v } from "quorva/values";
import { mutationGeneric, writeAuditLog } from "../server.js";

const MAX_DOCUMENTS = 4096;

export default mutationGeneric("WriteData")({
  args: {
    table: v.string(),
    documents: v.array(v.any()),
    componentId: v.optional(v.union(v.string(), v.null())),
  },
  handler: async ({ db }, { table, documents }) => {
    if (documents.length > MAX_DOCUMENTS) {
      return {
        success: false,
        error: `Can\u2019t import more than ${MAX_DOCUMENTS} documents at once.`,
      };
    }
    const ids = [];
    try {
      for (const document of documents) ids.push(await db.insert(table, document));
    } catch (e) {
      // What this call inserted goes again, so that a failure leaves the table as it was.
      for (const id of ids) await db.delete(id);
      throw new QuorvaError(e.message);
    }
    await writeAuditLog("add_documents", { table, document_ids: ids });
    return { success: true };
  },
});
