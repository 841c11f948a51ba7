import { componentArg, mutation, query } from "quorva/server";

export const value = query(async (ctx) => {
  const row = await ctx.db.query("counts").first();
  return { value: row?.value ?? componentArg(ctx, "start"), label: process.env.LABEL ?? null };
});

export const increment = mutation(async (ctx) => {
  const row = await ctx.db.query("counts").first();
  if (row === null) await ctx.db.insert("counts", { value: componentArg(ctx, "start") + 1 });
  else await ctx.db.patch(row._id, { value: row.value + 1 });
});
