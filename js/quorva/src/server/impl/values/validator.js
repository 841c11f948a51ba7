// Value validators, as function arguments, return values, schemas and component arguments
// declare them. Each validator knows its JSON form (`json`), the form the server reads:
//   {"type": "null" | "number" | "bigint" | "boolean" | "string" | "bytes" | "any"}
//   {"type": "literal", "value": <value JSON>}      {"type": "id", "tableName": t}
//   {"type": "array", "value": <validator>}         {"type": "union", "value": [<validator>...]}
//   {"type": "object", "value": {name: {"fieldType": <validator>, "optional": bool}}}
//   {"type": "record", "keys": <validator>, "values": {"fieldType": <validator>, "optional": false}}
// `v.optional` marks an object field as optional; it is not a validator of its own elsewhere.

import { valueToJson } from "./value.js";

export class Validator {
  constructor(kind, json, isOptional = "required") {
    this.kind = kind;
    this.isOptional = isOptional;
    this.isQuorvaValidator = true;
    Object.defineProperty(this, "json", { value: json, enumerable: false });
  }
}

function simple(kind, type) {
  return new Validator(kind, { type });
}

export function isValidator(x) {
  return (
    x instanceof Validator || (typeof x === "object" && x !== null && x.isQuorvaValidator === true)
  );
}

function checkValidator(x, where) {
  if (!isValidator(x))
    throw new Error(`${where} must be a validator made with \`v\`, got ${String(x)}`);
  return x;
}

function fieldsJson(fields) {
  if (typeof fields !== "object" || fields === null || Array.isArray(fields)) {
    throw new Error("v.object() takes an object of validators");
  }
  const out = {};
  for (const [name, validator] of Object.entries(fields)) {
    if (validator === undefined) continue;
    checkValidator(validator, `Field ${name}`);
    if (name.startsWith("$"))
      throw new Error(`Field name ${name} starts with a '$', which is reserved.`);
    Object.defineProperty(out, name, {
      value: { fieldType: validator.json, optional: validator.isOptional === "optional" },
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  return out;
}

function nonOptional(validator, where) {
  checkValidator(validator, where);
  if (validator.isOptional === "optional") {
    throw new Error(`${where} cannot be optional: v.optional() is for object fields`);
  }
  return validator;
}

export const v = {
  id(tableName) {
    if (typeof tableName !== "string") throw new Error("v.id() takes a table name");
    return new Validator("id", { type: "id", tableName });
  },
  null: () => simple("null", "null"),
  number: () => simple("float64", "number"),
  float64: () => simple("float64", "number"),
  bigint: () => simple("int64", "bigint"),
  int64: () => simple("int64", "bigint"),
  boolean: () => simple("boolean", "boolean"),
  string: () => simple("string", "string"),
  bytes: () => simple("bytes", "bytes"),
  any: () => simple("any", "any"),
  literal(value) {
    const ok =
      typeof value === "string" ||
      typeof value === "boolean" ||
      typeof value === "bigint" ||
      (typeof value === "number" && Number.isFinite(value));
    if (!ok) throw new Error("v.literal() takes a string, a finite number, a bigint or a boolean");
    return new Validator("literal", { type: "literal", value: valueToJson(value) });
  },
  array(element) {
    nonOptional(element, "The element of v.array()");
    return new Validator("array", { type: "array", value: element.json });
  },
  object(fields) {
    const validator = new Validator("object", { type: "object", value: fieldsJson(fields) });
    Object.defineProperty(validator, "fields", { value: fields, enumerable: false });
    return validator;
  },
  record(keys, values) {
    nonOptional(keys, "The keys of v.record()");
    nonOptional(values, "The values of v.record()");
    return new Validator("record", {
      type: "record",
      keys: keys.json,
      values: { fieldType: values.json, optional: false },
    });
  },
  union(...members) {
    members.forEach((m, i) => nonOptional(m, `Member ${i} of v.union()`));
    return new Validator("union", { type: "union", value: members.map((m) => m.json) });
  },
  optional(inner) {
    checkValidator(inner, "The argument of v.optional()");
    return new Validator(inner.kind, inner.json, "optional");
  },
};

// A validator from what functions and tables may declare: a validator, or an object of field
// validators (read as v.object()).
export function asObjectValidator(x, where) {
  if (isValidator(x)) return x;
  if (typeof x === "object" && x !== null && !Array.isArray(x)) return v.object(x);
  throw new Error(`${where} must be a validator or an object of validators`);
}

// The text of a validator's JSON form.
export function validatorJsonText(validator) {
  return JSON.stringify(validator.json);
}
