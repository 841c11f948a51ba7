// One document by its id: a user document, else a user-visible system one.
import { v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { queryGeneric } from "../secretSystemTables.js";

export default queryGeneric("ViewData")({
  args: { id: v.string(), componentId: componentIdArg },
  handler: async ({ db }, { id }) => {
    try {
      return await db.get(id);
    } catch {
      return await db.system.get(id);
    }
  },
});
