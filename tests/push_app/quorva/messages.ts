import { anyApi, action, internalMutation, mutation, query } from "quorva/server";
import { v } from "quorva/values";

export const list = query({
  args: { author: v.string() },
  handler: async (ctx, { author }) => {
    const rows = await ctx.db
      .query("messages")
      .withIndex("by_author", (q) => q.eq("author", author))
      .collect();
    return rows.map((row) => row.body);
  },
});

export const count = query(async (ctx) => ctx.db.query("messages").count());

export const add = mutation({
  args: { author: v.string(), body: v.string() },
  handler: async (ctx, { author, body }) => ctx.db.insert("messages", { author, body }),
});

// An isolate action: reads through a query, writes through a mutation.
export const addAndCount = action({
  args: { author: v.string(), body: v.string() },
  handler: async (ctx, args) => {
    await ctx.runMutation(anyApi.messages.add, args);
    const total = await ctx.runQuery(anyApi.messages.count, {});
    return `${args.author} wrote message ${total}`;
  },
});

export const tick = internalMutation(async (ctx) => {
  await ctx.db.insert("ticks", { at: Date.now() });
});
