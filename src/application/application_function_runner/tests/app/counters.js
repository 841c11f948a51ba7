// Counters for the dispatch tests: each counter is one document, incremented by read-modify-write.
import { mutation, query } from "quorva/server";

export const create = mutation(async (ctx) => ctx.db.insert("counters", { value: 0 }));

export const increment = mutation(async (ctx, { id }) => {
  const row = await ctx.db.get(id);
  const value = row.value + 1;
  await ctx.db.patch(id, { value });
  console.log("counter at", value);
  return value;
});

// Stages its write, then throws: nothing may be committed.
export const incrementThenThrow = mutation(async (ctx, { id }) => {
  const row = await ctx.db.get(id);
  await ctx.db.patch(id, { value: row.value + 1 });
  console.log("about to throw");
  throw new Error("counter refused");
});

export const value = query(async (ctx, { id }) => (await ctx.db.get(id)).value);
