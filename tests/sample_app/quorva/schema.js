import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";

export default defineSchema({
  notes: defineTable({
    author: v.string(),
    body: v.string(),
    pinned: v.optional(v.boolean()),
    embedding: v.optional(v.array(v.float64())),
  })
    .index("by_author", ["author"])
    .index("by_pinned", { fields: ["pinned", "author"], staged: true })
    .searchIndex("search_body", { searchField: "body", filterFields: ["author"] })
    .vectorIndex("by_embedding", {
      vectorField: "embedding",
      dimensions: 3,
      filterFields: ["author"],
    }),
  tags: defineTable(
    v.union(
      v.object({ kind: v.literal("label"), name: v.string() }),
      v.object({ kind: v.literal("color"), rgb: v.int64() }),
    ),
  ),
});
