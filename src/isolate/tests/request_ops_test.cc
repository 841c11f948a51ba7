// "fetch", "form/parseMultiPart", "storage/store" and "storage/get" in a real request scope: the
// requests they hand the environment, their argument errors, the result records the script
// reads, and what becomes of a request's channels once the environment drops it.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "errors/error_metadata.h"
#include "isolate/async_op_request.h"
#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {
namespace request_ops_test {

using testing::ScopeHarness;

// `attempt(f)` gives "ok" or the message `f` threw; `rec(o)` a fetch record with `o`'s keys (a
// fresh signal stream by default).
constexpr const char* kHelpers = R"(
  globalThis.attempt = (f) => { try { f(); return 'ok'; } catch (e) { return e.message; } };
  globalThis.rec = (o) => Object.assign(
      { url: 'https://quorva.example/', method: 'GET', headerPairs: [], streamId: null,
        signal: Quorva.op('stream/create') }, o);
  'ready')";

struct Fixture {
  ScopeHarness h;
  Fixture() { EXPECT_EQ(h.eval(kHelpers), "ready"); }
  template <typename R>
  R& request(size_t i) {
    EXPECT_LT(i, h.log->requests.size());
    return std::get<R>(h.log->requests.at(i).v);
  }
  // Every chunk the receiver holds now, joined; "|end" when it has ended, "|error:{msg}" for an
  // error.
  static std::string drain(HostStreamReceiver& rx) {
    std::string out;
    while (std::optional<StreamItem> item = rx.try_recv()) {
      if (const Chunk* chunk = std::get_if<Chunk>(&*item)) {
        out += **chunk;
      } else {
        out += "|error:" + std::get<errors::Error>(*item).display();
      }
    }
    if (rx.ended()) out += "|end";
    return out;
  }
};

TEST(FetchOp, HandsTheEnvironmentACheckedRequestReadingItsBodyAndSignal) {
  Fixture f;
  std::string ids = f.h.eval(R"(
      const body = Quorva.op('stream/create');
      const signal = Quorva.op('stream/create');
      Quorva.asyncOp('fetch', rec({ url: 'https://quorva.example/a/../b?q=1#frag', method: 'POST',
          headerPairs: [['Content-Type', 'text/plain'], ['x-app', ' v ']], streamId: body,
          signal }));
      Quorva.op('stream/extend', body, new Uint8Array([104, 105]), false);
      [body, signal].join(' '))");
  ASSERT_EQ(f.h.log->requests.size(), 1u);
  auto& fetch = f.request<FetchRequest>(0);
  EXPECT_EQ(fetch.request.method, "POST");
  EXPECT_EQ(fetch.request.url.href(), "https://quorva.example/b?q=1#frag");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(fetch.request.headers, (Pairs{{"content-type", "text/plain"}, {"x-app", " v "}}));
  ASSERT_TRUE(fetch.request.body && fetch.request.signal);
  EXPECT_EQ(Fixture::drain(*fetch.request.body), "hi");
  EXPECT_EQ(Fixture::drain(*fetch.request.signal), "");
  // The body's end, and the abort: the signal stream ends.
  const std::string body = ids.substr(0, 36), signal = ids.substr(37);
  f.h.eval("Quorva.op('stream/extend', '" + body + "', new Uint8Array([33]), true); " +
           "Quorva.op('stream/extend', '" + signal + "', null, true)");
  EXPECT_EQ(Fixture::drain(*fetch.request.body), "!|end");
  EXPECT_EQ(Fixture::drain(*fetch.request.signal), "|end");
  // The response body stream is a new, open one.
  ASSERT_TRUE(f.h.state().streams.contains(fetch.response_body));
  EXPECT_NE(stream_id_text(fetch.response_body), body);
  EXPECT_NE(stream_id_text(fetch.response_body), signal);
  // A record without a body: no body stream at all, not an empty one; the signal is still read.
  f.h.eval("Quorva.asyncOp('fetch', rec({})); 'ok'");
  ASSERT_EQ(f.h.log->requests.size(), 2u);
  EXPECT_FALSE(f.request<FetchRequest>(1).request.body.has_value());
  EXPECT_TRUE(f.request<FetchRequest>(1).request.signal.has_value());
}

