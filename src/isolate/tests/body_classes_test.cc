// Blob, File, Headers, FormData, Request, Response, fetch and the storage services of the script
// runtime, in a real request scope: what the classes hand to the host and take from it, the cases
// that end the run, and the multipart bodies read back by busboy under Node.js.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "isolate/async_op_request.h"
#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {
namespace body_classes_test {

namespace fs = std::filesystem;
using testing::ScopeHarness;

const fs::path kFixtures = fs::path(QUORVA_ISOLATE_TEST_DIR) / "fixtures" / "fetch";

// Runs `body` as the body of an async function: "value: {result}", "threw: {exception}" or
// "ended: {developer error}" when the run ended.
struct Runner {
  ScopeHarness h;
  Runner() {
    EXPECT_EQ(h.eval("globalThis.encode = (text) => Quorva.op('textEncoder/encode', text);"
                     "globalThis.decode = (bytes) => new Blob([bytes]).text(); 'ok'"),
              "ok");
  }
  std::string run(const std::string& body) {
    h.eval("globalThis.__out = 'pending';");
    ScopeHarness::Result r = h.run("(async () => {" + body +
                                   "\n})().then((v) => { __out = 'value: ' + v; },"
                                   "          (e) => { __out = 'threw: ' + e; }); 0");
    if (r.terminated) {
      std::optional<errors::JsError> e = h.developer_error();
      return "ended: " + (e ? e->message : std::string("?"));
    }
    return h.eval("__out");
  }
};

constexpr const char* kNotImplementedTail =
    ". Consider calling an action defined in Node.js instead.";

TEST(BodyClasses, UnsupportedFormsEndTheRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"new Blob([1])",
       "Not implemented: constructor with unsupported Blob part for Blob: Only ArrayBuffer, Blob "
       "and string supported"},
      {"new Blob([{}])",
       "Not implemented: constructor with unsupported Blob part for Blob: Only ArrayBuffer, Blob "
       "and string supported"},
      {"new Request('http://quorva.test', { method: 'POST', body: 5 })",
       "Not implemented: constructor with body type other than string | ArrayBuffer | Blob | "
       "FormData | ReadableStream | null for Request"},
      {"new Response({})",
       "Not implemented: constructor with body type other than string | ArrayBuffer | Blob | "
       "ReadableStream | null for Response"},
      {"new Request('http://quorva.test').mode", "Not implemented: get mode for Request"},
      {"new Request('http://quorva.test').duplex", "Not implemented: get duplex for Request"},
      {"new Request('http://quorva.test').redirect", "Not implemented: get redirect for Request"},
  };
  for (const auto& [source, message] : cases) {
    Runner r;
    // Not even a `catch` sees it.
    EXPECT_EQ(r.run("try { " + source + "; } catch (e) { return 'caught'; }"),
              "ended: " + message + kNotImplementedTail)
        << source;
  }
}

TEST(BodyClasses, JsSyscallsOfOtherNamesEndTheRun) {
  Runner r;
  EXPECT_EQ(r.run("try { Quorva.jsSyscall('storage/other', {}); } catch (e) { return 'caught'; }"),
            "ended: Unknown JS syscall: storage/other");
}

TEST(BodyClasses, StreamingBlobReadsOnce) {
  Runner r;
  r.h.eval(R"(
    globalThis.streamOf = (text) => new ReadableStream({
      start(c) { c.enqueue(encode(text)); c.close(); } });
    'ok')");
  EXPECT_EQ(
      r.run(R"(
    const blob = Blob.fromStream(streamOf('streamed'), 8, 'Text/X-App');
    const first = await decode(await blob.arrayBuffer());
    let second;
    try { await blob.arrayBuffer(); } catch (e) { second = e.message; }
    let slice;
    try { blob.slice(1); } catch (e) { slice = e.message; }
    return [blob.size, blob.type, first, second, slice].join('|');)"),
      "value: 8|text/x-app|streamed|Can't re-read streaming Blob|Can't re-read streaming Blob");
  // A range of a stream taken before the read, and a blob that shares the stream.
  EXPECT_EQ(r.run(R"(
    const blob = Blob.fromStream(streamOf('0123456789'), 10);
    const middle = blob.slice(2, 5);
    const outer = new Blob(['<', blob, '>']);
    const text = await middle.text();
    let again;
    try { await outer.text(); } catch (e) { again = e.constructor.name; }
    return `${middle.size} ${text} ${again}`;)"),
            "value: 3 234 TypeError");
  // A request with a streamed body of known length reads through such a blob.
  EXPECT_EQ(r.run(R"(
    const request = new Request('http://quorva.test', { method: 'POST',
        headers: { 'content-length': '3' }, body: streamOf('abc') });
    const blob = await request.blob();
    return `${blob.size} ${await blob.text()}`;)"),
            "value: 3 abc");
}

