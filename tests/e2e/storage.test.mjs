// File storage through the server as `make run` starts it (scripts/run, no origin options): the
// upload and file URLs that functions generate are on the listen address, an upload to such a URL
// stores the file and the file URL serves it; from a mutation and from an action alike.
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { REPO_ROOT, freshServerData, postJson, push } from "./harness.mjs";

function storageProject(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorva-storage-app-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  cpSync(path.join(REPO_ROOT, "examples/quickstart"), dir, { recursive: true });
  writeFileSync(
    path.join(dir, "quorva/files.ts"),
    `import { action, mutation } from "quorva/server";
import { v } from "quorva/values";

export const uploadUrl = mutation({
  args: {},
  handler: async (ctx) => ctx.storage.generateUploadUrl(),
});
export const fileUrl = mutation({
  args: { id: v.string() },
  handler: async (ctx, { id }) => ctx.storage.getUrl(id),
});
export const uploadUrlInAction = action({
  args: {},
  handler: async (ctx) => ctx.storage.generateUploadUrl(),
});
export const fileUrlInAction = action({
  args: { id: v.string() },
  handler: async (ctx, { id }) => ctx.storage.getUrl(id),
});
`,
  );
  return dir;
}

async function call(server, kind, fnPath, args = {}) {
  const answer = await postJson(`${server.url}/api/${kind}`, { path: fnPath, args, format: "json" });
  assert.equal(answer.status, "success", `${kind} ${fnPath}: ${JSON.stringify(answer)}\n${server.log()}`);
  return answer.value;
}

test("upload and file URLs on the listen address, from a mutation and an action", async (t) => {
  const start = await freshServerData(t, { db: "sqlite", prefix: "quorva-storage-", instanceName: "quorva" });
  const server = await start();
  t.after(() => server.stop());
  await push(server, storageProject(t));

  for (const [kind, upload, get] of [
    ["mutation", "files:uploadUrl", "files:fileUrl"],
    ["action", "files:uploadUrlInAction", "files:fileUrlInAction"],
  ]) {
    const uploadUrl = await call(server, kind, upload);
    assert.ok(
      uploadUrl.startsWith(`${server.url}/api/storage/upload?token=`),
      `${kind}: upload URL ${uploadUrl} is not on ${server.url}`,
    );
    const content = `a file stored through a ${kind}'s URL`;
    const stored = await fetch(uploadUrl, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: content,
    });
    const storedText = await stored.text();
    assert.equal(stored.status, 200, `${kind}: upload answered ${storedText}`);
    const { storageId } = JSON.parse(storedText);
    assert.equal(typeof storageId, "string");

    const fileUrl = await call(server, kind, get, { id: storageId });
    assert.ok(fileUrl.startsWith(`${server.url}/api/storage/`), `${kind}: file URL ${fileUrl}`);
    const served = await fetch(fileUrl);
    assert.equal(served.status, 200);
    assert.equal(served.headers.get("content-type"), "text/plain");
    assert.equal(await served.text(), content);
  }
  assert.doesNotMatch(server.log(), /No origin is configured/);
});