TEST(FetchOp, RecordsThatCannotBecomeARequest) {
  struct Case {
    const char* argument;
    const char* message;
  };
  const Case cases[] = {
      // Not a record of the expected shape: the op's argument error.
      {"5", "op_fetch arg1: invalid type: expected struct HttpRequestV8"},
      {"rec({ url: 1 })", "op_fetch arg1: invalid type for `url`: expected a string"},
      {"rec({ method: undefined })", "op_fetch arg1: missing field `method`"},
      {"rec({ signal: undefined })", "op_fetch arg1: missing field `signal`"},
      {"rec({ headerPairs: [['a']] })",
       "op_fetch arg1: invalid type for `headerPairs`: expected [name, value] string pairs"},
      {"rec({ headerPairs: [['a', 1]] })",
       "op_fetch arg1: invalid type for `headerPairs`: expected [name, value] string pairs"},
      {"rec({ streamId: 'nope' })",
       "op_fetch arg1: invalid type for `streamId`: expected a UUID string"},
      // A record that is no valid request.
      {"rec({ url: 'quorva.example/x' })",
       "Invalid argument `request` for `fetch`: invalid URL `quorva.example/x`"},
      {"rec({ url: 'file:///etc/hosts' })",
       "Invalid argument `url` for `fetch`: Unsupported URL scheme file"},
      {"rec({ method: 'GE T' })", "Invalid argument `request` for `fetch`: invalid HTTP method"},
      {"rec({ method: '' })", "Invalid argument `request` for `fetch`: invalid HTTP method"},
      {"rec({ headerPairs: [['a b', 'v']] })",
       "Invalid argument `request` for `fetch`: invalid HTTP header name"},
      {"rec({ headerPairs: [['x-app', 'v\\r\\nx-other: 1']] })",
       "Invalid argument `request` for `fetch`: failed to parse header value"},
      {"rec({ headerPairs: [['x-app', 'v\\0']] })",
       "Invalid argument `request` for `fetch`: failed to parse header value"},
      {"rec({ headerPairs: [['x-app', '5 \u20ac']] })",
       "Invalid argument `request` for `fetch`: invalid char for header: `\u20ac`"},
      {"rec({ streamId: 'ffffffff-ffff-4fff-bfff-ffffffffff77' })",
       "Invalid argument `request` for `fetch`: listening on nonexistent stream"},
  };
  Fixture f;
  for (const Case& c : cases) {
    EXPECT_EQ(f.h.eval(std::string("attempt(() => Quorva.asyncOp('fetch', ") + c.argument + "))"),
              c.message)
        << c.argument;
  }
  EXPECT_TRUE(f.h.log->requests.empty());
}