// Reads the host stream `id` from script code: its chunks as text, then "|end".
constexpr const char* kReadHostStream = R"(
  globalThis.readHostStream = async (id) => {
    let text = '';
    for (;;) {
      const part = await Quorva.asyncOp('stream/readPart', id);
      if (part.done) return text + '|end';
      text += await decode(part.value);
    }
  };
  globalThis.hostStream = (chunks, done) => {
    const id = Quorva.op('stream/create');
    for (const chunk of chunks) Quorva.op('stream/extend', id, encode(chunk), false);
    if (done) Quorva.op('stream/extend', id, undefined, true);
    return id;
  };
  'ok')";

TEST(BodyClasses, HttpActionRequestFromTheHostRecord) {
  Runner r;
  ASSERT_EQ(r.h.eval(kReadHostStream), "ok");
  EXPECT_EQ(r.run(R"(
    const signal = hostStream([], false);
    const request = Quorva.jsSyscall('requestFromQuorvaJson', { quorvaJson: {
        url: 'https://quorva.test/api?x=1', method: 'POST', signal,
        headerPairs: [['content-type', 'text/plain'], ['x-app', 'a'], ['x-app', 'b']],
        streamId: hostStream(['he', 'llo'], true) } });
    const before = request.signal.aborted;
    const text = await request.text();
    const aborted = new Promise((resolve) => request.signal.addEventListener('abort', resolve));
    Quorva.op('stream/extend', signal, undefined, true);
    await aborted;
    return [request instanceof Request, request.url, request.method, request.headers.get('x-app'),
            text, before, request.signal.aborted].join('|');)"),
            "value: true|https://quorva.test/api?x=1|POST|a, b|hello|false|true");
  // No body stream: an empty body; a stated length makes the body a blob of that size.
  EXPECT_EQ(r.run(R"(
    const empty = Quorva.jsSyscall('requestFromQuorvaJson', { quorvaJson: {
        url: 'http://quorva.test/', method: 'GET', headerPairs: [], streamId: null,
        signal: hostStream([], false) } });
    const sized = Quorva.jsSyscall('requestFromQuorvaJson', { quorvaJson: {
        url: 'http://quorva.test/', method: 'PUT', headerPairs: [['content-length', '4']],
        streamId: hostStream(['da', 'ta'], true), signal: hostStream([], false) } });
    const blob = await sized.blob();
    return `${JSON.stringify(await empty.text())} ${empty.body} ${blob.size} ${await blob.text()}`;)"),
            "value: \"\" null 4 data");
}

TEST(BodyClasses, HttpActionResponseRecord) {
  Runner r;
  ASSERT_EQ(r.h.eval(kReadHostStream), "ok");
  EXPECT_EQ(r.run(R"(
    const record = Quorva.jsSyscall('quorvaJsonFromResponse', { response:
        new Response('héllo', { status: 201, headers: { 'X-App': '1' } }) });
    return JSON.stringify([record.status, record.headerPairs, 'url' in record,
                           await readHostStream(record.streamId)]);)"),
            "value: [201,[[\"x-app\",\"1\"],[\"content-type\",\"text/plain;charset=UTF-8\"],"
            "[\"content-length\",\"6\"]],false,\"héllo|end\"]");
  // No body: a stream that ends at once; a length set by the function is kept as it is.
  EXPECT_EQ(r.run(R"(
    const record = Quorva.jsSyscall('quorvaJsonFromResponse', { response:
        new Response(null, { status: 204, headers: { 'content-length': '0' } }) });
    return JSON.stringify([record.headerPairs, await readHostStream(record.streamId)]);)"),
            "value: [[[\"content-length\",\"0\"]],\"|end\"]");
  // A streamed body of unknown length goes without a content length.
  EXPECT_EQ(r.run(R"(
    const body = new ReadableStream({ start(c) {
        c.enqueue(encode('a')); c.enqueue(encode('b')); c.close(); } });
    const record = Quorva.jsSyscall('quorvaJsonFromResponse', { response: new Response(body) });
    return JSON.stringify([record.headerPairs, await readHostStream(record.streamId)]);)"),
            "value: [[],\"ab|end\"]");
  EXPECT_EQ(
      r.run("return Quorva.jsSyscall('quorvaJsonFromResponse', { response: { status: 200 } });"),
      "threw: Error: HTTP actions must return a Response");
}

