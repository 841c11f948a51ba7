// The cron jobs of "crons.js": `export()` gives the JSON text the server's analysis reads, an
// object from job name to {name, args, schedule}.

import { valueToJson } from "./values/value.js";
import { getFunctionName } from "./functionName.js";

const DAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];

function integerIn(value, what, low, high) {
  if (!Number.isInteger(value) || value < low || value > high) {
    throw new Error(`${what} must be an integer from ${low} to ${high}, got ${String(value)}`);
  }
  return value;
}

function optionalMinute(minuteUTC) {
  return minuteUTC === undefined ? undefined : integerIn(minuteUTC, "minuteUTC", 0, 59);
}

export class Crons {
  constructor() {
    this.crons = {};
    this.isCrons = true;
  }

  schedule(name, schedule, fn, args) {
    if (typeof name !== "string" || name.length === 0) throw new Error("A cron job needs a name");
    if (Object.prototype.hasOwnProperty.call(this.crons, name)) {
      throw new Error(`Cron identifier registered twice: ${name}`);
    }
    Object.defineProperty(this.crons, name, {
      value: {
        name: getFunctionName(fn),
        args: [valueToJson(args === undefined ? {} : args, "cron arguments")],
        schedule,
      },
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }

  interval(name, spec, fn, args) {
    const units = ["seconds", "minutes", "hours"].filter((u) => spec?.[u] !== undefined);
    if (units.length !== 1)
      throw new Error("Exactly one of (seconds, minutes, hours) should be specified");
    const value = spec[units[0]];
    if (!Number.isInteger(value) || value < 1)
      throw new Error("Interval must be an integer greater than 0");
    this.schedule(name, { type: "interval", [units[0]]: value }, fn, args);
  }

  hourly(name, spec, fn, args) {
    this.schedule(name, { type: "hourly", minuteUTC: optionalMinute(spec?.minuteUTC) }, fn, args);
  }

  daily(name, spec, fn, args) {
    this.schedule(
      name,
      {
        type: "daily",
        hourUTC: integerIn(spec?.hourUTC, "hourUTC", 0, 23),
        minuteUTC: optionalMinute(spec?.minuteUTC),
      },
      fn,
      args,
    );
  }

  weekly(name, spec, fn, args) {
    if (!DAYS.includes(spec?.dayOfWeek)) {
      throw new Error(
        `dayOfWeek must be one of ${DAYS.join(", ")}, got ${String(spec?.dayOfWeek)}`,
      );
    }
    this.schedule(
      name,
      {
        type: "weekly",
        dayOfWeek: spec.dayOfWeek,
        hourUTC: integerIn(spec.hourUTC, "hourUTC", 0, 23),
        minuteUTC: optionalMinute(spec.minuteUTC),
      },
      fn,
      args,
    );
  }

  monthly(name, spec, fn, args) {
    this.schedule(
      name,
      {
        type: "monthly",
        day: integerIn(spec?.day, "day", 1, 31),
        hourUTC: integerIn(spec?.hourUTC, "hourUTC", 0, 23),
        minuteUTC: optionalMinute(spec?.minuteUTC),
      },
      fn,
      args,
    );
  }

  cron(name, expression, fn, args) {
    if (typeof expression !== "string") throw new Error("cron() takes a cron expression text");
    this.schedule(name, { type: "cron", cron: expression }, fn, args);
  }

  export() {
    return JSON.stringify(this.crons);
  }
}

export const cronJobs = () => new Crons();
