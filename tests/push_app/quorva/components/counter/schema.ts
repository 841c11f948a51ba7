import { defineSchema, defineTable } from "quorva/server";
import { v } from "quorva/values";

export default defineSchema({ counts: defineTable({ value: v.number() }) });