TEST(RequestOps, FormParseAndStorageRequests) {
  Fixture f;
  std::string form = f.h.eval(R"(
      const form = Quorva.op('stream/create');
      Quorva.op('stream/extend', form, new Uint8Array([45, 45, 120]), false);
      Quorva.asyncOp('form/parseMultiPart', 'multipart/form-data; boundary=x', form);
      form)");
  // The body has one reader. A second one is a fault of the runtime's own code, which guards
  // every body: it ends the run ("fetch" reports it as its argument error).
  for (const char* second :
       {"Quorva.asyncOp('stream/readPart', id)", "Quorva.asyncOp('form/parseMultiPart', 'x', id)",
        "Quorva.asyncOp('storage/store', id, null, null, null)"}) {
    Fixture g;
    ScopeHarness::Result r = g.h.run(R"(
        const id = Quorva.op('stream/create');
        Quorva.asyncOp('form/parseMultiPart', 'x', id);
        )" + std::string(second));
    EXPECT_TRUE(r.terminated) << second;
    EXPECT_NE(g.h.system_error().find("cannot read from the same stream twice"), std::string::npos)
        << second;
  }
  EXPECT_EQ(f.h.eval("attempt(() => Quorva.asyncOp('fetch', rec({ streamId: '" + form + "' })))"),
            "Invalid argument `request` for `fetch`: cannot read from the same stream twice");
  f.h.eval(R"(
      const upload = Quorva.op('stream/create');
      Quorva.asyncOp('storage/store', null, '', undefined, null);
      Quorva.asyncOp('storage/store', upload, 'text/plain', '5', 'sha-256=q83v');
      Quorva.op('stream/extend', upload, new Uint8Array([104, 101, 108, 108, 111]), true);
      Quorva.asyncOp('storage/get', 'kg2h4ayfqkhdpv8mbv0nrhhnqh6yqe3b');
      'ok')");
  ASSERT_EQ(f.h.log->requests.size(), 4u);
  auto& parse = f.request<FormParseRequest>(0);
  EXPECT_EQ(parse.content_type, "multipart/form-data; boundary=x");
  EXPECT_EQ(Fixture::drain(parse.body), "--x");
  // A null body is an empty one, already ended; "" is no content type.
  auto& empty = f.request<StorageStoreRequest>(1);
  EXPECT_EQ(empty.content_type, std::nullopt);
  EXPECT_EQ(empty.content_length, std::nullopt);
  EXPECT_EQ(empty.digest, std::nullopt);
  EXPECT_EQ(Fixture::drain(empty.body), "|end");
  auto& store = f.request<StorageStoreRequest>(2);
  EXPECT_EQ(store.content_type, "text/plain");
  EXPECT_EQ(store.content_length, "5");
  EXPECT_EQ(store.digest, "sha-256=q83v");
  EXPECT_EQ(Fixture::drain(store.body), "hello|end");
  auto& get = f.request<StorageGetRequest>(3);
  EXPECT_EQ(get.storage_id, "kg2h4ayfqkhdpv8mbv0nrhhnqh6yqe3b");
  EXPECT_TRUE(f.h.state().streams.contains(get.body_stream));

  // Argument errors name the op and the argument.
  struct Case {
    const char* call;
    const char* message;
  };
  const Case cases[] = {
      {"Quorva.asyncOp('storage/store', 5)",
       "op_storage_store arg1: expected a UUID string, got number"},
      {"Quorva.asyncOp('storage/store', null, 5)",
       "op_storage_store arg2: expected string, got number"},
      {"Quorva.asyncOp('storage/get')", "op_storage_get arg1: expected string, got undefined"},
      {"Quorva.asyncOp('form/parseMultiPart', 'text/plain', 'nope')",
       "op_form_parse_multi_part arg2: invalid UUID: \"nope\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.h.eval(std::string("attempt(() => ") + c.call + ")"), c.message) << c.call;
  }
  EXPECT_EQ(f.h.log->requests.size(), 4u);
}

// The records the action environment settles the promises with, as the script reads them.
TEST(RequestOps, ResultRecordsAsTheScriptSeesThem) {
  Fixture f;
  f.h.eval(R"(
      globalThis.got = [];
      const show = (v) => JSON.stringify(v, (k, x) =>
          x instanceof Uint8Array ? 'bytes:' + Array.from(x).join(',') :
          typeof x === 'bigint' ? x + 'n' : x);
      Quorva.asyncOp('fetch', rec({})).then((r) => got.push(show(r)));
      Quorva.asyncOp('form/parseMultiPart', 'x', Quorva.op('stream/create'))
          .then((r) => got.push(show(r)));
      Quorva.asyncOp('storage/get', 'a').then((r) => got.push(show(r)));
      Quorva.asyncOp('storage/get', 'b').then((r) => got.push(show(r)));
      Quorva.asyncOp('storage/get', 'c').then((r) => got.push(show(r)));
      'ok')");
  ASSERT_EQ(f.h.log->resolvers.size(), 5u);
  const StreamId body = f.request<FetchRequest>(0).response_body;
  {
    v8::HandleScope scope(f.h.v8());
    v8::Local<v8::Context> c = f.h.context();
    auto resolve = [&](size_t i, v8::Local<v8::Value> value) {
      ASSERT_TRUE(f.h.log->resolvers[i].Get(f.h.v8())->Resolve(c, value).FromMaybe(false));
    };
    resolve(
        0,
        HttpResponseV8{body, 201, "Created", {{"x-app", "1"}}, "https://quorva.example/"}.to_v8(c));
    std::vector<FormPart> parts;
    parts.push_back(FormPart{"field", std::nullopt, "text"});
    parts.push_back(
        FormPart{"upload", FormPartFile{"text/plain", std::string("\x00\x01", 2), "a.txt"}, {}});
    parts.push_back(FormPart{"anon", FormPartFile{std::nullopt, "", std::nullopt}, {}});
    resolve(1, form_parts_to_v8(c, parts));
    resolve(2, file_response_to_v8(c, FileResponse{body, 12, "image/png"}));
    resolve(3, file_response_to_v8(c, FileResponse{body, uint64_t{1} << 60, std::nullopt}));
    resolve(4, file_response_to_v8(c, std::nullopt));
  }
  f.h.v8()->PerformMicrotaskCheckpoint();
  const std::string id = stream_id_text(body);
  EXPECT_EQ(
      f.h.eval("got.join('\\n')"),
      R"({"streamId":")" + id +
          R"(","status":201,"statusText":"Created","headerPairs":[["x-app","1"]],"url":"https://quorva.example/"})" +
          "\n" +
          R"([{"name":"field","file":null,"text":"text"},)"
          R"({"name":"upload","file":{"contentType":"text/plain","data":"bytes:0,1","fileName":"a.txt"},"text":null},)"
          R"({"name":"anon","file":{"contentType":null,"data":"bytes:","fileName":null},"text":null}])"
          "\n" +
          R"({"bodyStreamId":")" + id + R"(","contentLength":12,"contentType":"image/png"})" +
          "\n" + R"({"bodyStreamId":")" + id +
          R"(","contentLength":"1152921504606846976n","contentType":null})" + "\nnull");
}

