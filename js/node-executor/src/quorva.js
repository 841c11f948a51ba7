// Declarations shared by the program's modules: the per-request async-context slots, the values
// read from the environment once at load, and the figures reported for this environment.
import { AsyncLocalStorage } from "node:async_hooks";

// The callback handler of the action running in the current async context (none at module top
// level, during analysis and builds).
export const syscallsContext = new AsyncLocalStorage();
// The current request's console state and developer console.
export const consoleStateContext = new AsyncLocalStorage();
export const devConsoleContext = new AsyncLocalStorage();

function integerFromEnv(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === "") return fallback;
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n >= 0 ? n : fallback;
}

// Read before any request replaces process.env.
export const CALLBACK_INITIAL_BACKOFF_MS = integerFromEnv("CALLBACK_INITIAL_BACKOFF_MS", 1000);
const hostedFunctionName = process.env.AWS_LAMBDA_FUNCTION_NAME;
const hostedMemoryMb = process.env.AWS_LAMBDA_FUNCTION_MEMORY_SIZE;

// Only a hosted function service restores the environment after each run.
export const IS_HOSTED = hostedFunctionName !== undefined && hostedFunctionName !== "";
export const MEMORY_ALLOCATED_MB =
  IS_HOSTED && hostedMemoryMb !== undefined && Number.isInteger(Number(hostedMemoryMb))
    ? Number(hostedMemoryMb)
    : 512;
