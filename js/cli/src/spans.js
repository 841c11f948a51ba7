// The trace spans of one push, reported to the server when the push is over. Ids and times go on
// the wire as the URL-safe base64 of their bytes, least significant byte first.
import { randomBytes } from "node:crypto";

// Nanoseconds since the Unix epoch: the wall clock once, then the monotonic clock.
const epochOffsetNs = BigInt(Date.now()) * 1_000_000n - process.hrtime.bigint();
const nowNs = () => epochOffsetNs + process.hrtime.bigint();

function u64(value) {
  const bytes = Buffer.alloc(8);
  bytes.writeBigUInt64LE(value);
  return bytes.toString("base64url");
}

function properties(props) {
  return Object.fromEntries(Object.entries(props).map(([k, v]) => [k, String(v)]));
}

export class SpanRecorder {
  constructor() {
    this.traceId = randomBytes(16);
    this.spans = [];
  }

  // Starts a span under `parent` (a span, or none for the root); `end()` finishes it.
  start(name, parent = null, props = {}) {
    const span = {
      name,
      spanId: randomBytes(8),
      parentId: parent ? parent.spanId : Buffer.alloc(8),
      begin: nowNs(),
      duration: null,
      props: { ...props },
      events: [],
      end: (more = {}) => {
        if (span.duration === null) {
          Object.assign(span.props, more);
          span.duration = nowNs() - span.begin;
        }
      },
      event: (eventName, eventProps = {}) =>
        span.events.push({ name: eventName, at: nowNs(), props: eventProps }),
    };
    this.spans.push(span);
    return span;
  }

  // Runs `fn` inside a span that ends when it settles.
  async within(name, parent, fn, props = {}) {
    const span = this.start(name, parent, props);
    try {
      return await fn(span);
    } finally {
      span.end();
    }
  }

  // The finished spans as `SerializedCompletedSpan` records, in the order they began.
  serialize() {
    return this.spans
      .filter((s) => s.duration !== null)
      .map((s) => ({
        traceId: this.traceId.toString("base64url"),
        parentId: s.parentId.toString("base64url"),
        spanId: s.spanId.toString("base64url"),
        beginTimeUnixNs: u64(s.begin),
        durationNs: u64(s.duration),
        name: s.name,
        properties: properties(s.props),
        events: s.events.map((e) => ({
          name: e.name,
          timestampUnixNs: u64(e.at),
          properties: properties(e.props),
        })),
      }));
  }
}
