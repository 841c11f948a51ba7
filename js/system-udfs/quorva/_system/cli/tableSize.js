// A table's document count, for the command-line tool.
import { v } from "quorva/values";
import { componentIdArg } from "../../lib/reading.js";
import { countTable } from "../frontend/tableSize.js";
import { queryGeneric } from "../secretSystemTables.js";

export default queryGeneric("ViewData")({
  args: { tableName: v.string(), componentId: componentIdArg },
  handler: ({ db }, { tableName }) => countTable(db, tableName),
});
