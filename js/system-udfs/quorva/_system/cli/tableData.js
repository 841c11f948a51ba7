// One page of a table in the given order, for the command-line tool.
import { paginationOptsValidator } from "quorva/server";
import { v } from "quorva/values";
import { componentIdArg, tableQuery, withReadLimits } from "../../lib/reading.js";
import { queryGeneric } from "../secretSystemTables.js";

export default queryGeneric("ViewData")({
  args: {
    table: v.string(),
    order: v.union(v.literal("asc"), v.literal("desc")),
    paginationOpts: paginationOptsValidator,
    componentId: componentIdArg,
  },
  handler: ({ db }, { table, order, paginationOpts }) =>
    tableQuery(db, table).order(order).paginate(withReadLimits(paginationOpts)),
});
