// Our export connector, plain Node with fetch: it keeps a copy of a deployment's tables through
// the snapshot listing and the document deltas, or through the data sync, applying each page as
// the answers direct. A copy is a Map "<component>/<table>" -> Map(_id -> document fields).

const META = new Set(["_table", "_component", "_ts", "_deleted"]);

export class Connector {
  constructor(url, adminKey, { client = "quorva-connector-test-0.1.0" } = {}) {
    this.url = url;
    this.headers = {
      "Content-Type": "application/json",
      Authorization: `Quorva ${adminKey}`,
      "quorva-client": client,
    };
    this.copy = new Map();
  }

  async post(path, body) {
    return parse(await this.text("POST", path, body));
  }

  // An answer twice: `page` as `post` reads it, `plain` as JSON.parse does (the timestamps as
  // doubles), which is what a JSON Schema of the answer describes.
  async postBoth(path, body) {
    const text = await this.text("POST", path, body);
    return { page: parse(text), plain: JSON.parse(text) };
  }

  async get(path) {
    return JSON.parse(await this.text("GET", path));
  }

  async text(method, path, body = undefined) {
    const response = await fetch(`${this.url}${path}`, {
      method,
      headers: this.headers,
      body: body === undefined ? undefined : stringify(body),
    });
    const text = await response.text();
    if (response.status !== 200) throw new Error(`${method} ${path}: HTTP ${response.status}: ${text}`);
    return text;
  }

  table(key) {
    let t = this.copy.get(key);
    if (!t) this.copy.set(key, (t = new Map()));
    return t;
  }

  // ---- the listing and the deltas

  // Pages the listing to its end at one snapshot into the copy. Gives the snapshot and the
  // number of pages; fails on a document listed twice.
  async listSnapshot(selection = undefined) {
    let snapshot;
    let cursor;
    let pages = 0;
    const seen = new Set();
    for (;;) {
      const page = await this.post("/api/list_snapshot", { snapshot, cursor, selection, format: "json" });
      pages++;
      if (snapshot !== undefined && page.snapshot !== snapshot) {
        throw new Error(`the listing moved from snapshot ${snapshot} to ${page.snapshot}`);
      }
      snapshot = page.snapshot;
      for (const doc of page.values) {
        if (seen.has(doc._id)) throw new Error(`document ${doc._id} listed twice`);
        seen.add(doc._id);
        this.table(`${doc._component}/${doc._table}`).set(doc._id, strip(doc));
      }
      if (!page.hasMore) return { snapshot, pages };
      cursor = page.cursor;
    }
  }

  // Applies the deltas after `cursor` until an answer has no more; gives the new cursor. Fails
  // when one commit's timestamp is split over two pages.
  async followDeltas(cursor, selection = undefined) {
    for (;;) {
      const page = await this.post("/api/document_deltas", { cursor, selection, format: "json" });
      const stamps = new Set(page.values.map((v) => v._ts));
      if (this.lastDeltaTs !== undefined && stamps.has(this.lastDeltaTs)) {
        throw new Error(`the commit at ${this.lastDeltaTs} was split over two pages`);
      }
      for (const doc of page.values) {
        if (doc._ts <= cursor) throw new Error(`delta at ${doc._ts} not after the cursor ${cursor}`);
        const t = this.table(`${doc._component}/${doc._table}`);
        if (doc._deleted) t.delete(doc._id);
        else t.set(doc._id, strip(doc));
      }
      if (page.values.length > 0) this.lastDeltaTs = page.values[page.values.length - 1]._ts;
      cursor = page.cursor;
      if (!page.hasMore) return cursor;
    }
  }

  // ---- the data sync

  // One data sync page from `this.cursor` (none: a new sync), applied: truncates first, then the
  // values in order. Records the status; gives the answer.
  async syncPage(selection = undefined) {
    const page = await this.post("/api/v1/data/sync", { cursor: this.cursor ?? null, selection });
    for (const { component, table } of page.truncates) this.copy.set(`${component}/${table}`, new Map());
    for (const v of page.values) {
      const t = this.table(`${v.component}/${v.table}`);
      if (v.deleted) t.delete(v.value._id);
      else t.set(v.value._id, v.value);
    }
    if (this.syncId !== undefined && page.syncId !== this.syncId) {
      throw new Error(`the sync id changed from ${this.syncId} to ${page.syncId}`);
    }
    this.syncId = page.syncId;
    this.cursor = page.pagination.nextCursor;
    (this.statuses ??= []).push(page.status.type);
    return page;
  }

  // Pages until a page asked for after `done()` held reports upToDate.
  async syncUntil(done, selection = undefined) {
    for (;;) {
      const asked = done();
      const page = await this.syncPage(selection);
      if (page.status.type === "upToDate") {
        if (asked) return;
        await new Promise((r) => setTimeout(r, 20));
      }
    }
  }

  // The copy with plain objects, for comparisons: key -> sorted documents.
  snapshot() {
    const out = {};
    for (const [key, docs] of [...this.copy].sort(([a], [b]) => (a < b ? -1 : 1))) {
      if (docs.size === 0) continue;
      out[key] = [...docs.values()].map(canonical).sort(byId);
    }
    return out;
  }
}

// Timestamps are nanoseconds, beyond the integers a double holds exactly: every integer literal
// of 16 digits or more is read as a BigInt and written back as the same literal.
const BIG = "~bigint~";
function parse(text) {
  const marked = text.replace(/([:,[]\s*)(-?\d{16,})(?=\s*[,\]}])/g, `$1"${BIG}$2"`);
  return JSON.parse(marked, (_k, v) => (typeof v === "string" && v.startsWith(BIG) ? BigInt(v.slice(BIG.length)) : v));
}
function stringify(body) {
  const text = JSON.stringify(body, (_k, v) => (typeof v === "bigint" ? `${BIG}${v}` : v));
  return text.replace(/"~bigint~(-?\d+)"/g, "$1");
}

function strip(doc) {
  const out = {};
  for (const [k, v] of Object.entries(doc)) if (!META.has(k)) out[k] = v;
  return out;
}

// Keys in sorted order, at any depth.
export function canonical(v) {
  if (Array.isArray(v)) return v.map(canonical);
  if (v && typeof v === "object") {
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])]));
  }
  return v;
}

export const byId = (a, b) => (a._id < b._id ? -1 : a._id > b._id ? 1 : 0);
