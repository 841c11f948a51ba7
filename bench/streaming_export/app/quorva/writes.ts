import { mutation } from "quorva/server";

export const insertMany = mutation(async (ctx, { table, docs }) => {
  const ids = [];
  for (const d of docs) ids.push(await ctx.db.insert(table, d));
  return ids;
});

export const touch = mutation(async (ctx, { ids, at }) => {
  for (const id of ids) await ctx.db.patch(id, { touched: at });
});
