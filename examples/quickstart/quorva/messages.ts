import { mutation, query } from "quorva/server";
import { v } from "quorva/values";

// Stores one message and answers its id.
export const send = mutation({
  args: { author: v.string(), body: v.string() },
  handler: async (ctx, { author, body }) => ctx.db.insert("messages", { author, body }),
});

// The newest 100 messages, newest first.
export const list = query({
  args: {},
  handler: async (ctx) => ctx.db.query("messages").order("desc").take(100),
});

// One message by its id, or null.
export const get = query({
  args: { id: v.id("messages") },
  handler: async (ctx, { id }) => ctx.db.get(id),
});

// The newest 10 messages of one author, through the index on the author.
export const byAuthor = query({
  args: { author: v.string() },
  handler: async (ctx, { author }) =>
    ctx.db
      .query("messages")
      .withIndex("by_author", (q) => q.eq("author", author))
      .order("desc")
      .take(10),
});
