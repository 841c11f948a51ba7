// A sync protocol client: one WebSocket session to the server's /api/sync, the client's query
// set and results, mutations and actions with their responses, authentication, events, and
// reconnection that carries the session on (connectionCount + 1, the last close reason, the
// largest timestamp seen; the token and every query sent again).
//
// Transitions apply only when their startVersion equals the client's current version; a
// TransitionChunk sequence is joined (parts 0 .. totalParts - 1, in order) and read as the one
// Transition it carries. Anything else out of order is recorded in `protocolErrors`.
import { randomUUID } from "node:crypto";
import WebSocket from "ws";

const ZERO_TS = "AAAAAAAAAAA=";

// A timestamp on the wire: standard Base64 of its 8 little-endian bytes.
export function decodeTs(text) {
  return Buffer.from(text, "base64").readBigUInt64LE(0);
}

function sameVersion(a, b) {
  return a.querySet === b.querySet && a.identity === b.identity && a.ts === b.ts;
}

export class SyncClient {
  // `url`: ws://host:port/api/sync or ws://host:port/api/{version}/sync. `options.headers`: extra
  // handshake headers (for example "quorva-client"); `options.perMessageDeflate`.
  constructor(url, options = {}) {
    this.url = url;
    this.options = options;
    this.sessionId = randomUUID();
    this.connectionCount = 0;
    this.lastCloseReason = "InitialConnect";
    this.maxObservedTs = null;
    this.token = { tokenType: "None" };
    this.identityVersion = 0;
    this.querySetVersion = 0;
    this.queries = new Map(); // queryId -> { udfPath, args }
    this.nextQueryId = 0;
    this.nextRequestId = 0;
    this.version = { querySet: 0, identity: 0, ts: ZERO_TS };
    this.results = new Map(); // queryId -> { value } | { error }
    this.pending = new Map(); // requestId -> { resolve }
    this.chunks = [];
    this.received = []; // every server message, by type, in order
    this.protocolErrors = [];
    this.listeners = [];
    this.closed = null; // { code, reason } once the socket closed
    this.ws = null;
  }

  // Opens the socket and sends Connect; resolves once the socket is open.
  connect() {
    this.closed = null;
    const ws = new WebSocket(this.url, {
      headers: this.options.headers ?? {},
      perMessageDeflate: this.options.perMessageDeflate ?? false,
    });
    this.ws = ws;
    ws.on("message", (data, isBinary) => {
      if (!isBinary) this.#receive(data.toString("utf8"));
    });
    ws.on("close", (code, reason) => {
      this.closed = { code, reason: reason.toString("utf8") };
      this.#notify();
    });
    ws.on("error", (e) => {
      this.closed = this.closed ?? { code: 0, reason: String(e.message) };
      this.#notify();
    });
    return new Promise((resolve, reject) => {
      ws.once("open", () => {
        const connect = {
          type: "Connect",
          sessionId: this.sessionId,
          connectionCount: this.connectionCount,
          lastCloseReason: this.lastCloseReason,
          clientTs: Date.now(),
        };
        if (this.maxObservedTs !== null) connect.maxObservedTimestamp = this.maxObservedTs;
        this.send(connect);
        resolve();
      });
      ws.once("error", reject);
    });
  }

  // Closes this socket and opens the next one of the same session: the version starts over, the
  // token and the whole query set are sent again.
  async reconnect(reason = "Reconnect") {
    if (this.ws && this.closed === null) {
      const gone = new Promise((r) => this.ws.once("close", r));
      this.ws.terminate();
      await gone;
    }
    this.connectionCount += 1;
    this.lastCloseReason = reason;
    this.version = { querySet: 0, identity: 0, ts: ZERO_TS };
    this.querySetVersion = 0;
    this.identityVersion = 0;
    this.results.clear();
    this.chunks = [];
    await this.connect();
    if (this.token.tokenType !== "None") this.#sendAuthenticate();
    if (this.queries.size > 0) {
      const modifications = [...this.queries].map(([queryId, q]) => ({
        type: "Add",
        queryId,
        udfPath: q.udfPath,
        args: q.args,
      }));
      this.#modify(modifications);
    }
  }

  send(message) {
    this.ws.send(JSON.stringify(message));
  }
  sendRaw(text) {
    this.ws.send(text);
  }

  subscribe(udfPath, args = {}) {
    const queryId = this.nextQueryId++;
    this.queries.set(queryId, { udfPath, args: [args] });
    this.#modify([{ type: "Add", queryId, udfPath, args: [args] }]);
    return queryId;
  }
  unsubscribe(queryId) {
    this.queries.delete(queryId);
    this.#modify([{ type: "Remove", queryId }]);
  }

