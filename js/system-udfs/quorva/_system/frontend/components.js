// The component instances of the deployment with their paths in the component tree.
import { componentIdArg } from "../../lib/reading.js";
import { queryPrivateSystem } from "../secretSystemTables.js";

// Paths from the root: "" for the root, the name for a child of the root, else the parent's
// path, "/" and the name. Each computed once; a parent missing (or a loop) counts as the root.
function componentPaths(rows) {
  const byId = new Map(rows.map((row) => [row._id, row]));
  const paths = new Map();
  const pathOf = (row) => {
    if (paths.has(row._id)) return paths.get(row._id);
    paths.set(row._id, "");
    const parent = row.parent === undefined || row.parent === null ? undefined : byId.get(row.parent);
    let path = "";
    if (row.parent !== undefined && row.parent !== null) {
      const parentPath = parent === undefined ? "" : pathOf(parent);
      path = parentPath === "" ? (row.name ?? "") : `${parentPath}/${row.name ?? ""}`;
    }
    paths.set(row._id, path);
    return path;
  };
  for (const row of rows) pathOf(row);
  return paths;
}

export const list = queryPrivateSystem("ViewData")({
  args: { componentId: componentIdArg },
  handler: async ({ db }) => {
    const rows = await db.query("_components").collect();
    const paths = componentPaths(rows);
    return rows.map((row) => ({
      id: row._id,
      name: row.name ?? null,
      path: paths.get(row._id),
      args: Object.fromEntries(row.args ?? []),
      state: row.state ?? "active",
      httpPrefix: row.httpPrefix ?? null,
    }));
  },
});
