// The file storage services of the server library: a blob's bytes go to the host as a stream,
// and a stored file comes back as a blob over a stream.
import { performAsyncOp } from "./syscall.js";
import { constructStreamId, extractStream } from "./06_streams.js";
import { Blob, blobIsStreaming } from "./09_file.js";

export async function storeBlob({ blob, options }) {
  if (!(blob instanceof Blob)) {
    throw new Error(
      "store() expects a Blob. If you are trying to store a Request, `await request.blob()` will give you the correct input.",
    );
  }
  // An empty blob in memory has no bytes to stream.
  const streamId =
    blob.size === 0 && !blobIsStreaming(blob) ? null : constructStreamId(blob.stream());
  const sha256 = options?.sha256;
  const digest = sha256 === undefined || sha256 === null ? undefined : `sha-256=${sha256}`;
  return await performAsyncOp("storage/store", streamId, blob.type, String(blob.size), digest);
}

export async function getBlob({ storageId }) {
  if (typeof storageId !== "string") {
    throw new Error(`storage.get requires a string storageId but received ${typeof storageId}`);
  }
  const file = await performAsyncOp("storage/get", storageId);
  if (file === null) {
    return null;
  }
  return Blob.fromStream(
    extractStream(file.bodyStreamId),
    Number(file.contentLength),
    file.contentType ?? "",
  );
}
