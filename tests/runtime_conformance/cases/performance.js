// `performance`: marks and measures from given times, their errors, and the entry lists.
(() => {
  const name = (f) => {
    try {
      return f();
    } catch (e) {
      return e.name;
    }
  };
  emit("now", typeof performance.now() + " " + (performance.now() >= 0));
  emit("timeOrigin", typeof performance.timeOrigin);
  emit("toJSON", performance.toJSON().timeOrigin === performance.timeOrigin);
  const start = performance.mark("start", { startTime: 10, detail: { app: [1] } });
  emit("mark", `${start.name} ${start.entryType} ${start.startTime} ${start.duration} ${JSON.stringify(start.detail)}`);
  emit("mark is an entry", start instanceof PerformanceEntry && start instanceof PerformanceMark);
  performance.mark("end", { startTime: 40 });
  performance.mark("end", { startTime: 25 });
  const m = performance.measure("span", "start", "end");
  emit("measure by marks", `${m.entryType} ${m.startTime} ${m.duration} ${m.detail}`);
  const o = performance.measure("opts", { start: 5, end: 12, detail: "d" });
  emit("measure by options", `${o.startTime} ${o.duration} ${o.detail}`);
  const d = performance.measure("dur", { start: "start", duration: 7 });
  emit("measure by start and duration", `${d.startTime} ${d.duration}`);
  const e = performance.measure("end only", { end: 30, duration: 10 });
  emit("measure by end and duration", `${e.startTime} ${e.duration}`);
  emit("unknown mark", name(() => performance.measure("x", "nope")));
  emit("options with end mark", name(() => performance.measure("x", { start: 1 }, "end")));
  emit("all three options", name(() => performance.measure("x", { start: 1, end: 2, duration: 1 })));
  emit("negative start", name(() => performance.mark("neg", { startTime: -1 })));
  emit("negative option", name(() => performance.measure("x", { start: -1, end: 2 })));
  emit("by name", performance.getEntriesByName("end").map((x) => x.startTime).join());
  emit("latest mark counts", performance.measure("latest", "start", "end").duration);
  emit("by type", performance.getEntriesByType("measure").map((x) => x.name).join());
  emit("entries", performance.getEntries().length);
  performance.clearMarks("end");
  emit("clear one mark", performance.getEntriesByType("mark").map((x) => x.name).join());
  performance.clearMeasures();
  emit("clear measures", performance.getEntriesByType("measure").length);
  const own = new PerformanceMark("own", { startTime: 3 });
  emit("constructed mark", `${own.startTime} ${performance.getEntriesByName("own").length}`);
  emit("entry constructor", name(() => new PerformanceEntry()));
  emit("measure constructor", name(() => new PerformanceMeasure()));
  emit("Performance constructor", name(() => new Performance()));
  emit("mark JSON", JSON.stringify(own));
  emit("tag", Object.prototype.toString.call(performance));
})();
