// Reads a whole table so that the caller's subscription follows its every change; the answer is
// a fresh random number each time, which tells the watcher that the table changed.
import { v } from "quorva/values";
import { query } from "../server.js";

export default query("ViewData")({
  args: { tableName: v.string() },
  handler: async ({ db }, { tableName }) => {
    await db.query(tableName).count();
    return Math.random();
  },
});
