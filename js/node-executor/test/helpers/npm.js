// The dependency-build tests' npm: the machine's own, kept off the network and out of the home
// directory, installing a committed tarball (fixtures/make_sample_dep.sh) as a file: dependency.
import path from "node:path";
import { fileURLToPath } from "node:url";

const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "fixtures");
export const sampleDep = {
  package: "quorva-sample-dep",
  version: `file:${path.join(fixtures, "quorva-sample-dep-1.0.0.tgz")}`,
};

// Environment for a process that runs npm: nothing may leave the machine (the file: dependency
// needs no registry), and npm's cache goes to the given directory.
export function offlineNpmEnv(cacheDir) {
  return {
    npm_config_offline: "true",
    npm_config_audit: "false",
    npm_config_fund: "false",
    npm_config_update_notifier: "false",
    npm_config_cache: cacheDir,
  };
}
