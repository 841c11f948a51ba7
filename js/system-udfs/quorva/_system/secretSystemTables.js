// The query constructors of the reading system functions, each over a database that reaches only
// some tables:
//   queryPrivateSystem: `db` reaches the private system tables only;
//   queryGeneric: `db` is the function's own, `db.system` reaches the user tables and the two
//   virtual system tables only, and `db.privateSystem` is the private view.
// A table outside a view reads as an empty table, an id outside it as null. Both run the call
// inside the component their arguments name (`componentId`).

import { queryGeneric as libQuery } from "quorva/server";
import { redirectWith, systemConstructor } from "./server.js";

// A table that never exists: what a view reads in place of a table it does not reach.
const NONEXISTENT_TABLE = "_guaranteed_nonexistent_table_2508b1e2";
const VIRTUAL_TABLES = ["_storage", "_scheduled_functions"];

const isVirtual = (table) => VIRTUAL_TABLES.includes(table);
const isPrivateSystem = (table) => table.startsWith("_") && !isVirtual(table);

function virtualTableOf(db, id) {
  if (typeof id !== "string") return undefined;
  return VIRTUAL_TABLES.find((table) => db.normalizeId(table, id) !== null);
}

function isSystemTableRefusal(e) {
  return /can only be accessed with db\.system|cannot be accessed with db\.system/.test(
    String(e?.message),
  );
}

// (table, id) or (id).
function idOf(args) {
  return args.length >= 2 ? { table: args[0], id: args[1] } : { table: undefined, id: args[0] };
}

function privateView(db) {
  return {
    query: (table) => db.system.query(isPrivateSystem(table) ? table : NONEXISTENT_TABLE),
    async get(...args) {
      const { table, id } = idOf(args);
      if (table !== undefined && !isPrivateSystem(table)) return null;
      if (virtualTableOf(db, id) !== undefined) return null;
      try {
        return await db.system.get(id);
      } catch (e) {
        if (isSystemTableRefusal(e)) return null;
        throw e;
      }
    },
    normalizeId: (table, id) => (isPrivateSystem(table) ? db.normalizeId(table, id) : null),
  };
}

function publicSystemView(db) {
  return {
    query(table) {
      if (isVirtual(table)) return db.system.query(table);
      return db.query(table.startsWith("_") ? NONEXISTENT_TABLE : table);
    },
    async get(...args) {
      const { table, id } = idOf(args);
      if (table !== undefined && isPrivateSystem(table)) return null;
      if (virtualTableOf(db, id) !== undefined) return db.system.get(id);
      try {
        return await db.get(id);
      } catch (e) {
        if (isSystemTableRefusal(e)) return null;
        throw e;
      }
    },
    normalizeId: (table, id) => (isPrivateSystem(table) ? null : db.normalizeId(table, id)),
  };
}

const queryRedirect = redirectWith((ctx, ref, args) => ctx.runQuery(ref, args));

export const queryPrivateSystem = systemConstructor(libQuery, {
  prepare: (ctx) => ({ ...ctx, db: privateView(ctx.db) }),
  redirect: queryRedirect,
});

export const queryGeneric = systemConstructor(libQuery, {
  prepare: (ctx) => ({
    ...ctx,
    db: { ...ctx.db, system: publicSystemView(ctx.db), privateSystem: privateView(ctx.db) },
  }),
  redirect: queryRedirect,
});
