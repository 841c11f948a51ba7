// The active schema, the one being checked, and how far its check of the stored documents is.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

// The one `_schemas` row in `state` ("active", "pending", ...), or null.
export function getSchemaByState(db, state) {
  return db
    .query("_schemas")
    .withIndex("by_state", (q) => q.eq("state", { state }))
    .unique();
}

export default queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const active = await getSchemaByState(db, "active");
    const pending = await getSchemaByState(db, "pending");
    const validated = await getSchemaByState(db, "validated");
    if (pending !== null && validated !== null) {
      throw new Error("Unexpectedly found both pending and validated schemas");
    }
    const inProgress = pending ?? validated;
    return { active: active?.schema, inProgress: inProgress?.schema };
  },
});

export const schemaValidationProgress = queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const pending = await getSchemaByState(db, "pending");
    if (pending === null) return null;
    const progress = await db
      .query("_schema_validation_progress")
      .withIndex("by_schema_id", (q) => q.eq("schemaId", pending._id))
      .first();
    if (progress === null) return null;
    return {
      numDocsValidated: Number(progress.numDocsValidated),
      totalDocs: progress.totalDocs === undefined || progress.totalDocs === null ? null : Number(progress.totalDocs),
    };
  },
});
