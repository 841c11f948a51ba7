// The web streams, and the glue between script streams and the host's byte streams. The
// published implementation defines the stream classes on the global object (writable,
// configurable, not enumerable) when the runtime module is evaluated.
import "web-streams-polyfill/polyfill";
import { throwUncatchableDeveloperError } from "./helpers.js";
import { performAsyncOp, performOp } from "./syscall.js";

// The implementation moves every buffer a byte stream is given with the first of
// `ArrayBuffer.prototype.transfer` and `structuredClone` it finds, chosen on first use. The
// engine has no `transfer`, and the runtime's `structuredClone` refuses transfer lists (ending
// the run), so one enqueue here, before `setup` installs it, makes the choice neither: a buffer
// stays with the views made over it.
new ReadableStream({
  type: "bytes",
  start(controller) {
    controller.enqueue(new Uint8Array(1));
  },
});

// Names a new host stream fed from `stream` (a readable stream of bytes), or an empty one
// without a stream. The id is returned at once; the chunks follow as the stream yields them.
export function constructStreamId(stream) {
  if (stream === undefined || stream === null) {
    const id = performOp("stream/create");
    performOp("stream/extend", id, undefined, true);
    return id;
  }
  // Taken first, so that a stream already being read is refused before a host stream exists.
  const reader = stream.getReader();
  const id = performOp("stream/create");
  pump(reader, id);
  return id;
}

async function pump(reader, id) {
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        performOp("stream/extend", id, undefined, true);
        return;
      }
      performOp("stream/extend", id, value instanceof ArrayBuffer ? new Uint8Array(value) : value, false);
    }
  } catch (error) {
    // A source that fails, or yields what is not bytes, must not pass for a whole body, nor leave
    // the host waiting for a chunk that never comes (an HTTP response would hang until the time
    // limit): the run ends here with the stream's error.
    reader.cancel(error).catch(() => {});
    throwUncatchableDeveloperError(`Uncaught ${describeError(error)}`);
  }
}

// "Name: message" of a thrown error, or the text of any other thrown value.
function describeError(error) {
  try {
    if (error instanceof Error) return error.message ? `${error.name}: ${error.message}` : error.name;
    return String(error);
  } catch {
    return "a value that cannot be shown";
  }
}

// A byte stream over the host stream `id`: each pull reads the next non-empty part.
export function extractStream(id) {
  return new ReadableStream({
    type: "bytes",
    async pull(controller) {
      for (;;) {
        const part = await performAsyncOp("stream/readPart", id);
        if (part.done) {
          controller.close();
          // A reader waiting with its own buffer is told that nothing more comes.
          controller.byobRequest?.respond(0);
          return;
        }
        if (part.value.byteLength > 0) {
          controller.enqueue(part.value);
          return;
        }
      }
    },
  });
}

export function setupStreams(global) {
  // A copy of a stream whose bytes pass through the host.
  Object.defineProperty(global.ReadableStream.prototype, "_persist", {
    value: function _persist() {
      return extractStream(constructStreamId(this));
    },
    writable: true,
    enumerable: false,
    configurable: true,
  });
}
