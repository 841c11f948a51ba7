// The user tables' names for the command-line tool, as one page.
import { paginationOptsValidator } from "quorva/server";
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";
import { performOp } from "../server.js";

export default queryPrivateSystem("ViewData")({
  args: { paginationOpts: paginationOptsValidator, componentId: componentIdArg },
  handler: () => {
    const names = Object.values(performOp("getTableMapping")).filter((n) => !n.startsWith("_"));
    return { page: names.map((name) => ({ name })), isDone: true, continueCursor: "end" };
  },
});
