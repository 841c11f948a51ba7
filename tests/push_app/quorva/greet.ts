"use node";
// A Node action with an npm package that the server installs (quorva.json's externalPackages).
import { action } from "quorva/server";
import { v } from "quorva/values";
import { greet } from "quorva-sample-dep";

export const hello = action({
  args: { name: v.string() },
  handler: async (_ctx, { name }) => `${greet(name)} from Node ${process.versions.node.split(".")[0]}`,
});
