import { anyApi, internalMutation, mutation, paginationOptsValidator, query, QuorvaError } from "quorva/server";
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
  returns: v.union(v.null(), v.object({ _id: v.id("notes"), _creationTime: v.number(), author: v.string(), body: v.string() })),
  handler: async (ctx, { id }) => ctx.db.get(id),
});

export const add = mutation({
  args: { author: v.string(), body: v.string() },
  returns: v.id("notes"),
  handler: async (ctx, { author, body }) => {
    if (body.length === 0) throw new QuorvaError({ code: "empty" });
    const id = await ctx.db.insert("notes", { author, body });
    await ctx.scheduler.runAfter(1000, anyApi.notes.pin, { id });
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
