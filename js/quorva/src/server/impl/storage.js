// ctx.storage: stored files' URLs and metadata in queries, and in mutations also upload URLs and
// deletion. Actions' `store` and `get` go through the runtime's own Blob services.

import { performAsyncSyscall, performJsSyscall } from "./syscall.js";
import { version } from "./version.js";

function checkStorageId(storageId, call) {
  if (typeof storageId !== "string") throw new Error(`\`${call}\` takes a storage id`);
  return storageId;
}

function request(extra) {
  return { ...extra, version };
}

export function setupStorageReader(requestId) {
  return {
    getUrl: (storageId) =>
      performAsyncSyscall(
        "1.0/storageGetUrl",
        request({ requestId, storageId: checkStorageId(storageId, "storage.getUrl") }),
      ),
    getMetadata: (storageId) =>
      performAsyncSyscall(
        "1.0/storageGetMetadata",
        request({ requestId, storageId: checkStorageId(storageId, "storage.getMetadata") }),
      ),
  };
}

export function setupStorageWriter(requestId) {
  return {
    ...setupStorageReader(requestId),
    generateUploadUrl: () =>
      performAsyncSyscall("1.0/storageGenerateUploadUrl", request({ requestId })),
    async delete(storageId) {
      await performAsyncSyscall(
        "1.0/storageDelete",
        request({ requestId, storageId: checkStorageId(storageId, "storage.delete") }),
      );
    },
  };
}

export function setupStorageActionWriter(requestId) {
  return {
    ...setupStorageWriter(requestId),
    store: (blob, options) =>
      performJsSyscall("storage/storeBlob", { requestId, blob, options, version }),
    get: (storageId) =>
      performJsSyscall("storage/getBlob", {
        requestId,
        storageId: checkStorageId(storageId, "storage.get"),
        version,
      }),
  };
}
