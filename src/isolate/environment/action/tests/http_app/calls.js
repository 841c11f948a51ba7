// The functions the HTTP action tests' router calls, and an action that searches a vector index.
import { action, anyApi, mutation, query } from "quorva/server";

export const count = query(async (ctx) => (await ctx.db.query("hits").collect()).length);

export const add = mutation(async (ctx, { n }) => {
  await ctx.db.insert("hits", { n });
  return n;
});

export const twice = action(async (_ctx, { n }) => n * 2);

export const boom = query(async () => {
  throw new Error("boom from a query");
});

export const authorOf = query(async (ctx, { id }) => (await ctx.db.get(id))?.author ?? null);

// The authors of the two documents nearest to `vector` (of `author` only, when given), best first.
export const nearest = action(async (ctx, { vector, author }) => {
  const filter = author === undefined ? {} : { filter: (q) => q.eq("author", author) };
  const hits = await ctx.vectorSearch("docs", "by_embedding", { vector, limit: 2, ...filter });
  return Promise.all(
    hits.map(async ({ _id, _score }) => ({
      author: await ctx.runQuery(anyApi.calls.authorOf, { id: _id }),
      score: _score,
    })),
  );
});
