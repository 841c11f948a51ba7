// The stored files: their count, a page of their metadata with URLs, one file, and in mutations
// deletion and upload URLs.
import { paginationOptsValidator } from "quorva/server";
import { v } from "quorva/values";
import { maximumBytesRead, maximumRowsRead } from "../paginationLimits.js";
import { queryGeneric } from "../secretSystemTables.js";
import { mutationGeneric, writeAuditLog } from "../server.js";

const componentId = v.optional(v.union(v.string(), v.null()));

async function withUrl(storage, file) {
  return { url: await storage.getUrl(file._id), ...file };
}

export const numFiles = queryGeneric("ViewData")({
  args: { componentId },
  handler: ({ db }) => db.system.query("_storage").count(),
});

export const fileMetadata = queryGeneric("ViewData")({
  args: {
    paginationOpts: paginationOptsValidator,
    filters: v.optional(
      v.object({
        minCreationTime: v.optional(v.number()),
        maxCreationTime: v.optional(v.number()),
        order: v.optional(v.union(v.literal("asc"), v.literal("desc"))),
      }),
    ),
    componentId,
  },
  handler: async ({ db, storage }, { paginationOpts, filters }) => {
    const min = filters?.minCreationTime;
    const max = filters?.maxCreationTime;
    const files = db.system.query("_storage");
    const indexed =
      min === undefined && max === undefined
        ? files
        : files.withIndex("by_creation_time", (q) => {
            const lower = min === undefined ? q : q.gte("_creationTime", min);
            return max === undefined ? lower : lower.lte("_creationTime", max);
          });
    const result = await indexed
      .order(filters?.order ?? "desc")
      .paginate({ maximumRowsRead, maximumBytesRead, ...paginationOpts });
    return {
      ...result,
      page: await Promise.all(result.page.map((file) => withUrl(storage, file))),
    };
  },
});

export const getFile = queryGeneric("ViewData")({
  args: { storageId: v.string(), componentId },
  handler: async ({ db, storage }, { storageId }) => {
    const id = db.system.normalizeId("_storage", storageId);
    if (id === null) return null;
    const file = await db.system.get(id);
    return file === null ? null : withUrl(storage, file);
  },
});

export const deleteFile = mutationGeneric("WriteData")({
  args: { storageId: v.id("_storage"), componentId },
  handler: async ({ storage }, { storageId }) => {
    await storage.delete(storageId);
    await writeAuditLog("delete_files", { storage_ids: [storageId] });
  },
});

export const deleteFiles = mutationGeneric("WriteData")({
  args: { storageIds: v.array(v.id("_storage")), componentId },
  handler: async ({ storage }, { storageIds }) => {
    for (const storageId of storageIds) await storage.delete(storageId);
    await writeAuditLog("delete_files", { storage_ids: storageIds });
  },
});

export const generateUploadUrl = mutationGeneric("WriteData")({
  args: { componentId },
  handler: async ({ storage }) => {
    const url = await storage.generateUploadUrl();
    await writeAuditLog("generate_upload_url", {});
    return url;
  },
});
