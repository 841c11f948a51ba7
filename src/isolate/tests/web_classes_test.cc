// The runtime's web classes in a real request scope: what only our runtime has (host streams,
// uncatchable not-implemented members, the host's own messages) and the cases where Node.js is
// not a usable oracle. The behaviour both share is compared with Node.js in
// tests/runtime_conformance.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {
namespace web_classes_test {

using testing::run_script_cases;
using Case = testing::ScriptCase;
using testing::ScopeHarness;

// Each script must end its run with the developer error `message`, unseen by its `catch`.
void expect_developer_errors(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    ScopeHarness h;
    ScopeHarness::Result r =
        h.run(std::string("try { ") + c.script + " } catch (e) { 'caught: ' + e } 'went on'");
    EXPECT_TRUE(r.terminated) << c.script << " gave " << r.text;
    std::optional<errors::JsError> js = h.developer_error();
    ASSERT_TRUE(js.has_value()) << c.script;
    EXPECT_EQ(js->message, c.expected) << c.script;
  }
}

constexpr const char* kAdvice = ". Consider calling an action defined in Node.js instead.";

TEST(WebClasses, UnimplementedMembersEndTheRun) {
  const std::string host = std::string("Not implemented: set host for URL") + kAdvice;
  const std::string user = std::string("Not implemented: set username for URL") + kAdvice;
  const std::string pass = std::string("Not implemented: set password for URL") + kAdvice;
  expect_developer_errors({
      {"new URL('http://a/').host = 'b'", host.c_str()},
      {"new URL('http://a/').username = 'u'", user.c_str()},
      {"new URL('http://a/').password = 'p'", pass.c_str()},
  });
}

TEST(WebClasses, UrlRecordsAndSearchParamsFollowEachOther) {
  ScopeHarness h;
  run_script_cases(
      h,
      {
          {"new URL('ftp://files.app.test:21/x').origin", "ftp://files.app.test"},
          {"new URL('data:text/plain,x').origin", "null"},
          {"new URL('x')", "TypeError: Invalid URL: 'x'"},
          {"new URL('/x', 'y')", "TypeError: Invalid URL: 'y'"},
          {"const u = new URL('http://a/'); try { u.href = 'nope' } catch (e) {"
           " u.href + ' ' + e.message }",
           "http://a/ Could not parse URL: nope"},
          {"new URLSearchParams([['a']])",
           "TypeError: Failed to construct 'URLSearchParams': Failed to construct "
           "'URLSearchParams': Sequence initializer must only contain pair elements"},
          {"new URLSearchParams().set('a')",
           "TypeError: Failed to execute 'set' on 'URLSearchParams': 2 arguments "
           "required, but only 1 present."},
          // The pairs are read back from the URL's new query after every change.
          {"const u = new URL('http://a/?x=1'); const p = u.searchParams;"
           " p.append('y', '\\ud800'); u.href + ' ' + escape(p.get('y'))",
           "http://a/?x=1&y=%EF%BF%BD %uFFFD"},
          {"const u = new URL('http://a/?b=1&a=2'); u.searchParams.sort(); u.search", "?a=2&b=1"},
      });
}

TEST(WebClasses, TextDecodingWithTheHostsMessages) {
  ScopeHarness h;
  h.eval(
      "globalThis.codes = (t) => Array.from(t, (c) => c.codePointAt(0).toString(16)).join(' ');"
      "globalThis.bytes = (...b) => new Uint8Array(b);");
  run_script_cases(
      h,
      {
          {"new TextDecoder('nope')",
           "RangeError: The encoding label provided ('nope') is invalid."},
          {"try { new TextDecoder('replacement') } catch (e) { e instanceof DOMException }",
           "true"},
          {"new TextDecoder('utf-8', { fatal: true }).decode(bytes(0xff))",
           "TypeError: The encoded data is not valid"},
          {"atob('a')",
           "InvalidCharacterError: Failed to execute 'atob': Encoded text cannot have a 6-bit "
           "remainder."},
          {"atob('ab!c')",
           "InvalidCharacterError: Failed to execute 'atob': Invalid byte 33, "
           "offset 2."},
          {"btoa('\\u0100')",
           "InvalidCharacterError: Failed to execute 'btoa': The string to be encoded contains "
           "characters outside of the Latin1 range."},
          // The WHATWG tables, which Node.js 20 lacks (the first two) or replaces with ISO-8859-1.
          {"new TextDecoder('iso-8859-16').encoding + ' ' +"
           " codes(new TextDecoder(' ISO-8859-16 ').decode(bytes(0xa1, 0xa4, 0xbd, 0xfe)))",
           "iso-8859-16 104 20ac 153 21b"},
          {"new TextDecoder('x-user-defined').encoding + ' ' +"
           " codes(new TextDecoder('x-user-defined').decode(bytes(0x41, 0x80, 0xff)))",
           "x-user-defined 41 f780 f7ff"},
          {"codes(new TextDecoder('windows-1252').decode(bytes(0x80, 0x81, 0x9f, 0xa0)))",
           "20ac 81 178 a0"},
          // A stream's open decoder is ended by a call without bytes: what it held is flushed.
          {"const d = new TextDecoder(); d.decode(bytes(0xe2, 0x82), { stream: true });"
           " codes(d.decode()) + '|' + d.decode(bytes(0x61))",
           "fffd|a"},
          // A failed streaming call still drops its decoder: the next call starts afresh.
          {"const d = new TextDecoder('utf-8', { fatal: true });"
           " d.decode(bytes(0xe2), { stream: true });"
           " try { d.decode(bytes(0x61)) } catch (e) {} d.decode(bytes(0xef, 0xbb, 0xbf, 0x62))",
           "b"},
      });
}

