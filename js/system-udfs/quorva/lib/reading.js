// What the reading system functions share: the optional component argument, the shared read
// limits of their pages, and reads of the public database that reach system tables through its
// `system` view.
import { v } from "quorva/values";
import { maximumBytesRead, maximumRowsRead } from "../_system/paginationLimits.js";

// Runs the function inside the named component (null or absent: here).
export const componentIdArg = v.optional(v.union(v.string(), v.null()));

// The page options with the shared read limits where the caller set none.
export function withReadLimits(paginationOpts) {
  return { maximumRowsRead, maximumBytesRead, ...paginationOpts };
}

// A query of `table` in a `queryGeneric` function: names starting with "_" through `db.system`
// (which reaches only the user-visible system tables), others through the user database.
export function tableQuery(db, table) {
  return table.startsWith("_") ? db.system.query(table) : db.query(table);
}

// The function environment's variable `name`, or null.
export function environmentVariable(name) {
  return process.env[name] ?? null;
}

// The first row of a private system table, or null.
export function firstRow(db, table) {
  return db.query(table).first();
}
