import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";

export default defineSchema({
  messages: defineTable({ author: v.string(), body: v.string() }).index("by_author", ["author"]),
  ticks: defineTable({ at: v.number() }),
});