TEST(BodyClasses, StorageServicesCheckTheirArguments) {
  Runner r;
  EXPECT_EQ(r.run("return await Quorva.jsSyscall('storage/storeBlob', { blob: 'text' });"),
            "threw: Error: store() expects a Blob. If you are trying to store a Request, `await "
            "request.blob()` will give you the correct input.");
  EXPECT_EQ(r.run("return await Quorva.jsSyscall('storage/getBlob', { storageId: 7 });"),
            "threw: Error: storage.get requires a string storageId but received number");
}

// ---- the requests the classes hand the host
// ------------------------------------------------------

// Every chunk the receiver holds now, joined, and "|end" once it has ended.
std::string drain(HostStreamReceiver& rx) {
  std::string out;
  while (std::optional<StreamItem> item = rx.try_recv()) {
    if (const Chunk* chunk = std::get_if<Chunk>(&*item)) out += **chunk;
  }
  if (rx.ended()) out += "|end";
  return out;
}

// The test environment keeps each request and its promise: the test settles it as the action
// environment would.
struct HostFixture : Runner {
  template <typename R>
  R& request(size_t i) {
    EXPECT_LT(i, h.log->requests.size());
    return std::get<R>(h.log->requests.at(i).v);
  }
  template <typename F>
  void settle(size_t i, F make_value, bool reject = false) {
    {
      v8::HandleScope scope(h.v8());
      v8::Local<v8::Context> c = h.context();
      v8::Local<v8::Promise::Resolver> resolver = h.log->resolvers.at(i).Get(h.v8());
      v8::Local<v8::Value> value = make_value(c);
      EXPECT_TRUE(
          (reject ? resolver->Reject(c, value) : resolver->Resolve(c, value)).FromMaybe(false));
    }
    h.v8()->PerformMicrotaskCheckpoint();
  }
  void feed(const StreamId& id, const std::string& bytes) {
    {
      v8::HandleScope scope(h.v8());
      extend_stream(h.context(), h.state(), id, make_chunk(bytes), true);
    }
    h.v8()->PerformMicrotaskCheckpoint();
  }
  std::string out() { return h.eval("__out"); }
};

