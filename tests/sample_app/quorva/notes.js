import {
  anyApi,
  createFunctionHandle,
  internalMutation,
  mutation,
  paginationOptsValidator,
  query,
  QuorvaError,
} from "quorva/server";
import { v } from "quorva/values";

export const list = query({
  args: { author: v.string(), paginationOpts: paginationOptsValidator },
  handler: async (ctx, { author, paginationOpts }) =>
    ctx.db
      .query("notes")
      .withIndex("by_author", (q) => q.eq("author", author))
      .order("desc")
      .paginate(paginationOpts),
});

export const get = query({
  args: { id: v.id("notes") },
  returns: v.union(
    v.null(),
    v.object({
      _id: v.id("notes"),
      _creationTime: v.number(),
      author: v.string(),
      body: v.string(),
    }),
  ),
  handler: async (ctx, { id }) => ctx.db.get(id),
});

export const add = mutation({
  args: { author: v.string(), body: v.string() },
  returns: v.id("notes"),
  handler: async (ctx, { author, body }) => {
    if (body.length === 0) throw new QuorvaError({ code: "empty" });
    return ctx.db.insert("notes", { author, body });
  },
});

export const addPinnedLater = mutation({
  args: { author: v.string(), body: v.string(), delayMs: v.number() },
  handler: async (ctx, { author, body, delayMs }) => {
    const id = await ctx.db.insert("notes", { author, body });
    await ctx.scheduler.runAfter(delayMs, anyApi.notes.pin, { id });
    return id;
  },
});

export const pin = internalMutation({
  args: { id: v.id("notes") },
  handler: async (ctx, { id }) => {
    await ctx.db.patch(id, { pinned: true });
  },
});

export const count = query(async (ctx) => ctx.db.query("notes").count());

export const search = query({
  args: { text: v.string(), author: v.optional(v.string()) },
  handler: async (ctx, { text, author }) => {
    const hits = await ctx.db
      .query("notes")
      .withSearchIndex("search_body", (q) =>
        author === undefined ? q.search("body", text) : q.search("body", text).eq("author", author),
      )
      .take(10);
    return hits.filter((note) => note.pinned !== false);
  },
});

export const unpinned = query(async (ctx) =>
  ctx.db
    .query("notes")
    .filter((q) => q.or(q.eq(q.field("pinned"), false), q.eq(q.field("pinned"), undefined)))
    .collect(),
);

export const rewrite = mutation({
  args: { id: v.id("notes"), body: v.string() },
  handler: async (ctx, { id, body }) => {
    const note = await ctx.db.get("notes", id);
    if (note === null) throw new QuorvaError({ code: "missing", id });
    await ctx.db.replace("notes", id, { author: note.author, body });
    return ctx.runQuery(anyApi.notes.get, { id });
  },
});

export const remove = mutation({
  args: { id: v.id("notes"), attachment: v.optional(v.id("_storage")) },
  handler: async (ctx, { id, attachment }) => {
    await ctx.db.delete(id);
    if (attachment !== undefined) {
      const meta = await ctx.storage.getMetadata(attachment);
      if (meta !== null) await ctx.storage.delete(attachment);
    }
    const handle = await createFunctionHandle(anyApi.notes.pin);
    return { scheduled: await ctx.db.system.query("_scheduled_functions").take(5), handle };
  },
});

export const whoami = query(async (ctx) => ({
  identity: await ctx.auth.getUserIdentity(),
  fn: await ctx.getFunctionMetadata(),
}));

export const cancelScheduled = mutation({
  args: { id: v.id("_scheduled_functions") },
  handler: async (ctx, { id }) => {
    await ctx.scheduler.cancel(id);
    return ctx.db.system.get(id);
  },
});

export const scheduled = query(async (ctx) =>
  ctx.db.system.query("_scheduled_functions").collect(),
);

export const pinByHandle = mutation({
  args: { id: v.id("notes") },
  handler: async (ctx, { id }) => {
    const handle = await createFunctionHandle(anyApi.notes.pin);
    await ctx.runMutation(handle, { id });
    return { note: await ctx.db.get(id), count: await ctx.runQuery(anyApi.notes.count, {}) };
  },
});
