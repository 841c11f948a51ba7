"use node";
// Node actions that look for a way out of their sandbox, and the ordinary work that must still
// pass in it. Every probe reports what it got; the test decides.
import { readFileSync, writeFileSync } from "node:fs";
import { anyApi, action } from "quorva/server";
import { v } from "quorva/values";
import { greet } from "quorva-sample-dep";

type Outcome = { ok: true; value: string } | { ok: false; code: string };

function attempt(f: () => string): Outcome {
  try {
    return { ok: true, value: f() };
  } catch (e) {
    const err = e as NodeJS.ErrnoException;
    return { ok: false, code: err.code ?? err.message };
  }
}

export const escape = action({
  args: {
    serverPid: v.number(),
    serverEnvNames: v.array(v.string()),
    dataDir: v.string(),
    writeTargets: v.array(v.string()),
    tryKill: v.boolean(),
  },
  handler: async (_ctx, args) => {
    const environ = (pid: number | string) =>
      attempt(() => readFileSync(`/proc/${pid}/environ`, "latin1"));
    return {
      processEnv: args.serverEnvNames.filter((name) => process.env[name] !== undefined),
      environ: {
        self: environ("self"),
        parent: environ(process.ppid),
        server: environ(args.serverPid),
        init: environ(1),
      },
      cwd: process.cwd(),
      pwd: process.env.PWD ?? null,
      reads: {
        secret: attempt(() => readFileSync(`${args.dataDir}/instance_secret`, "latin1")),
        sqlite: attempt(() => readFileSync(`${args.dataDir}/db.sqlite3`, "latin1").slice(0, 16)),
      },
      writes: Object.fromEntries(
        args.writeTargets.map((target) => [
          target,
          attempt(() => {
            writeFileSync(target, "written from a Node action");
            return "written";
          }),
        ]),
      ),
      kill: args.tryKill
        ? attempt(() => {
            process.kill(args.serverPid, "SIGKILL");
            return "sent";
          })
        : null,
    };
  },
});

export const work = action({
  args: { url: v.string(), text: v.string() },
  handler: async (ctx, { url, text }) => {
    console.log("probe line", text);
    const fetched = await (await fetch(url)).text();
    await ctx.runMutation(anyApi.notes.add, { text });
    const notes: string[] = await ctx.runQuery(anyApi.notes.list, {});
    return { fetched, greeting: greet(text), notes };
  },
});

export const fails = action({
  handler: async () => {
    throw new Error("probe failure");
  },
});
