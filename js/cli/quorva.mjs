#!/usr/bin/env node
// Our push tool:
//   node js/cli/quorva.mjs push --url <deployment URL> --admin-key <key> --dir <project folder>
//                               [--dry-run] [--message <text>] [--once] [--allow-remove-all]
// The admin key may come from QUORVA_ADMIN_KEY instead, which keeps it out of the process list.
import { parseArgs } from "node:util";
import { UserError } from "./src/project.js";
import { PushFailed, singleStepPush, stagedPush } from "./src/push.js";

const USAGE = `usage: quorva push --url <deployment URL> --admin-key <key> --dir <project folder>
                   [--dry-run] [--message <text>] [--once] [--allow-remove-all]

  --url               the deployment, e.g. http://127.0.0.1:3210
  --admin-key         an admin key of the deployment (or set QUORVA_ADMIN_KEY)
  --dir               the project folder, whose quorva/ folder holds the functions (quorva.json
                      and package.json sit beside that), or that quorva/ folder itself
  --dry-run           evaluate the push and show what it would change; apply nothing
  --message           a message recorded with the push in the deployment's audit log
  --once              push in one request (push_config): no components, no schema wait
  --allow-remove-all  push even when that removes every function module of the deployment`;

function usage(problem) {
  console.error(`error: ${problem}\n\n${USAGE}`);
  process.exit(2);
}

function parse(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        url: { type: "string" },
        "admin-key": { type: "string" },
        dir: { type: "string" },
        "dry-run": { type: "boolean", default: false },
        message: { type: "string" },
        once: { type: "boolean", default: false },
        "allow-remove-all": { type: "boolean", default: false },
        help: { type: "boolean", short: "h", default: false },
      },
    });
  } catch (e) {
    usage(e.message);
  }
  const { values, positionals } = parsed;
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  if (positionals.length !== 1 || positionals[0] !== "push") {
    usage(positionals.length === 0 ? "no command given" : `unknown command ${positionals.join(" ")}`);
  }
  const adminKey = values["admin-key"] ?? process.env.QUORVA_ADMIN_KEY;
  if (!values.url) usage("--url is required");
  if (!adminKey) usage("--admin-key (or QUORVA_ADMIN_KEY) is required");
  if (!values.dir) usage("--dir is required");
  let url;
  try {
    url = new URL(values.url);
  } catch {
    usage(`--url ${values.url} is not a URL`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") usage("--url must be http or https");
  return {
    url: url.href.replace(/\/+$/, ""),
    adminKey,
    dir: values.dir,
    dryRun: values["dry-run"],
    message: values.message,
    once: values.once,
    allowRemoveAll: values["allow-remove-all"],
  };
}

const options = parse(process.argv.slice(2));
try {
  await (options.once ? singleStepPush(options) : stagedPush(options));
} catch (e) {
  if (e instanceof PushFailed || e instanceof UserError) {
    console.error(`error: ${e.message}`);
    process.exit(1);
  }
  throw e;
}