v8::Local<v8::Value> error_value(v8::Local<v8::Context> c, const std::string& message,
                                 const char* name = nullptr) {
  v8::Isolate* isolate = c->GetIsolate();
  v8::Local<v8::Value> e =
      v8::Exception::Error(v8::String::NewFromUtf8(isolate, message.c_str()).ToLocalChecked());
  if (name != nullptr) {
    e.As<v8::Object>()
        ->Set(c, v8::String::NewFromUtf8(isolate, "name").ToLocalChecked(),
              v8::String::NewFromUtf8(isolate, name).ToLocalChecked())
        .Check();
  }
  return e;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(BodyClasses, FetchSendsTheHostRecordAndReadsTheResponse) {
  HostFixture f;
  EXPECT_EQ(f.run(R"(
    const response = await fetch('https://quorva.test/api?key=secret#part', { method: 'post',
        headers: { 'X-App': '1' }, body: 'hello' });
    return [response.status, response.statusText, response.type, response.url,
            response.redirected, response.headers.get('content-type'), await response.text()].join('|');)"),
            "pending");
  ASSERT_EQ(f.h.log->requests.size(), 1u);
  FetchRequest& fetch = f.request<FetchRequest>(0);
  EXPECT_EQ(fetch.request.method, "POST");
  EXPECT_EQ(fetch.request.url.href(), "https://quorva.test/api?key=secret#part");
  EXPECT_EQ(fetch.request.headers, (Pairs{{"x-app", "1"},
                                          {"content-type", "text/plain;charset=UTF-8"},
                                          {"content-length", "5"}}));
  ASSERT_TRUE(fetch.request.body && fetch.request.signal);
  EXPECT_EQ(drain(*fetch.request.body), "hello|end");
  EXPECT_EQ(drain(*fetch.request.signal), "");
  const StreamId body = fetch.response_body;
  f.settle(0, [&](v8::Local<v8::Context> c) {
    return HttpResponseV8{body,
                          200,
                          "OK",
                          {{"content-type", "text/plain"}},
                          "https://quorva.test/api?key=secret#part"}
        .to_v8(c);
  });
  f.feed(body, "answer");
  EXPECT_EQ(f.out(),
            "value: 200|OK|basic|https://quorva.test/api?key=secret#part|false|text/plain|answer");
}

// Redirects are followed by the runtime: the host answers each request as sent. Here the test
// answers in its place; the same cases against real servers are the FetchRedirects tests below.
struct RedirectFixture : HostFixture {
  // Answers request `i` with `status`, a Location header when `location` is not empty, and
  // `extra` headers.
  void answer(size_t i, uint16_t status, const std::string& location, Pairs extra = {}) {
    const StreamId body = request<FetchRequest>(i).response_body;
    if (!location.empty()) extra.emplace_back("location", location);
    settle(i, [&](v8::Local<v8::Context> c) {
      return HttpResponseV8{body, status, "", extra, ""}.to_v8(c);
    });
  }
  // Request `i` as sent: method, URL, header names, and its body.
  std::string sent(size_t i) {
    HostHttpRequest& r = request<FetchRequest>(i).request;
    std::string out = r.method + " " + r.url.href() + " [";
    for (const auto& [name, value] : r.headers) out += (out.ends_with("[") ? "" : ",") + name;
    out += "]";
    if (r.body) out += " " + drain(*r.body);
    return out;
  }
};

constexpr const char* kShowResponse =
    "const r = await fetch(url, init); return `${r.status} ${r.redirected}`;";

TEST(BodyClasses, RedirectsKeepCredentialsWithTheirOrigin) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/same", true},
      {"https://QUORVA.test/upper", true},
      {"https://quorva.test:8443/port", false},
      {"http://quorva.test/scheme", false},
      {"https://other.test/host", false},
  };
  for (const auto& [location, kept] : cases) {
    RedirectFixture f;
    EXPECT_EQ(f.run("const url = 'https://quorva.test/start'; const init = { headers: {"
                    " Authorization: 'Bearer app', Cookie: 'app=1', 'Proxy-Authorization': 'Basic"
                    " app', 'X-App': '1' } };" +
                    std::string(kShowResponse)),
              "pending");
    f.answer(0, 302, location, {{"referrer-policy", "no-referrer"}});
    ASSERT_EQ(f.h.log->requests.size(), 2u) << location;
    const std::string names = kept ? "authorization,cookie,proxy-authorization,x-app,"
                                     "referrer-policy"
                                   : "x-app,referrer-policy";
    EXPECT_TRUE(f.sent(1).ends_with(" [" + names + "]")) << location << ": " << f.sent(1);
    f.answer(1, 200, "");
    EXPECT_EQ(f.out(), "value: 200 true") << location;
  }
}

TEST(BodyClasses, RedirectsChangeTheMethodAsTheStatusSays) {
  // (status, method): the method and body of the second request.
  const std::vector<std::tuple<uint16_t, std::string, std::string>> cases = {
      {303, "POST", "GET https://quorva.test/next [x-app]"},
      {303, "PUT", "GET https://quorva.test/next [x-app]"},
      {302, "POST", "GET https://quorva.test/next [x-app]"},
      {301, "POST", "GET https://quorva.test/next [x-app]"},
      {301, "PUT",
       "PUT https://quorva.test/next [content-type,content-language,x-app,content-length] x|end"},
      {307, "POST",
       "POST https://quorva.test/next [content-type,content-language,x-app,content-length] x|end"},
      {308, "PATCH",
       "PATCH https://quorva.test/next [content-type,content-language,x-app,content-length] x|end"},
  };
  for (const auto& [status, method, expected] : cases) {
    RedirectFixture f;
    EXPECT_EQ(f.run("const url = 'https://quorva.test/a/b'; const init = { method: '" + method +
                    "', body: 'x', headers: { 'content-type': 'text/plain', 'content-language':"
                    " 'en', 'x-app': '1' } };" +
                    kShowResponse),
              "pending");
    f.answer(0, status, "../next");
    EXPECT_EQ(f.sent(1), expected) << status << " " << method;
  }
  // A streamed body goes once: dropped on a 303, refused on another redirect.
  RedirectFixture f;
  const std::string streamed =
      "const url = 'https://quorva.test/'; const init = { method: 'POST', body: new"
      " ReadableStream({ start(c) { c.enqueue(encode('s')); c.close(); } }) };";
  EXPECT_EQ(f.run(streamed + kShowResponse), "pending");
  f.answer(0, 307, "/next");
  EXPECT_EQ(f.out(), "threw: TypeError: fetch cannot redirect with streamed body");
  EXPECT_EQ(f.run(streamed + kShowResponse), "pending");
  f.answer(1, 303, "/next");
  EXPECT_EQ(f.sent(2), "GET https://quorva.test/next []");
}

