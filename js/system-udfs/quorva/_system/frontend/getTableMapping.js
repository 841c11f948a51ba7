// The tables the dashboard may show, by table number: the user tables and the two system tables
// of stored files and scheduled functions.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";
import { performOp } from "../server.js";

const MAX_TABLES = 1000;
const SHOWN_SYSTEM_TABLES = ["_scheduled_jobs", "_file_storage"];

export default queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: () => {
    const mapping = performOp("getTableMapping");
    const shown = Object.entries(mapping).filter(
      ([, name]) => !name.startsWith("_") || SHOWN_SYSTEM_TABLES.includes(name),
    );
    return Object.fromEntries(shown.slice(0, MAX_TABLES));
  },
});
