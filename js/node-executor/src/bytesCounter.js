// Bytes this machine's function-service network device has sent since the previous reading.
// Off such a service the device does not exist and every count is 0.
import { readFileSync } from "node:fs";

const DEVICE = "vint_runtime";
const STATS_PATH = "/proc/net/dev";
let lastTransmitted = null;

function transmittedSince(text) {
  const line = text.split("\n").find((l) => l.includes(DEVICE));
  if (line === undefined) return 0;
  // "name: rx_bytes ..." - a large first counter can touch the colon, so split there too.
  const fields = line.replace(":", ": ").trim().split(/\s+/);
  const transmitted = Number.parseInt(fields[9], 10);
  if (!Number.isFinite(transmitted)) return 0;
  const delta = lastTransmitted === null ? transmitted : transmitted - lastTransmitted;
  lastTransmitted = transmitted;
  return Math.max(0, delta);
}

// Read synchronously: the file is made by the kernel in memory and never waits on a disk, and a
// read through the thread pool costs about 20 times as much (two per run).
export async function countEgressBytes(statsPath = STATS_PATH) {
  let text;
  try {
    text = readFileSync(statsPath, "utf8");
  } catch (e) {
    if (e && e.code === "ENOENT") return 0;
    throw e;
  }
  return transmittedSince(text);
}

// For the process-level failure handler, which cannot wait.
export function countEgressBytesSync(statsPath = STATS_PATH) {
  try {
    return transmittedSince(readFileSync(statsPath, "utf8"));
  } catch {
    return 0;
  }
}