TEST(BodyClasses, RedirectLimitAndModes) {
  // 19 redirects, then an answer; the 20th redirect fails whatever its answer.
  for (const auto& [hops, expected] : std::vector<std::pair<size_t, std::string>>{
           {19, "value: 200 true"}, {20, "threw: TypeError: fetch too many redirects"}}) {
    RedirectFixture f;
    EXPECT_EQ(
        f.run("const url = 'https://quorva.test/0'; const init = {};" + std::string(kShowResponse)),
        "pending");
    for (size_t i = 0; i < hops; ++i) f.answer(i, 302, "/" + std::to_string(i + 1));
    ASSERT_EQ(f.h.log->requests.size(), hops + 1);
    EXPECT_EQ(f.sent(hops), "GET https://quorva.test/" + std::to_string(hops) + " []");
    f.answer(hops, 200, "");
    EXPECT_EQ(f.out(), expected) << hops;
  }
  RedirectFixture f;
  const std::vector<std::tuple<std::string, uint16_t, std::string, std::string>> cases = {
      {"{ redirect: 'manual' }", 302, "/next", "value: 302 false"},
      {"{ redirect: 'error' }", 302, "/next", "threw: TypeError: fetch attempted redirect"},
      {"{}", 302, "", "value: 302 false"},
      {"{}", 304, "/next", "value: 304 false"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [init, status, location, expected] = cases[i];
    EXPECT_EQ(
        f.run("const url = 'https://quorva.test/'; const init = " + init + ";" + kShowResponse),
        "pending");
    f.answer(i, status, location);
    EXPECT_EQ(f.out(), expected) << init << " " << status;
  }
  EXPECT_EQ(f.h.log->requests.size(), cases.size());
}

TEST(BodyClasses, FetchFailuresNameTheUrlWithoutItsQuery) {
  const std::string url = "https://quorva.test/api?key=secret";
  const std::vector<std::tuple<std::string, const char*, std::string>> cases = {
      {"connecting to " + url + " refused", nullptr,
       "threw: TypeError: connecting to https://quorva.test/api refused"},
      {"connection reset", nullptr,
       "threw: TypeError: fetch to https://quorva.test/api failed: connection reset"},
      {"The operation was aborted", "AbortError", "threw: AbortError: The operation was aborted"},
  };
  for (const auto& [message, name, expected] : cases) {
    HostFixture f;
    EXPECT_EQ(f.run("return await fetch('" + url + "');"), "pending");
    f.settle(
        0, [&](v8::Local<v8::Context> c) { return error_value(c, message, name); }, true);
    EXPECT_EQ(f.out(), expected) << message;
  }
  // A signal aborted before the call: nothing reaches the host.
  HostFixture f;
  EXPECT_EQ(f.run("const c = new AbortController(); c.abort();"
                  " try { await fetch('" +
                  url +
                  "', { signal: c.signal }); }"
                  " catch (e) { return e.name; }"),
            "value: AbortError");
  EXPECT_TRUE(f.h.log->requests.empty());
  // An abort while the request runs ends the host's signal stream.
  HostFixture g;
  EXPECT_EQ(g.run("globalThis.c = new AbortController(); return await fetch('" + url +
                  "', { signal: c.signal });"),
            "pending");
  FetchRequest& fetch = g.request<FetchRequest>(0);
  EXPECT_FALSE(fetch.request.body.has_value());
  g.h.eval("c.abort()");
  EXPECT_EQ(drain(*fetch.request.signal), "|end");
}

TEST(BodyClasses, MultipartFormBodiesAreParsedByTheHost) {
  HostFixture f;
  EXPECT_EQ(f.run(R"(
    const form = new FormData();
    form.append('field', 'value');
    const entries = await new Response(form).formData();
    const out = [];
    for (const [name, value] of entries) {
      out.push(typeof value === 'string' ? `${name}=${value}` :
          `${name}:${value instanceof File}:${value.name}:${value.type}:${await value.text()}`);
    }
    return out.join(' ');)"),
            "pending");
  FormParseRequest& parse = f.request<FormParseRequest>(0);
  ASSERT_TRUE(parse.content_type.starts_with("multipart/form-data; boundary="))
      << parse.content_type;
  const std::string boundary = parse.content_type.substr(parse.content_type.find('=') + 1);
  EXPECT_EQ(drain(parse.body),
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--" + boundary +
                "--|end");
  f.settle(0, [&](v8::Local<v8::Context> c) {
    std::vector<FormPart> parts;
    parts.push_back(FormPart{"field", std::nullopt, "value"});
    parts.push_back(FormPart{"upload", FormPartFile{"text/plain", "bytes", "a.txt"}, {}});
    parts.push_back(FormPart{"anon", FormPartFile{std::nullopt, "", std::nullopt}, {}});
    return form_parts_to_v8(c, parts);
  });
  EXPECT_EQ(f.out(), "value: field=value upload:true:a.txt:text/plain:bytes anon:true:blob::");
}

TEST(BodyClasses, StorageServicesStreamBlobsToAndFromTheHost) {
  HostFixture f;
  EXPECT_EQ(f.run("return await Quorva.jsSyscall('storage/storeBlob', { blob: new Blob(['abc'],"
                  " { type: 'Text/Plain' }), options: { sha256: 'digest' } });"),
            "pending");
  StorageStoreRequest& store = f.request<StorageStoreRequest>(0);
  EXPECT_EQ(store.content_type, "text/plain");
  EXPECT_EQ(store.content_length, "3");
  EXPECT_EQ(store.digest, "sha-256=digest");
  EXPECT_EQ(drain(store.body), "abc|end");
  f.settle(0, [](v8::Local<v8::Context> c) {
    return v8::String::NewFromUtf8(c->GetIsolate(), "stored-id").ToLocalChecked();
  });
  EXPECT_EQ(f.out(), "value: stored-id");
  // An empty blob without a type or digest.
  EXPECT_EQ(f.run("return await Quorva.jsSyscall('storage/storeBlob', { blob: new Blob() });"),
            "pending");
  StorageStoreRequest& empty = f.request<StorageStoreRequest>(1);
  EXPECT_EQ(empty.content_type, std::nullopt);
  EXPECT_EQ(empty.content_length, "0");
  EXPECT_EQ(empty.digest, std::nullopt);
  EXPECT_EQ(drain(empty.body), "|end");

  EXPECT_EQ(
      f.run("const blob = await Quorva.jsSyscall('storage/getBlob', { storageId: 'id1' });"
            " return `${blob instanceof Blob} ${blob.size} ${blob.type} ${await blob.text()}`;"),
      "pending");
  StorageGetRequest& get = f.request<StorageGetRequest>(2);
  EXPECT_EQ(get.storage_id, "id1");
  const StreamId stream = get.body_stream;
  f.settle(2, [&](v8::Local<v8::Context> c) {
    return file_response_to_v8(c, FileResponse{stream, 4, "image/png"});
  });
  f.feed(stream, "data");
  EXPECT_EQ(f.out(), "value: true 4 image/png data");
  EXPECT_EQ(f.run("return await Quorva.jsSyscall('storage/getBlob', { storageId: 'gone' });"),
            "pending");
  f.settle(3, [](v8::Local<v8::Context> c) { return file_response_to_v8(c, std::nullopt); });
  EXPECT_EQ(f.out(), "value: null");
}

// ---- Node.js processes ------------------------------------------------------------------------

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The output of a Node.js script run to its end.
std::string run_node(const std::vector<std::string>& args) {
  std::string command = QUORVA_NODE;
  for (const std::string& a : args) command += " " + shell_quote(a);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  return out;
}

// The two loopback servers of the redirect fixture, stopped when this goes.
class RedirectServers {
 public:
  RedirectServers() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string node = QUORVA_NODE;
    std::string script = (kFixtures / "redirect-server.mjs").string();
    std::vector<char*> argv{node.data(), script.data(), nullptr};
    const int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    // The first line names the ports.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got <= 0) break;
      line.append(chunk, static_cast<size_t>(got));
    }
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "%d %d", &port_a, &port_b) != 2) {
      throw std::runtime_error("the redirect servers did not start: " + line);
    }
  }
  ~RedirectServers() {
    ::close(stdin_);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(20'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  RedirectServers(const RedirectServers&) = delete;
  RedirectServers& operator=(const RedirectServers&) = delete;

  std::string url(int port, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  int port_a = 0;
  int port_b = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// The bytes of `hex`.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(BodyClasses, MultipartBodiesParseWithBusboy) {
  Runner r;
  // The body as hexadecimal text, then its content type.
  const std::string made = r.run(R"(
    const form = new FormData();
    form.append('plain', 'value');
    form.append('lines', 'one\ntwo\rthree\r\nfour');
    form.append('quote"name', 'x');
    form.append('unicode', 'é ☃ 😀');
    const bytes = new Uint8Array(256).map((_, i) => i);
    form.append('binary', new File([bytes], 'all-bytes.bin', { type: 'application/x-app' }));
    form.append('untyped', new Blob(['untyped']));
    form.append('empty', new File([], 'empty.txt', { type: 'text/plain' }));
    form.append('odd', new File(['x'], 'a"b\r\nc.txt'));
    const response = new Response(form);
    const body = new Uint8Array(await response.arrayBuffer());
    const hex = Array.from(body, (b) => b.toString(16).padStart(2, '0')).join('');
    return hex + ' ' + response.headers.get('content-type');)");
  ASSERT_TRUE(made.starts_with("value: ")) << made;
  const size_t space = made.find(' ', 7);
  const std::string body = from_hex(made.substr(7, space - 7));
  const std::string content_type = made.substr(space + 1);
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
  EXPECT_EQ(content_type.size(), std::string("multipart/form-data; boundary=").size() + 28);

  const fs::path file =
      fs::temp_directory_path() / ("quorva-multipart-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << body;
  const json::Value parsed = json::parse(run_node(
      {(kFixtures / "parse-multipart.mjs").string(), QUORVA_JS_DIR, content_type, file.string()}));
  fs::remove(file);
  ASSERT_EQ(parsed.as_object().find("error"), nullptr) << json::to_string(parsed);
  const json::Array& parts = parsed.as_object().find("parts")->as_array();
  std::vector<std::string> seen;
  for (const json::Value& part : parts) {
    const json::Object& p = part.as_object();
    std::string line = p.find("name")->as_string();
    if (const json::Value* value = p.find("value")) {
      line += " = " + value->as_string();
    } else {
      std::string hex = p.find("hex")->as_string();
      line += " file " + p.find("filename")->as_string() + " " + p.find("type")->as_string() + " " +
              (hex.size() > 16 ? std::to_string(hex.size() / 2) + " bytes" : from_hex(hex));
    }
    seen.push_back(line);
  }
  const std::vector<std::string> expected = {
      "plain = value",
      "lines = one\r\ntwo\r\nthree\r\nfour",
      "quote%22name = x",
      "unicode = é ☃ 😀",
      "binary file all-bytes.bin application/x-app 256 bytes",
      "untyped file blob application/octet-stream untyped",
      "empty file empty.txt text/plain ",
      "odd file a%22b%0D%0Ac.txt application/octet-stream x",
  };
  EXPECT_EQ(seen, expected);
  // Every byte value reaches the parser unchanged.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(from_hex(parts[4].as_object().find("hex")->as_string()), all);
}

// ---- fetch redirects --------------------------------------------------------------------------

// Node.js's fetch against the fixture: the behaviour the runtime's redirects follow.
TEST(FetchRedirects, NodeFetchDropsCredentialsAcrossOrigins) {
  RedirectServers servers;
  const std::string out =
      run_node({(kFixtures / "node-fetch.mjs").string(), std::to_string(servers.port_a),
                std::to_string(servers.port_b)});
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const json::Object line = json::parse(out.substr(start, nl - start)).as_object();
    lines.push_back(line.find("name")->as_string() + ": " + line.find("method")->as_string() + " " +
                    json::to_string(*line.find("headers")) + " " +
                    (line.find("port")->as_number().as_double() == servers.port_b ? "b" : "a"));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "cross-origin: GET [] b",
                       "same-origin: GET [\"authorization\",\"cookie\",\"proxy-authorization\"] a",
                       "303 after POST: GET [] a",
                   }));
}

