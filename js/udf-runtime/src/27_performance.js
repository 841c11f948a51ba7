// `performance`: the run's high-resolution clock and user timing (marks and measures).
import { DOMException } from "./01_dom_exception.js";
import { defineClass, requiredArguments, setToStringTag, throwNotImplementedMethodError } from "./helpers.js";
import { performOp } from "./syscall.js";

// Only this module makes entries and the one `Performance`.
const illegal = Symbol("performance");

function now() {
  return performOp("performance_now");
}

export class PerformanceEntry {
  #name;
  #entryType;
  #startTime;
  #duration;

  constructor(name, entryType, startTime, duration, key = undefined) {
    if (key !== illegal) throw new TypeError("Illegal constructor");
    this.#name = name;
    this.#entryType = entryType;
    this.#startTime = startTime;
    this.#duration = duration;
  }

  get name() {
    return this.#name;
  }

  get entryType() {
    return this.#entryType;
  }

  get startTime() {
    return this.#startTime;
  }

  get duration() {
    return this.#duration;
  }

  toJSON() {
    return { name: this.#name, entryType: this.#entryType, startTime: this.#startTime, duration: this.#duration };
  }
}
setToStringTag(PerformanceEntry, "PerformanceEntry");

export class PerformanceMark extends PerformanceEntry {
  #detail;

  constructor(name, options = undefined) {
    requiredArguments(arguments.length, 1, "Failed to construct 'PerformanceMark'");
    const startTime = options?.startTime ?? now();
    if (startTime < 0) {
      throw new TypeError(`Cannot construct PerformanceMark: startTime cannot be negative, received ${startTime}`);
    }
    super(`${name}`, "mark", startTime, 0, illegal);
    const detail = options?.detail;
    this.#detail = detail === undefined ? null : structuredClone(detail);
  }

  get detail() {
    return this.#detail;
  }

  toJSON() {
    return { ...super.toJSON(), detail: this.#detail };
  }
}
setToStringTag(PerformanceMark, "PerformanceMark");

export class PerformanceMeasure extends PerformanceEntry {
  #detail;

  constructor(name, startTime, duration, detail, key = undefined) {
    if (key !== illegal) throw new TypeError("Illegal constructor");
    super(name, "measure", startTime, duration, illegal);
    this.#detail = detail;
  }

  get detail() {
    return this.#detail;
  }

  toJSON() {
    return { ...super.toJSON(), detail: this.#detail };
  }
}
setToStringTag(PerformanceMeasure, "PerformanceMeasure");

export class Performance {
  // In the order of their start times (entries of one time in the order they were made).
  #entries = [];
  // Mark name -> the start time of the latest mark of that name.
  #markTimes = new Map();

  constructor(key = undefined) {
    if (key !== illegal) throw new TypeError("Illegal constructor");
  }

  now() {
    return now();
  }

  // Read from the host on every use: a context can serve several runs, each with its own origin.
  get timeOrigin() {
    return performOp("performance_time_origin");
  }

  toJSON() {
    return { timeOrigin: this.timeOrigin };
  }

  get eventCounts() {
    return throwNotImplementedMethodError("eventCounts", "Performance");
  }

  get timing() {
    return throwNotImplementedMethodError("timing", "Performance");
  }

  get navigation() {
    return throwNotImplementedMethodError("navigation", "Performance");
  }

  mark(name, options = undefined) {
    requiredArguments(arguments.length, 1, "Failed to execute 'mark' on 'Performance'");
    const mark = new PerformanceMark(name, options);
    this.#add(mark);
    this.#markTimes.set(mark.name, mark.startTime);
    return mark;
  }

  // The time of the latest mark called `name`.
  #markTime(name) {
    const time = this.#markTimes.get(name);
    if (time !== undefined) return time;
    throw new DOMException(`Cannot find mark: "${name}"`, "SyntaxError");
  }

  // A time given as a mark name or a number.
  #timeOf(value) {
    if (typeof value === "string") return this.#markTime(value);
    const time = Number(value);
    if (time < 0) throw new TypeError(`Mark cannot be negative: received ${time}`);
    return time;
  }

  measure(name, startOrOptions = undefined, endMark = undefined) {
    requiredArguments(arguments.length, 1, "Failed to execute 'measure' on 'Performance'");
    const options =
      typeof startOrOptions === "object" && startOrOptions !== null && Object.keys(startOrOptions).length > 0
        ? startOrOptions
        : undefined;
    if (options !== undefined) {
      if (endMark !== undefined) throw new TypeError('Options cannot be passed with "endMark"');
      if (options.start !== undefined && options.end !== undefined && options.duration !== undefined) {
        throw new TypeError('Cannot specify "start", "end", and "duration" together in options');
      }
    }
    let end;
    if (endMark !== undefined) {
      end = this.#markTime(`${endMark}`);
    } else if (options?.end !== undefined) {
      end = this.#timeOf(options.end);
    } else if (options?.start !== undefined && options?.duration !== undefined) {
      end = this.#timeOf(options.start) + this.#timeOf(options.duration);
    } else {
      end = now();
    }
    let start;
    if (options?.start !== undefined) {
      start = this.#timeOf(options.start);
    } else if (options?.duration !== undefined) {
      start = end - this.#timeOf(options.duration);
    } else if (options === undefined && startOrOptions != null && typeof startOrOptions !== "object") {
      start = this.#markTime(`${startOrOptions}`);
    } else {
      start = 0;
    }
    const detail = options?.detail === undefined ? null : structuredClone(options.detail);
    const measure = new PerformanceMeasure(`${name}`, start, end - start, detail, illegal);
    this.#add(measure);
    return measure;
  }

  getEntries() {
    return this.#entries.slice();
  }

  getEntriesByName(name, type = undefined) {
    name = `${name}`;
    return this.#entries.filter((e) => e.name === name && (type === undefined || e.entryType === type));
  }

  getEntriesByType(type) {
    type = `${type}`;
    return this.#entries.filter((e) => e.entryType === type);
  }

  clearMarks(name = undefined) {
    this.#clear("mark", name);
    if (name === undefined) {
      this.#markTimes.clear();
    } else {
      this.#markTimes.delete(`${name}`);
    }
  }

  clearMeasures(name = undefined) {
    this.#clear("measure", name);
  }

  clearResourceTimings() {
    this.#entries = this.#entries.filter((e) => e.entryType !== "resource");
  }

  setResourceTimingBufferSize(maxSize) {
    requiredArguments(arguments.length, 1, "Failed to execute 'setResourceTimingBufferSize' on 'Performance'");
    if (!Number.isFinite(Number(maxSize))) {
      throw new TypeError(
        "Failed to execute 'setResourceTimingBufferSize' on 'Performance': Value is not of type 'unsigned long'.",
      );
    }
  }

  #add(entry) {
    let i = this.#entries.length;
    while (i > 0 && this.#entries[i - 1].startTime > entry.startTime) --i;
    this.#entries.splice(i, 0, entry);
  }

  #clear(type, name) {
    this.#entries = this.#entries.filter((e) => e.entryType !== type || (name !== undefined && e.name !== `${name}`));
  }
}
setToStringTag(Performance, "Performance");

export function setupPerformance(global) {
  for (const cls of [Performance, PerformanceEntry, PerformanceMark, PerformanceMeasure]) {
    defineClass(global, cls.name, cls);
  }
  Object.defineProperty(global, "performance", {
    value: new Performance(illegal),
    writable: true,
    enumerable: true,
    configurable: true,
  });
}
