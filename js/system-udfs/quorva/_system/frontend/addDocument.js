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
    // Sent together (and run in order): one round trip for all of them.
    const inserted = await Promise.allSettled(
      documents.map((document) => db.insert(table, document)),
    );
    const failure = inserted.find((r) => r.status === "rejected");
    if (failure !== undefined) {
      // What this call inserted goes again, so that a failure leaves the table as it was.
      await Promise.all(
        inserted.filter((r) => r.status === "fulfilled").map((r) => db.delete(r.value)),
      );
      throw new QuorvaError(failure.reason.message);
    }
    const ids = inserted.map((r) => r.value);
    await writeAuditLog("add_documents", { table, document_ids: ids });
    return { success: true };
  },
});
