// Sets (or, with the undefined placeholder, removes) fields of the given documents of a table, or
// of all its documents.
import { QuorvaError, v } from "quorva/values";
import { mutationGeneric, writeAuditLog } from "../server.js";
import { UNDEFINED_PLACEHOLDER } from "./lib/values.js";

export default mutationGeneric("WriteData")({
  args: {
    table: v.string(),
    fields: v.any(),
    ids: v.optional(v.array(v.string())),
    componentId: v.optional(v.union(v.string(), v.null())),
  },
  handler: async ({ db }, { table, fields, ids }) => {
    const documents =
      ids === undefined
        ? await db.query(table).collect()
        : (await Promise.all(ids.map((id) => db.get(id)))).filter((d) => d !== null);
    const patch = {};
    for (const [key, value] of Object.entries(fields)) {
      patch[key] = value === UNDEFINED_PLACEHOLDER ? undefined : value;
    }
    try {
      await Promise.all(documents.map((document) => db.patch(document._id, patch)));
    } catch (e) {
      throw new QuorvaError(e.message);
    }
    await writeAuditLog("update_documents", {
      table,
      document_ids: documents.map((document) => document._id),
    });
    return { success: true };
  },
});
