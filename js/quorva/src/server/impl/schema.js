// The schema of "schema.js": tables with their document validators and their database, text and
// vector indexes. `export()` gives the JSON text the server reads:
//   {"tables": [{"tableName", "indexes": [{"indexDescriptor", "fields"}], "stagedDbIndexes",
//                "searchIndexes": [{"indexDescriptor", "searchField", "filterFields"}],
//                "stagedSearchIndexes",
//                "vectorIndexes": [{"indexDescriptor", "vectorField", "dimensions", "filterFields"}],
//                "stagedVectorIndexes", "documentType"}], "schemaValidation": bool}

import { asObjectValidator, isValidator, v } from "./values/validator.js";

function checkIndexName(table, name) {
  if (typeof name !== "string" || name.length === 0) throw new Error("An index needs a name");
  if (table.indexNames.has(name)) throw new Error(`Duplicate index name ${name}`);
  table.indexNames.add(name);
}

function checkFields(fields, what) {
  if (!Array.isArray(fields) || fields.some((f) => typeof f !== "string")) {
    throw new Error(`${what} must be a list of field paths`);
  }
  return [...fields];
}

export class TableDefinition {
  constructor(documentType) {
    this.documentType = documentType;
    this.indexes = [];
    this.stagedDbIndexes = [];
    this.searchIndexes = [];
    this.stagedSearchIndexes = [];
    this.vectorIndexes = [];
    this.stagedVectorIndexes = [];
    this.indexNames = new Set();
  }

  // `index(name, fields)`, or `index(name, { fields, staged })`: a staged index is built but not
  // yet used by queries.
  index(name, fieldsOrOptions) {
    checkIndexName(this, name);
    const { fields, staged = false } = Array.isArray(fieldsOrOptions)
      ? { fields: fieldsOrOptions }
      : (fieldsOrOptions ?? {});
    (staged ? this.stagedDbIndexes : this.indexes).push({
      indexDescriptor: name,
      fields: checkFields(fields, "The fields of an index"),
    });
    return this;
  }

  searchIndex(name, { searchField, filterFields = [], staged = false } = {}) {
    checkIndexName(this, name);
    if (typeof searchField !== "string") throw new Error("A search index needs a `searchField`");
    (staged ? this.stagedSearchIndexes : this.searchIndexes).push({
      indexDescriptor: name,
      searchField,
      filterFields: checkFields(filterFields, "`filterFields`"),
    });
    return this;
  }

  vectorIndex(name, { vectorField, dimensions, filterFields = [], staged = false } = {}) {
    checkIndexName(this, name);
    if (typeof vectorField !== "string") throw new Error("A vector index needs a `vectorField`");
    if (!Number.isInteger(dimensions) || dimensions < 1) {
      throw new Error("A vector index needs `dimensions`, a whole number greater than 0");
    }
    (staged ? this.stagedVectorIndexes : this.vectorIndexes).push({
      indexDescriptor: name,
      vectorField,
      dimensions,
      filterFields: checkFields(filterFields, "`filterFields`"),
    });
    return this;
  }

  export() {
    return {
      indexes: this.indexes,
      stagedDbIndexes: this.stagedDbIndexes,
      searchIndexes: this.searchIndexes,
      stagedSearchIndexes: this.stagedSearchIndexes,
      vectorIndexes: this.vectorIndexes,
      stagedVectorIndexes: this.stagedVectorIndexes,
      documentType: this.documentType.json,
    };
  }
}

export function defineTable(documentSchema) {
  const documentType = isValidator(documentSchema)
    ? documentSchema
    : asObjectValidator(documentSchema, "A table's document schema");
  if (
    documentType.kind !== "object" &&
    documentType.kind !== "union" &&
    documentType.kind !== "any"
  ) {
    throw new Error("A table's document schema must be an object, a union of objects or any");
  }
  return new TableDefinition(documentType);
}

export class SchemaDefinition {
  constructor(tables, options) {
    this.tables = tables;
    this.schemaValidation = options?.schemaValidation ?? true;
  }

  export() {
    return JSON.stringify({
      tables: Object.entries(this.tables).map(([tableName, table]) => ({
        tableName,
        ...table.export(),
      })),
      schemaValidation: this.schemaValidation,
    });
  }
}

export function defineSchema(tables, options) {
  if (tables === null || typeof tables !== "object")
    throw new Error("defineSchema() takes an object of tables");
  for (const [name, table] of Object.entries(tables)) {
    if (!(table instanceof TableDefinition))
      throw new Error(`Table ${name} must be made with defineTable()`);
    if (name.startsWith("_")) throw new Error(`Table names may not start with "_": ${name}`);
  }
  return new SchemaDefinition(tables, options);
}

export { v };