  // Resolves with the MutationResponse / ActionResponse message.
  mutation(udfPath, args = {}) {
    return this.#request("Mutation", udfPath, args);
  }
  action(udfPath, args = {}) {
    return this.#request("Action", udfPath, args);
  }

  // `token`: { tokenType: "User", value } or { tokenType: "Admin", value } or { tokenType: "None" }.
  authenticate(token) {
    this.token = token;
    this.#sendAuthenticate();
  }

  event(eventType, event) {
    this.send({ type: "Event", eventType, event });
  }

  // Waits until `predicate()` holds (checked after every message and close), at most `ms`.
  waitFor(predicate, ms = 30000) {
    if (predicate()) return Promise.resolve(true);
    return new Promise((resolve) => {
      const entry = {
        check: () => {
          if (!predicate()) return false;
          clearTimeout(timer);
          resolve(true);
          return true;
        },
      };
      const timer = setTimeout(() => {
        this.listeners = this.listeners.filter((l) => l !== entry);
        resolve(false);
      }, ms);
      this.listeners.push(entry);
    });
  }

  // Calls `callback()` after every message and on close, for as long as the client lives.
  onChange(callback) {
    this.listeners.push({ check: () => (callback(), false) });
  }

  countOf(type) {
    return this.received.filter((m) => m.type === type).length;
  }
  lastOf(type) {
    for (let i = this.received.length - 1; i >= 0; --i) {
      if (this.received[i].type === type) return this.received[i];
    }
    return undefined;
  }

  // Stops reading from the socket (the server's writes then back up).
  pause() {
    this.ws._socket.pause();
  }
  resume() {
    this.ws._socket.resume();
  }
  close() {
    if (this.ws && this.closed === null) this.ws.close(1000);
  }

  #sendAuthenticate() {
    this.identityVersion += 1;
    this.send({ type: "Authenticate", baseVersion: this.identityVersion - 1, ...this.token });
  }

  #modify(modifications) {
    const baseVersion = this.querySetVersion;
    this.querySetVersion += 1;
    this.send({
      type: "ModifyQuerySet",
      baseVersion,
      newVersion: this.querySetVersion,
      modifications,
    });
  }

  #request(type, udfPath, args) {
    const requestId = this.nextRequestId++;
    return new Promise((resolve) => {
      this.pending.set(requestId, resolve);
      this.send({ type, requestId, udfPath, args: [args] });
    });
  }

  #notify() {
    this.listeners = this.listeners.filter((l) => !l.check());
  }

  #receive(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      this.protocolErrors.push(`unreadable message: ${e.message}`);
      return;
    }
    this.received.push(message);
    if (message.type === "TransitionChunk") {
      this.#chunk(message);
    } else if (message.type === "Transition") {
      this.#transition(message);
    } else if (message.type === "MutationResponse" || message.type === "ActionResponse") {
      const resolve = this.pending.get(message.requestId);
      this.pending.delete(message.requestId);
      if (resolve) resolve(message);
      if (message.ts && (this.maxObservedTs === null || decodeTs(message.ts) > decodeTs(this.maxObservedTs))) {
        this.maxObservedTs = message.ts;
      }
    }
    this.#notify();
  }

  #chunk(message) {
    if (message.partNumber !== this.chunks.length) {
      this.protocolErrors.push(`chunk ${message.partNumber} after ${this.chunks.length} parts`);
      this.chunks = [];
      return;
    }
    this.chunks.push(message);
    if (this.chunks.length < message.totalParts) return;
    const text = this.chunks.map((c) => c.chunk).join("");
    this.chunks = [];
    if (String(Buffer.byteLength(text, "utf8")) !== message.transitionId) {
      this.protocolErrors.push(`joined ${Buffer.byteLength(text)} bytes, id ${message.transitionId}`);
    }
    const transition = JSON.parse(text);
    transition.joinedFromChunks = message.totalParts;
    this.received.push(transition);
    this.#transition(transition);
  }

  #transition(t) {
    if (!sameVersion(t.startVersion, this.version)) {
      this.protocolErrors.push(
        `transition from ${JSON.stringify(t.startVersion)} at ${JSON.stringify(this.version)}`,
      );
      return;
    }
    for (const m of t.modifications) {
      if (m.type === "QueryUpdated") this.results.set(m.queryId, { value: m.value });
      else if (m.type === "QueryFailed") this.results.set(m.queryId, { error: m.errorMessage });
      else if (m.type === "QueryRemoved") this.results.delete(m.queryId);
    }
    this.version = t.endVersion;
    if (this.maxObservedTs === null || decodeTs(t.endVersion.ts) > decodeTs(this.maxObservedTs)) {
      this.maxObservedTs = t.endVersion.ts;
    }
  }
}
