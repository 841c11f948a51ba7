// Queries of a table: built up as the query JSON the server reads
//   {"source": ..., "operators": [{"filter": <expression>} | {"limit": n}, ...]}
// and read either as a stream (queryStream / queryStreamNext / queryCleanup) or one page at a
// time (queryPage).

import { jsonToValue } from "./values/value.js";
import { Expression, IndexRangeBuilder, SearchFilterBuilder, filterBuilder } from "./filter.js";
import { performAsyncSyscall, performSyscall } from "./syscall.js";
import { version } from "./version.js";

const MAX_OPERATORS = 256;

function checkOrder(order) {
  if (order !== "asc" && order !== "desc") {
    throw new Error(`Query order must be "asc" or "desc", got ${String(order)}`);
  }
  return order;
}

export class QueryInitializer {
  constructor(tableName) {
    this.tableName = tableName;
  }
  fullTableScan() {
    return new Query({ type: "FullTableScan", tableName: this.tableName, order: null });
  }
  withIndex(indexName, range) {
    const builder = new IndexRangeBuilder();
    if (range !== undefined) {
      const out = range(builder);
      if (out !== builder)
        throw new Error("The index range function must return the range builder");
    }
    return new Query({
      type: "IndexRange",
      indexName: `${this.tableName}.${indexName}`,
      range: builder.range,
      order: null,
    });
  }
  withSearchIndex(indexName, filters) {
    const builder = new SearchFilterBuilder();
    const out = filters(builder);
    if (out !== builder || !builder.searched) {
      throw new Error("The search filter function must return a builder with a .search()");
    }
    return new Query(
      { type: "Search", indexName: `${this.tableName}.${indexName}`, filters: builder.filters },
      { search: true },
    );
  }
  order(order) {
    return this.fullTableScan().order(order);
  }
  filter(predicate) {
    return this.fullTableScan().filter(predicate);
  }
  limit(n) {
    return this.fullTableScan().limit(n);
  }
  count() {
    return performAsyncSyscall("1.0/count", { table: this.tableName }).then(jsonToValue);
  }
  paginate(options) {
    return this.fullTableScan().paginate(options);
  }
  collect() {
    return this.fullTableScan().collect();
  }
  take(n) {
    return this.fullTableScan().take(n);
  }
  first() {
    return this.fullTableScan().first();
  }
  unique() {
    return this.fullTableScan().unique();
  }
  [Symbol.asyncIterator]() {
    return this.fullTableScan()[Symbol.asyncIterator]();
  }
}

export class Query {
  constructor(source, { search = false } = {}) {
    this.query = { source, operators: [] };
    this.search = search;
    this.ordered = false;
    // "preparing" until the query is read; then it can no longer change.
    this.state = "preparing";
    this.queryId = undefined;
  }

  checkPreparing(what) {
    if (this.state !== "preparing") {
      throw new Error(`A query cannot be changed with ${what} once it is being read`);
    }
  }

  order(order) {
    this.checkPreparing(".order()");
    if (this.query.source.type === "Search")
      throw new Error("Search queries are ordered by relevance");
    if (this.ordered) throw new Error("A query can only be ordered once");
    if (this.query.operators.length > 0)
      throw new Error(".order() comes before .filter() and .limit()");
    this.ordered = true;
    this.query.source.order = checkOrder(order);
    return this;
  }

  pushOperator(op) {
    if (this.query.operators.length >= MAX_OPERATORS) {
      throw new Error(`A query can have at most ${MAX_OPERATORS} operators`);
    }
    this.query.operators.push(op);
    return this;
  }

  filter(predicate) {
    this.checkPreparing(".filter()");
    const expression = predicate(filterBuilder);
    if (!(expression instanceof Expression)) {
      throw new Error("The filter function must return an expression built with its argument");
    }
    return this.pushOperator({ filter: expression.json });
  }

  limit(n) {
    this.checkPreparing(".limit()");
    if (!Number.isSafeInteger(n) || n < 0)
      throw new Error(`.limit() takes a whole number, got ${String(n)}`);
    return this.pushOperator({ limit: n });
  }

  // The stream: opened on the first read, closed when it ends or the reader stops early.
  [Symbol.asyncIterator]() {
    if (this.state !== "preparing") throw new Error("A query can only be read once");
    this.state = "streaming";
    return {
      next: async () => {
        if (this.state === "closed") return { value: undefined, done: true };
        if (this.queryId === undefined) {
          const { queryId } = performSyscall("1.0/queryStream", { query: this.query, version });
          this.queryId = queryId;
        }
        const result = await performAsyncSyscall("1.0/queryStreamNext", { queryId: this.queryId });
        if (result.done) {
          // The server releases a stream once it is exhausted.
          this.state = "closed";
          return { value: undefined, done: true };
        }
        return { value: jsonToValue(result.value), done: false };
      },
      return: async () => {
        this.close();
        return { value: undefined, done: true };
      },
    };
  }

  close() {
    if (this.queryId !== undefined && this.state !== "closed") {
      performSyscall("1.0/queryCleanup", { queryId: this.queryId });
    }
    this.state = "closed";
  }

  async collect() {
    const out = [];
    for await (const doc of this) out.push(doc);
    return out;
  }

  async take(n) {
    if (!Number.isSafeInteger(n) || n < 0)
      throw new Error(`.take() takes a whole number, got ${String(n)}`);
    if (n === 0) {
      this.checkPreparing(".take()");
      this.state = "closed";
      return [];
    }
    this.limit(n);
    const out = [];
    for await (const doc of this) {
      out.push(doc);
      if (out.length === n) break;
    }
    return out;
  }

  async first() {
    const [doc] = await this.take(1);
    return doc ?? null;
  }

  async unique() {
    const docs = await this.take(2);
    if (docs.length > 1) {
      throw new Error(
        `unique() query returned more than one result:\n [${docs.map((d) => d._id).join(", ")}, ...]`,
      );
    }
    return docs[0] ?? null;
  }

  async paginate(options) {
    this.checkPreparing(".paginate()");
    if (options === null || typeof options !== "object")
      throw new Error("paginate() takes pagination options");
    const {
      numItems,
      cursor = null,
      endCursor = null,
      maximumRowsRead = null,
      maximumBytesRead = null,
    } = options;
    if (typeof numItems !== "number") throw new Error("paginate() needs `numItems`, the page size");
    this.state = "paginated";
    const page = await performAsyncSyscall("1.0/queryPage", {
      query: this.query,
      cursor,
      endCursor,
      pageSize: numItems,
      maximumRowsRead,
      maximumBytesRead,
      version,
    });
    return {
      page: page.page.map(jsonToValue),
      isDone: page.isDone,
      continueCursor: page.continueCursor,
      splitCursor: page.splitCursor,
      pageStatus: page.pageStatus,
    };
  }
}
