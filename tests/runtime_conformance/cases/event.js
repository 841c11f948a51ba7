// `Event` and `EventTarget`: event fields, listener options and dispatch on one target.
(() => {
  const name = (f) => {
    try {
      return f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const e = new Event("app", { cancelable: true });
  emit("fields", [e.type, e.bubbles, e.cancelable, e.composed, e.defaultPrevented, e.eventPhase, e.target, e.currentTarget, e.isTrusted].join());
  emit("timeStamp", typeof e.timeStamp);
  emit("no type", name(() => new Event()));
  emit("constants", [Event.NONE, Event.CAPTURING_PHASE, Event.AT_TARGET, Event.BUBBLING_PHASE].join());
  emit("tags", Object.prototype.toString.call(e) + Object.prototype.toString.call(new EventTarget()));

  const t = new EventTarget();
  const seen = [];
  const a = (ev) => seen.push(`a ${ev.target === t} ${ev.currentTarget === ev.target} ${ev.eventPhase} ${ev.composedPath().length}`);
  t.addEventListener("x", a);
  t.addEventListener("x", a);
  t.addEventListener("x", { handleEvent: (ev) => seen.push(`object ${ev.type}`) });
  t.addEventListener("x", () => seen.push("once"), { once: true });
  t.addEventListener("x", null);
  const ev = new Event("x");
  emit("dispatch result", t.dispatchEvent(ev));
  emit("after dispatch", `${ev.eventPhase} ${ev.currentTarget} ${ev.target === t} ${ev.composedPath().length}`);
  t.dispatchEvent(new Event("x"));
  emit("listeners", seen.join(" / "));

  const c = new EventTarget();
  c.addEventListener("y", (ev) => ev.preventDefault());
  emit("canceled", `${c.dispatchEvent(new Event("y", { cancelable: true }))} ${c.dispatchEvent(new Event("y"))}`);
  // (Passive listeners are left out: Node.js lets them cancel.)

  const s = new EventTarget();
  const order = [];
  s.addEventListener("z", (ev) => { order.push(1); ev.stopImmediatePropagation(); });
  s.addEventListener("z", () => order.push(2));
  s.dispatchEvent(new Event("z"));
  emit("stopImmediatePropagation", order.join());

  const r = new EventTarget();
  const removed = [];
  const late = () => removed.push("late");
  r.addEventListener("w", () => { removed.push("first"); r.removeEventListener("w", late); });
  r.addEventListener("w", late);
  r.dispatchEvent(new Event("w"));
  emit("removed during dispatch", removed.join());

  const sig = new EventTarget();
  const fired = [];
  const controller = new AbortController();
  sig.addEventListener("v", () => fired.push("signalled"), { signal: controller.signal });
  sig.addEventListener("v", () => fired.push("pre-aborted"), { signal: AbortSignal.abort() });
  sig.dispatchEvent(new Event("v"));
  controller.abort();
  sig.dispatchEvent(new Event("v"));
  emit("signal option", fired.join());

  const twice = new Event("again");
  new EventTarget().dispatchEvent(twice);
  emit("dispatched twice", (() => {
    try {
      return new EventTarget().dispatchEvent(twice);
    } catch (e) {
      return e.name;
    }
  })());
  const nobody = new Event("none");
  emit("no listeners", `${new EventTarget().dispatchEvent(nobody)} ${nobody.target !== null}`);
  emit("not an event", name(() => new EventTarget().dispatchEvent({ type: "x" })));
  emit("missing arguments", name(() => new EventTarget().addEventListener("x")));

  const cap = new EventTarget();
  const capSeen = [];
  const f = () => capSeen.push("f");
  cap.addEventListener("u", f, true);
  cap.removeEventListener("u", f);
  cap.dispatchEvent(new Event("u"));
  emit("remove ignores capture", capSeen.length);
})();
