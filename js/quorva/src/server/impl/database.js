// ctx.db: the reader of queries and the writer of mutations, each also bound to one table through
// `table(name)`, and `db.system`, the reader of the system tables.

import { jsonToValue, patchValueToJson, valueToJson } from "./values/value.js";
import { QueryInitializer } from "./query.js";
import { performAsyncSyscall, performSyscall } from "./syscall.js";
import { version } from "./version.js";

function checkString(value, what, call) {
  if (typeof value !== "string") {
    throw new Error(
      `Invalid argument \`${what}\` for \`${call}\`: expected a string, got ${typeof value}`,
    );
  }
  return value;
}

// (table, id, ...rest) when the call has `full` arguments, else (id, ...rest).
function splitTable(args, full, call) {
  if (args.length === full) {
    return { table: checkString(args[0], "table", call), rest: args.slice(1) };
  }
  if (args.length === full - 1) return { table: undefined, rest: args };
  throw new Error(`\`${call}\` takes ${full - 1} or ${full} arguments, got ${args.length}`);
}

async function get(isSystem, call, args) {
  const { table, rest } = splitTable(args, 2, call);
  const id = checkString(rest[0], "id", call);
  const request = { id, isSystem, version };
  if (table !== undefined) request.table = table;
  return jsonToValue(await performAsyncSyscall("1.0/get", request));
}

function normalizeId(table, idString) {
  checkString(table, "table", "db.normalizeId");
  checkString(idString, "idString", "db.normalizeId");
  return performSyscall("1.0/db/normalizeId", { table, idString }).id;
}

function query(tableName, call) {
  return new QueryInitializer(checkString(tableName, "tableName", call));
}

function systemReader() {
  return {
    get: (...args) => get(true, "db.system.get", args),
    query(tableName) {
      checkString(tableName, "tableName", "db.system.query");
      if (!tableName.startsWith("_")) {
        throw new Error(
          `db.system.query reads system tables only; ${tableName} is not one (use db.query)`,
        );
      }
      return query(tableName, "db.system.query");
    },
    normalizeId,
  };
}

export function setupReader() {
  const reader = {
    get: (...args) => get(false, "db.get", args),
    query: (tableName) => query(tableName, "db.query"),
    normalizeId,
    system: systemReader(),
    table(tableName) {
      checkString(tableName, "tableName", "db.table");
      return {
        get: (id) => get(false, "db.get", [tableName, id]),
        query: () => query(tableName, "db.query"),
      };
    },
  };
  return reader;
}

async function insert(table, value) {
  checkString(table, "table", "db.insert");
  const { _id } = await performAsyncSyscall("1.0/insert", {
    table,
    value: valueToJson(value, "db.insert"),
  });
  return _id;
}

function withTable(request, table) {
  if (table !== undefined) request.table = table;
  return request;
}

async function patch(args) {
  const { table, rest } = splitTable(args, 3, "db.patch");
  const [id, value] = rest;
  checkString(id, "id", "db.patch");
  await performAsyncSyscall(
    "1.0/shallowMerge",
    withTable({ id, value: patchValueToJson(value) }, table),
  );
}

async function replace(args) {
  const { table, rest } = splitTable(args, 3, "db.replace");
  const [id, value] = rest;
  checkString(id, "id", "db.replace");
  await performAsyncSyscall(
    "1.0/replace",
    withTable({ id, value: valueToJson(value, "db.replace") }, table),
  );
}

async function remove(args) {
  const { table, rest } = splitTable(args, 2, "db.delete");
  const [id] = rest;
  checkString(id, "id", "db.delete");
  await performAsyncSyscall("1.0/remove", withTable({ id }, table));
}

export function setupWriter() {
  const reader = setupReader();
  return {
    ...reader,
    insert,
    patch: (...args) => patch(args),
    replace: (...args) => replace(args),
    delete: (...args) => remove(args),
    table(tableName) {
      checkString(tableName, "tableName", "db.table");
      return {
        get: (id) => get(false, "db.get", [tableName, id]),
        query: () => query(tableName, "db.query"),
        insert: (value) => insert(tableName, value),
        patch: (id, value) => patch([tableName, id, value]),
        replace: (id, value) => replace([tableName, id, value]),
        delete: (id) => remove([tableName, id]),
      };
    },
  };
}