// Script helpers: `drain(stream)` reads a stream to its end into `got` (chunks joined by "|",
// then "end"), or records its failure.
constexpr const char* kDrain = R"(
  globalThis.got = [];
  globalThis.drain = async (stream) => {
    const reader = stream.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) { got.push('end'); return; }
        got.push(Array.from(value).join(','));
      }
    } catch (e) { got.push('error: ' + e.message); }
  };
  // A stream of `items`, one per pull; an Error item fails the stream.
  globalThis.source = (items) => new ReadableStream({
    pull(c) {
      const x = items.shift();
      x === undefined ? c.close() : x instanceof Error ? c.error(x) : c.enqueue(x);
    }
  });
  'ready')";

TEST(WebClasses, StreamsPersistedThroughTheHost) {
  ScopeHarness h;
  ASSERT_EQ(h.eval(kDrain), "ready");
  // Every chunk passes, empty ones are skipped, and the copy ends where the source does.
  h.eval(
      "drain(source([new Uint8Array([1, 2]), new Uint8Array(0), new Uint8Array([3]).buffer,"
      " new Uint8Array([4, 5, 6]).subarray(1)])._persist()); 0");
  EXPECT_EQ(h.eval("got.join('|')"), "1,2|3|5,6|end");
  // The copy is a byte stream: a reader with its own buffer also sees the end.
  EXPECT_EQ(h.eval("globalThis.byob = [];"
                   "(async () => { const r = source([new Uint8Array([7, 8])])._persist()"
                   "  .getReader({ mode: 'byob' });"
                   "  for (;;) { const { done, value } = await r.read(new Uint8Array(1));"
                   "    byob.push(done ? 'end' : value[0]); if (done) return; } })(); 0"),
            "0");
  EXPECT_EQ(h.eval("byob.join(',')"), "7,8,end");
  // Each persisted stream has its own host stream.
  EXPECT_EQ(h.log->next_stream_byte, 2);
  // A stream being read cannot be persisted.
  EXPECT_EQ(h.eval("const s = source([]); s.getReader();"
                   "try { s._persist() } catch (e) { e.constructor.name }"),
            "TypeError");
  EXPECT_EQ(h.log->next_stream_byte, 2);
}

TEST(WebClasses, ABrokenSourceEndsTheRunWithItsError) {
  // A source that fails, or yields what is not bytes, never passes for a whole body, nor leaves
  // a host reader of the copy waiting for ever: the run ends with the source's error.
  struct Case {
    const char* items;
    const char* error;
  };
  for (const Case& c :
       {Case{"[new Uint8Array([1]), new Error('broken')]", "Uncaught Error: broken"},
        Case{"[new Uint8Array([2]), 'text']",
             "Uncaught Error: op_stream_extend arg2: expected an ArrayBuffer"}}) {
    ScopeHarness h;
    ASSERT_EQ(h.eval(kDrain), "ready");
    ScopeHarness::Result r = h.run(std::string("drain(source(") + c.items + ")._persist()); 0");
    EXPECT_TRUE(r.terminated) << c.items;
    std::optional<errors::JsError> js = h.developer_error();
    ASSERT_TRUE(js.has_value()) << c.items;
    EXPECT_TRUE(js->message.starts_with(c.error)) << js->message;
  }
}

TEST(WebClasses, DOMExceptionsOfHostAndScript) {
  ScopeHarness h;
  run_script_cases(h,
                   {
                       // Ops that fail with a named exception throw the runtime's class.
                       {"try { Quorva.op('crypto/subtle/sign', 42, null, new Uint8Array(1)) }"
                        " catch (e) { `${e instanceof DOMException} ${e.name} ${e.code}` }",
                        "true NotSupportedError 9"},
                       // Its stack and frame records are those of an error made where it was.
                       {"function make() { return new DOMException('m') } const e = make();"
                        " JSON.parse(e.__frameData).filter((f) => f.fileName === 'quorva:/app.js')"
                        ".map((f) => f.functionName).join() + ' ' + typeof e.stack",
                        "make, string"},
                   });
}

