// Up to `limit` of a table's newest documents. A read that grows too large ends the scan with
// what it has read so far.
import { v } from "quorva/values";
import { componentIdArg, tableQuery } from "../../lib/reading.js";
import { queryGeneric } from "../secretSystemTables.js";

export default queryGeneric("ViewData")({
  args: { table: v.string(), limit: v.number(), componentId: componentIdArg },
  handler: async ({ db }, { table, limit }) => {
    if (table === "" || !(limit >= 1)) return [];
    const documents = [];
    const query = tableQuery(db, table).order("desc");
    try {
      for await (const document of query) {
        documents.push(document);
        if (documents.length >= limit) break;
      }
    } catch (e) {
      if (!String(e?.message).includes("too large")) throw e;
    }
    return documents;
  },
});