// Once the environment drops a request, the bytes its channel held are no longer counted, and
// the stream keeps the reader the op registered: nobody else reads the body.
TEST(RequestOps, ADroppedRequestGivesBackWhatItsChannelHeld) {
  Fixture f;
  std::string id = f.h.eval(R"(
      const id = Quorva.op('stream/create');
      Quorva.op('stream/extend', id, new Uint8Array(1000), false);
      Quorva.op('stream/extend', id, new Uint8Array(24), false);
      Quorva.asyncOp('form/parseMultiPart', 'x', id);
      id)");
  const size_t reader_only = sizeof(StreamListener);
  EXPECT_EQ(f.h.state().streams_heap_size(), reader_only + 1024);
  f.h.log->requests.clear();
  EXPECT_EQ(f.h.state().streams_heap_size(), reader_only);
  // What the script writes on is dropped, not held.
  f.h.eval("Quorva.op('stream/extend', '" + id + "', new Uint8Array(4096), false)");
  EXPECT_EQ(f.h.state().streams_heap_size(), reader_only);
  ScopeHarness::Result r = f.h.run("Quorva.asyncOp('stream/readPart', '" + id + "')");
  EXPECT_TRUE(r.terminated);
  EXPECT_NE(f.h.system_error().find("cannot read from the same stream twice"), std::string::npos);
}

// The refusal each request carries when an environment does not carry it out.
TEST(AsyncOpRequest, NamesAndDescriptionsForErrors) {
  auto host = [] { return StreamListener::host().second; };
  HostHttpRequest http{"GET", *url::Url::parse("https://quorva.example/"), {}, {}, {}};
  const StreamId id{};
  std::vector<std::pair<AsyncOpRequest, std::string>> cases;
  cases.emplace_back(FetchRequest{std::move(http), id},
                     "NoFetchInQueriesOrMutations: Can't use fetch() in queries and mutations. "
                     "Please consider using an action.");
  cases.emplace_back(FormParseRequest{"x", host()},
                     "NoFormParseInQueriesOrMutations: Can't use formData() in queries and "
                     "mutations. Please consider using an action.");
  cases.emplace_back(SleepRequest{"setInterval", runtime::UnixTimestamp::from_secs(1)},
                     "NoSleepInQueriesOrMutations: Can't use setInterval in queries and "
                     "mutations. Please consider using an action.");
  cases.emplace_back(StorageStoreRequest{{}, {}, {}, host()},
                     "NoStorageInQueriesOrMutations: Can't use storage.store() in queries and "
                     "mutations. Please consider using an action.");
  cases.emplace_back(StorageGetRequest{"a", id},
                     "NoStorageInQueriesOrMutations: Can't use storage.get() in queries and "
                     "mutations. Please consider using an action.");
  cases.emplace_back(SendStreamRequest{nullptr, id},
                     "NoStreamInQueriesOrMutations: Can't use stream in queries and mutations. "
                     "Please consider using an action.");
  for (const auto& [request, expected] : cases) {
    errors::Error e = not_allowed_in_udf(request.name_for_error(), request.description_for_error());
    const auto* md = e.find<errors::ErrorMetadata>();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->code.kind(), errors::ErrorCode::Kind::BadRequest);
    EXPECT_EQ(md->short_msg.str() + ": " + md->msg.str(), expected);
  }
}

}  // namespace request_ops_test
}  // namespace
}  // namespace quorva::isolate