// The runtime's fetch against the same servers. Only actions carry a fetch out; these run in the
// test environment's scope, which refuses it, and are enabled with the action environment.
struct FetchFixture {
  RedirectServers servers;
  Runner r;
  // The JSON the echo answered to `fetch(url, init)`, or the error.
  std::string echo(const std::string& url, const std::string& init) {
    return r.run("const response = await fetch('" + url + "', " + init +
                 ");\n const echo = await response.json();"
                 " return JSON.stringify({ redirected: response.redirected, method: echo.method,"
                 " body: echo.body, port: echo.port, headers: Object.keys(echo.headers).filter("
                 "(h) => ['authorization', 'cookie', 'proxy-authorization', 'content-type',"
                 " 'content-language', 'x-app'].includes(h)).sort() });");
  }
};

TEST(FetchRedirects, DISABLED_TwentyRedirectsAreTooMany) {
  FetchFixture f;
  EXPECT_EQ(f.r.run("const r = await fetch('" + f.servers.url(f.servers.port_a, "/hops/19") +
                    "'); return `${r.status} ${r.redirected} ${await r.text()}`;"),
            "value: 200 true done");
  EXPECT_EQ(f.r.run("await fetch('" + f.servers.url(f.servers.port_a, "/hops/20") + "');"),
            "threw: TypeError: fetch too many redirects");
  EXPECT_EQ(
      f.r.run("const r = await fetch('" + f.servers.url(f.servers.port_a, "/hops/3") +
              "', { redirect: 'manual' }); return `${r.status} ${r.headers.get('location')}`;"),
      "value: 302 /hops/2");
  EXPECT_EQ(f.r.run("await fetch('" + f.servers.url(f.servers.port_a, "/hops/3") +
                    "', { redirect: 'error' });"),
            "threw: TypeError: fetch attempted redirect");
}

