// Builders of the query JSON's parts: filter expressions, index ranges and search filters.

import { valueToJson } from "./values/value.js";

const UNDEFINED_JSON = { $undefined: null };

function literalJson(value) {
  return value === undefined ? UNDEFINED_JSON : valueToJson(value, "a filter");
}

// An expression of a filter; its `json` is the expression's JSON form.
export class Expression {
  constructor(json) {
    Object.defineProperty(this, "json", { value: json, enumerable: false });
  }
}

function operand(x) {
  return x instanceof Expression ? x.json : { $literal: literalJson(x) };
}

function binary(op) {
  return (l, r) => new Expression({ [op]: [operand(l), operand(r)] });
}

function list(op) {
  return (...xs) => new Expression({ [op]: xs.map(operand) });
}

export const filterBuilder = {
  field(path) {
    if (typeof path !== "string") throw new Error("q.field() takes a field path text");
    return new Expression({ $field: path });
  },
  eq: binary("$eq"),
  neq: binary("$neq"),
  lt: binary("$lt"),
  lte: binary("$lte"),
  gt: binary("$gt"),
  gte: binary("$gte"),
  add: binary("$add"),
  sub: binary("$sub"),
  mul: binary("$mul"),
  div: binary("$div"),
  mod: binary("$mod"),
  neg: (x) => new Expression({ $neg: operand(x) }),
  not: (x) => new Expression({ $not: operand(x) }),
  and: list("$and"),
  or: list("$or"),
};

// The index range: equalities on the index's leading fields, then at most one lower and one upper
// bound on the next field. The order of the calls is checked by the server against the index.
export class IndexRangeBuilder {
  constructor() {
    this.range = [];
    this.lower = false;
    this.upper = false;
  }
  push(type, fieldPath, value) {
    if (typeof fieldPath !== "string") throw new Error("Index range field paths are texts");
    this.range.push({ type, fieldPath, value: literalJson(value) });
    return this;
  }
  eq(field, value) {
    if (this.lower || this.upper)
      throw new Error("Equalities of an index range come before its bounds");
    return this.push("Eq", field, value);
  }
  bound(kind, type, field, value) {
    if (this[kind]) throw new Error(`An index range has at most one ${kind} bound`);
    this[kind] = true;
    return this.push(type, field, value);
  }
  gt(field, value) {
    return this.bound("lower", "Gt", field, value);
  }
  gte(field, value) {
    return this.bound("lower", "Gte", field, value);
  }
  lt(field, value) {
    return this.bound("upper", "Lt", field, value);
  }
  lte(field, value) {
    return this.bound("upper", "Lte", field, value);
  }
}

// The filters of a search: exactly one text search, plus equalities on filter fields.
export class SearchFilterBuilder {
  constructor() {
    this.filters = [];
    this.searched = false;
  }
  search(fieldPath, text) {
    if (this.searched) throw new Error("A search filter has exactly one .search()");
    if (typeof text !== "string") throw new Error("The search text must be a string");
    this.searched = true;
    this.filters.push({ type: "Search", fieldPath, value: text });
    return this;
  }
  eq(fieldPath, value) {
    if (!this.searched) throw new Error("A search filter starts with .search()");
    this.filters.push({ type: "Eq", fieldPath, value: literalJson(value) });
    return this;
  }
}