// Settles the timer the script's `index`-th sleep waits for, then runs what became due.
void wake(ScopeHarness& h, size_t index) {
  v8::HandleScope scope(h.v8());
  h.log->resolvers.at(index).Get(h.v8())->Resolve(h.context(), v8::Undefined(h.v8())).Check();
  h.v8()->PerformMicrotaskCheckpoint();
}

// The delay of a sleep in milliseconds (the test environment's clock stands at 1000.9 s).
int64_t delay_ms(const SleepRequest& sleep) {
  return static_cast<int64_t>(sleep.until.as_ms_since_epoch()) - 1'000'900;
}

TEST(WebClasses, TimersSleepThroughTheHost) {
  ScopeHarness h;
  EXPECT_EQ(h.eval("globalThis.fired = [];"
                   "[setTimeout((a, b) => fired.push('t' + a + b), -5, 1, 2),"
                   " setInterval(() => fired.push('i'), 20),"
                   " setTimeout(() => fired.push('never'), 'x'),"
                   " setTimeout(() => fired.push('cleared'), 30)].join()"),
            "1,2,3,4");
  ASSERT_EQ(h.log->sleeps.size(), 4u);
  EXPECT_EQ(h.log->sleeps[0].name, "setTimeout");
  EXPECT_EQ(h.log->sleeps[1].name, "setInterval");
  // A negative delay, and one that is not a number, sleep 0.
  EXPECT_EQ(delay_ms(h.log->sleeps[0]), 0);
  EXPECT_EQ(delay_ms(h.log->sleeps[1]), 20);
  EXPECT_EQ(delay_ms(h.log->sleeps[2]), 0);
  // Either clear function clears a timer of either kind.
  h.eval("clearInterval(4); clearTimeout(3); 0");
  wake(h, 0);
  wake(h, 2);
  wake(h, 3);
  EXPECT_EQ(h.eval("fired.join()"), "t12");
  // An interval sleeps again after each run, under the same id, until it is cleared.
  wake(h, 1);
  ASSERT_EQ(h.log->sleeps.size(), 5u);
  EXPECT_EQ(h.log->sleeps[4].name, "setInterval");
  wake(h, 4);
  EXPECT_EQ(h.eval("clearTimeout(2); fired.join()"), "t12,i,i");
  ASSERT_EQ(h.log->sleeps.size(), 6u);
  wake(h, 5);
  EXPECT_EQ(h.eval("fired.join()"), "t12,i,i");
  EXPECT_EQ(h.log->sleeps.size(), 6u);
}

TEST(WebClasses, IllegalConstructorsAndUnsupportedMembersEndTheRun) {
  const auto advice = [](std::string text) { return text + kAdvice; };
  const std::string code_string = advice("Not implemented: code string argument for setTimeout");
  const std::string interval_string =
      advice("Not implemented: code string argument for setInterval");
  const std::string wrap = advice("Not implemented: wrapKey for SubtleCrypto");
  const std::string counts = advice("Not implemented: eventCounts for Performance");
  const std::string timing = advice("Not implemented: timing for Performance");
  expect_developer_errors({
      {"new Crypto()", "Illegal constructor: Crypto"},
      {"new SubtleCrypto()", "Illegal constructor: SubtleCrypto"},
      {"setTimeout('1 + 1')", code_string.c_str()},
      {"setInterval('1 + 1', 5)", interval_string.c_str()},
      {"crypto.subtle.wrapKey('raw')", wrap.c_str()},
      {"performance.eventCounts", counts.c_str()},
      {"performance.timing", timing.c_str()},
      // Also from a promise job.
      {"Promise.resolve().then(() => structuredClone({}, []))",
       "structuredClone with transfer not supported"},
  });
}