TEST(FetchRedirects, DISABLED_SeeOtherAfterPostBecomesGet) {
  FetchFixture f;
  const std::string init =
      "{ method: 'POST', body: 'x', headers: { 'content-type': 'text/plain',"
      " 'content-language': 'en', 'x-app': '1' } }";
  EXPECT_EQ(f.echo(f.servers.url(f.servers.port_a, "/status/303"), init),
            "value: {\"redirected\":true,\"method\":\"GET\",\"body\":\"\",\"port\":" +
                std::to_string(f.servers.port_a) + ",\"headers\":[\"x-app\"]}");
  // A 307 keeps the method and sends the body again.
  EXPECT_EQ(f.echo(f.servers.url(f.servers.port_a, "/status/307"), init),
            "value: {\"redirected\":true,\"method\":\"POST\",\"body\":\"x\",\"port\":" +
                std::to_string(f.servers.port_a) +
                ",\"headers\":[\"content-language\",\"content-type\",\"x-app\"]}");
  // A streamed body cannot be sent again.
  EXPECT_EQ(
      f.r.run("await fetch('" + f.servers.url(f.servers.port_a, "/status/307") +
              "', { method: 'POST', body: new ReadableStream({ start(c) { c.close(); } }) });"),
      "threw: TypeError: fetch cannot redirect with streamed body");
}

TEST(FetchRedirects, DISABLED_CredentialsStayWithTheirOrigin) {
  FetchFixture f;
  const std::string init =
      "{ headers: { authorization: 'Bearer app', cookie: 'app=1', 'proxy-authorization': 'Basic "
      "app', 'x-app': '1' } }";
  EXPECT_EQ(f.echo(f.servers.url(f.servers.port_a, "/cross/302"), init),
            "value: {\"redirected\":true,\"method\":\"GET\",\"body\":\"\",\"port\":" +
                std::to_string(f.servers.port_b) + ",\"headers\":[\"x-app\"]}");
  EXPECT_EQ(f.echo(f.servers.url(f.servers.port_a, "/status/302"), init),
            "value: {\"redirected\":true,\"method\":\"GET\",\"body\":\"\",\"port\":" +
                std::to_string(f.servers.port_a) +
                ",\"headers\":[\"authorization\",\"cookie\",\"proxy-authorization\",\"x-app\"]}");
}

}  // namespace body_classes_test
}  // namespace
}  // namespace quorva::isolate
