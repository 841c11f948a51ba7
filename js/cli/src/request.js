// The push of a functions folder: every definition folder bundled, and the request bodies of the
// staged push (start_push) and of the single-step push (push_config) made from them.
import { statSync } from "node:fs";
import path from "node:path";
import { bundleDefinitionFolder } from "./bundle.js";
import {
  UserError,
  libraryVersion,
  posix,
  readNodeSettings,
  scanDefinitionFolder,
} from "./project.js";

// `--dir` names the project folder, whose functions live in its `quorva/` folder; a folder without
// a `quorva/` folder inside is taken as the functions folder itself (`<project>/quorva` named
// directly). Gives the folder and its name as the user wrote it, for messages.
function functionsFolder(typed) {
  const dir = path.resolve(typed);
  let stat;
  try {
    stat = statSync(dir);
  } catch {
    throw new UserError(`The folder ${typed} does not exist`);
  }
  if (!stat.isDirectory()) throw new UserError(`${typed} is not a folder`);
  try {
    if (statSync(path.join(dir, "quorva")).isDirectory()) {
      return { dir: path.join(dir, "quorva"), shown: `${typed.replace(/\/+$/, "")}/quorva`, typed };
    }
  } catch {
    // no quorva/ inside: `dir` is the functions folder itself
  }
  return { dir, shown: typed, typed };
}

// The app and the component definitions it uses (directly or through other components), each
// bundled; component folders in definition-path order.
export async function bundleProject(folder) {
  const { dir, shown, typed } = functionsFolder(folder);
  const projectDir = path.dirname(dir);
  const node = readNodeSettings(projectDir);
  const options = { functionsDir: dir, externalPackages: node.externalPackages };

  const app = await bundleDefinitionFolder(scanDefinitionFolder(dir), options);
  const components = new Map();
  let pending = [...app.dependencyDirs];
  while (pending.length > 0) {
    const round = pending.filter(([definitionPath]) => !components.has(definitionPath));
    for (const [definitionPath] of round) components.set(definitionPath, null);
    const bundled = await Promise.all(
      round.map(([, folder]) => bundleDefinitionFolder(scanDefinitionFolder(folder), options)),
    );
    pending = [];
    round.forEach(([definitionPath], i) => {
      components.set(definitionPath, bundled[i]);
      pending.push(...bundled[i].dependencyDirs);
    });
  }
  const componentList = [...components.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([definitionPath, bundle]) => ({ definitionPath, ...bundle }));
  return {
    functionsDir: dir,
    // The folders as the user named them: the functions folder and the --dir given.
    shownDir: shown,
    typedDir: typed,
    functions: `${posix(path.relative(projectDir, dir))}/`,
    udfServerVersion: libraryVersion(),
    app,
    components: componentList,
    nodeDependencies: node.nodeDependencies,
    nodeVersion: node.nodeVersion,
  };
}

// The body of start_push (also of evaluate_push and evaluate_schema).
export function startPushRequest(project, { adminKey, dryRun = false }) {
  return {
    adminKey,
    functions: project.functions,
    appDefinition: {
      definition: project.app.definition,
      dependencies: project.app.dependencies,
      schema: project.app.schema,
      changedModules: project.app.functions,
      udfServerVersion: project.udfServerVersion,
    },
    componentDefinitions: project.components.map((c) => {
      if (c.definition === null) {
        throw new UserError(`The component folder ${c.definitionPath} has no quorva.config`);
      }
      return {
        definitionPath: c.definitionPath,
        definition: c.definition,
        dependencies: c.dependencies,
        schema: c.schema,
        functions: c.functions,
        udfServerVersion: project.udfServerVersion,
      };
    }),
    nodeDependencies: project.nodeDependencies,
    nodeVersion: project.nodeVersion ?? null,
    dryRun,
  };
}

// The body of the single-step push: the app's modules with its schema; it carries no
// components and no definition.
export function pushConfigRequest(project, { adminKey }) {
  const modules = [...project.app.functions];
  if (project.app.schema) modules.push(project.app.schema);
  const body = {
    config: { functions: project.functions, authInfo: [] },
    modules,
    adminKey,
    udfServerVersion: project.udfServerVersion,
    nodeDependencies: project.nodeDependencies,
  };
  if (project.nodeVersion !== undefined) body.nodeVersion = project.nodeVersion;
  return body;
}