TEST(WebClasses, CryptoAndPerformanceReadTheRunsGeneratorAndClocks) {
  ScopeHarness h;
  h.log->elapsed = std::chrono::microseconds(1'234'560);
  run_script_cases(
      h, {
             {"crypto.getRandomValues(new Float64Array(1))",
              "TypeMismatchError: The provided ArrayBufferView is not an integer array type"},
             {"crypto.getRandomValues(new Uint8Array(65537))",
              "TypeError: Byte length (65537) exceeds the number of bytes of entropy "
              "available via this API (65536)"},
             {"crypto.getRandomValues()",
              "TypeError: Failed to execute 'getRandomValues' on 'Crypto': 1 argument "
              "required, but only 0 present."},
             {"performance.now()", "1234.5"},
             {"performance.timeOrigin", "1000123.4"},
             {"performance.mark('m').startTime", "1234.5"},
             {"performance.measure('x', 'nope')", "SyntaxError: Cannot find mark: \"nope\""},
             {"performance.mark('n', { startTime: -2 })",
              "TypeError: Cannot construct PerformanceMark: startTime cannot be negative, "
              "received -2"},
             {"performance.measure('x', { start: -1, end: 1 })",
              "TypeError: Mark cannot be negative: received -1"},
             {"performance.measure('x', { start: 1 }, 'm')",
              "TypeError: Options cannot be passed with \"endMark\""},
         });
  // The console shows the crypto objects by their own texts.
  h.eval("console.log(crypto, crypto.subtle); 0");
  ASSERT_FALSE(h.log->lines.empty());
  EXPECT_EQ(h.log->lines.back().second, (std::vector<std::string>{"Crypto {}", "SubtleCrypto {}"}));
  // The same seed gives the same draws in another run.
  const char* draws = "[crypto.randomUUID(), crypto.getRandomValues(new Uint32Array(2)).join()]";
  ScopeHarness first;
  ScopeHarness second;
  const std::string drawn = first.eval(draws);
  EXPECT_EQ(drawn, second.eval(draws));
  EXPECT_NE(drawn, first.eval(draws));
  // A digest answers through a promise.
  EXPECT_EQ(h.eval("globalThis.digest = ''; crypto.subtle.digest('SHA-1', new Uint8Array(0))"
                   "  .then((b) => { digest = new Uint8Array(b)[0].toString(16) }); 0"),
            "0");
  EXPECT_EQ(h.eval("digest"), "da");
}

TEST(WebClasses, TheGlobalIsAWindowAndEventsFollowTheDomStandard) {
  ScopeHarness h;
  run_script_cases(
      h, {
             {"const Window = Object.getPrototypeOf(globalThis).constructor;"
              " Window.name === 'Window' && globalThis instanceof EventTarget &&"
              " Object.prototype.toString.call(globalThis)",
              "[object Window]"},
             {"new (Object.getPrototypeOf(globalThis).constructor)()",
              "TypeError: Illegal constructor"},
             // Listeners on the global, added and dispatched without a receiver.
             {"const seen = []; addEventListener('app', (e) => seen.push(e.target === globalThis));"
              " dispatchEvent(new Event('app')); seen.join()",
              "true"},
             // At the target, capture listeners run first; passive ones cannot cancel.
             {"const t = new EventTarget(); const seen = [];"
              " t.addEventListener('x', () => seen.push('bubble'));"
              " t.addEventListener('x', () => seen.push('capture'), { capture: true });"
              " t.addEventListener('x', (e) => e.preventDefault(), { passive: true });"
              " `${t.dispatchEvent(new Event('x', { cancelable: true }))} ${seen}`",
              "true capture,bubble"},
             {"const t = new EventTarget(); const e = new Event('x'); let inner;"
              " t.addEventListener('x', () => { try { t.dispatchEvent(e) } catch (x) {"
              " inner = x.name + ': ' + x.message } }); t.dispatchEvent(e); inner",
              "InvalidStateError: Invalid event state."},
             // A listener that throws does not stop the others; the error goes to the log.
             {"const t = new EventTarget(); const seen = [];"
              " t.addEventListener('x', () => { throw new Error('listener broke') });"
              " t.addEventListener('x', () => seen.push('next'));"
              " `${t.dispatchEvent(new Event('x'))} ${seen}`",
              "true next"},
             {"new Event('x').timeStamp", "1000900"},
             {"new EventTarget().removeEventListener('x')",
              "TypeError: Failed to execute 'removeEventListener' on 'EventTarget': 2 arguments "
              "required, but only 1 present."},
         });
  ASSERT_FALSE(h.log->lines.empty());
  EXPECT_NE(h.log->lines.back().second.at(0).find("listener broke"), std::string::npos);
}

TEST(WebClasses, AsyncContextClassesAreHiddenGlobals) {
  ScopeHarness h;
  EXPECT_EQ(h.eval("['AsyncLocalStorage', 'AsyncResource'].map((n) => {"
                   " const d = Object.getOwnPropertyDescriptor(globalThis, n);"
                   " return `${typeof d.value} ${d.enumerable}` }).join()"),
            "function false,function false");
  // A store set before an await is read after it, also when the host settles the promise.
  EXPECT_EQ(h.eval("const s = new AsyncLocalStorage(); globalThis.after = 'unset';"
                   " s.run('app', async () => { await new Promise((r) => setTimeout(r, 1));"
                   " after = s.getStore() }); s.getStore()"),
            "undefined");
  wake(h, 0);
  EXPECT_EQ(h.eval("after"), "app");
}

}  // namespace web_classes_test
}  // namespace
}  // namespace quorva::isolate
