import { mutation, query } from "quorva/server";
import { v } from "quorva/values";

export const add = mutation({
  args: { text: v.string() },
  handler: async (ctx, { text }) => ctx.db.insert("notes", { text }),
});

export const list = query(async (ctx) => {
  const rows = await ctx.db.query("notes").collect();
  return rows.map((row) => row.text);
});
