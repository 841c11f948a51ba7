// The HTTP request and response records: header byte strings both ways, header maps, the JSON
// and V8 forms, and the checks of `into_response` and `into_stream`.
#include "isolate/http_values.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "isolate/request_state.h"
#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {
namespace http_values_test {

using testing::ScopeHarness;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "ok";
}

StreamId id(uint8_t last) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = last;
  return stream_id_from_bytes(bytes);
}

TEST(HttpValues, HeaderValuesAreByteStringsBothWays) {
  // "café" in UTF-8 reaches the script as five characters, its last two U+00C3 U+00A9.
  const std::string cafe_bytes = "caf\xC3\xA9";
  EXPECT_EQ(header_to_byte_string(cafe_bytes), "caf\u00C3\u00A9");
  EXPECT_EQ(byte_string_to_header(header_to_byte_string(cafe_bytes)), cafe_bytes);
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {"plain value", "plain value"},
      {"a\tb", "a\tb"},
      {"\u00FF\u0080", "\xFF\x80"},
      {"", ""},
      {"5 \u20AC", "invalid char for header: `\u20AC`"},
      {"a\nb", "failed to parse header value"},
      {"a\rb", "failed to parse header value"},
      {std::string("a\0b", 3), "failed to parse header value"},
      {"a\x7F", "failed to parse header value"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = byte_string_to_header(c.text);
    } catch (const errors::Error& e) {
      got = e.display();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(HttpValues, HeaderMapsAndPairs) {
  // Host map to pairs: names lower-cased and grouped in the order they first occur.
  EXPECT_EQ(header_pairs_from_map({{"X-A", "1"}, {"b", "2"}, {"x-a", "3"}, {"B", "\xE2\x82\xAC"}}),
            (HeaderPairs{{"x-a", "1"}, {"x-a", "3"}, {"b", "2"}, {"b", "\u00E2\u0082\u00AC"}}));
  // Pairs to a map: every pair appended in order, names lower-cased.
  EXPECT_EQ(header_map_from_pairs({{"Content-Type", "text/plain"}, {"x-a", "1"}, {"X-A", "2"}}),
            (HeaderPairs{{"content-type", "text/plain"}, {"x-a", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(error_of([] { header_map_from_pairs({{"a b", "v"}}); }), "invalid HTTP header name");
  EXPECT_EQ(error_of([] { header_map_from_pairs({{"", "v"}}); }), "invalid HTTP header name");
  HeaderPairs many;
  for (size_t i = 0; i <= kMaxHeaderNames; ++i) many.emplace_back("h" + std::to_string(i), "v");
  EXPECT_EQ(error_of([&] { header_map_from_pairs(many); }), "too many HTTP header names");
  many.pop_back();
  many.emplace_back("h0", "again");
  EXPECT_EQ(header_map_from_pairs(many).size(), kMaxHeaderNames + 1);
}

TEST(HttpValues, RequestRecordOfAnHttpAction) {
  udf::HttpActionRequestHead head{{{"Content-Type", "text/plain"}, {"X-Name", "caf\xC3\xA9"}},
                                  *url::Url::parse("https://app.quorva.test/a/b?q=1"),
                                  boost::beast::http::verb::post};
  HttpRequestV8 with_body = HttpRequestV8::from_request(head, id(1), id(2));
  EXPECT_EQ(json::to_string(with_body.to_json()),
            R"({"headerPairs":[["content-type","text/plain"],["x-name","cafÃ©"]],)"
            R"("url":"https://app.quorva.test/a/b?q=1","method":"POST",)"
            R"("streamId":"00000000-0000-4000-8000-000000000001",)"
            R"("signal":"00000000-0000-4000-8000-000000000002"})");
  // Without a body: no body stream id, the abort stream still there.
  head.method = boost::beast::http::verb::get;
  HttpRequestV8 no_body = HttpRequestV8::from_request(head, std::nullopt, id(3));
  const json::Value j = no_body.to_json();
  EXPECT_TRUE(j.find("streamId")->is_null());
  EXPECT_EQ(j.find("signal")->as_string(), "00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(j.find("method")->as_string(), "GET");
  // An extension method reaches the script as received.
  head.method = boost::beast::http::verb::unknown;
  head.method_text = "PROPFIND";
  EXPECT_EQ(HttpRequestV8::from_request(head, std::nullopt, id(4)).method, "PROPFIND");
}

TEST(HttpValues, ResponseRecordFromTheScriptsJson) {
  struct Case {
    const char* json;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"status":200,"headerPairs":[]})", "200 [] body:none url:none"},
      {R"({"status":201,"headerPairs":[["X-A","1"],["x-a","2"]],"streamId":null,"url":null,
          "statusText":"ignored","extra":1})",
       "201 [x-a=1,x-a=2] body:none url:none"},
      {R"({"status":204,"headerPairs":[],"streamId":"00000000-0000-4000-8000-000000000007",
          "url":"https://app.quorva.test/x"})",
       "204 [] body:00000000-0000-4000-8000-000000000007 url:https://app.quorva.test/x"},
      // The array form, in declaration order.
      {R"([null, 202, null, [["a","b"]], null])", "202 [a=b] body:none url:none"},
      // A repeated key keeps its last value.
      {R"({"status":500,"status":100,"headerPairs":[]})", "100 [] body:none url:none"},
      {R"({"status":999,"headerPairs":[]})", "999 [] body:none url:none"},
      {R"({"status":99,"headerPairs":[]})", "invalid status code"},
      {R"({"status":1000,"headerPairs":[["bad name","v"]]})", "invalid status code"},
      {R"({"status":200,"headerPairs":[["bad name","v"]]})", "invalid HTTP header name"},
      {R"({"status":200,"headerPairs":[["x","\u20ac"]]})", "invalid char for header: `\u20AC`"},
      {R"({"status":200,"headerPairs":[],"url":"/relative"})", "invalid URL `/relative`"},
      {R"({"headerPairs":[]})", "missing field `status`"},
      {R"({"status":200})", "missing field `headerPairs`"},
      {R"([null, 200, null, []])",
       "invalid length 4, expected struct HttpResponseV8 with 5 elements"},
      {R"([null, 200, null, [], null, 1])", "invalid length 6, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct HttpResponseV8"},
      {R"("text")", "invalid type: string \"text\", expected struct HttpResponseV8"},
      {R"({"status":70000,"headerPairs":[]})", "invalid value: integer `70000`, expected u16"},
      {R"({"status":"200","headerPairs":[]})", "invalid type: string \"200\", expected u16"},
      {R"({"status":200,"headerPairs":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"status":200,"headerPairs":[],"streamId":"nope"})", "invalid UUID: \"nope\""},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      HttpResponseParts parts = HttpResponseV8::from_json_text(c.json).into_response();
      got = std::to_string(parts.status) + " [";
      for (const auto& [name, value] : parts.headers)
        got += (got.ends_with("[") ? "" : ",") + name + "=" + value;
      got += "] body:" + (parts.stream_id ? stream_id_text(*parts.stream_id) : "none");
      got += " url:" + (parts.url ? parts.url->href() : "none");
    } catch (const errors::Error& e) {
      got = e.display();
    }
    EXPECT_EQ(got, c.outcome) << c.json;
  }
  // Not JSON at all: the parser's message.
  EXPECT_NE(error_of([] { (void)HttpResponseV8::from_json_text("{"); }), "ok");
}

TEST(HttpValues, FetchResponseRecordAndItsScriptObject) {
  struct Case {
    uint16_t status;
    std::optional<std::string> reason;
  };
  for (const Case& c : {Case{200, "OK"}, Case{404, "Not Found"}, Case{299, std::nullopt},
                        Case{999, std::nullopt}}) {
    common::http::HttpResponseStream response;
    response.status = c.status;
    response.headers = {{"X-Name", "caf\xC3\xA9"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    response.url = "https://app.quorva.test/r";
    response.body = common::http::chunk_stream({"body"});
    auto [body, record] = HttpResponseV8::from_response_stream(std::move(response), id(9));
    EXPECT_TRUE(body != nullptr);
    EXPECT_EQ(record.status_text, c.reason) << c.status;
    EXPECT_EQ(record.stream_id, id(9));
    EXPECT_EQ(record.url, "https://app.quorva.test/r");
    EXPECT_EQ(
        record.header_pairs,
        (HeaderPairs{{"x-name", "caf\u00C3\u00A9"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
  }
  ScopeHarness h;
  common::http::HttpResponseStream response;
  response.status = 299;
  response.headers = {{"x-name", "caf\xC3\xA9"}};
  HttpResponseV8 record = HttpResponseV8::from_response_stream(std::move(response), id(4)).second;
  v8::HandleScope scope(h.v8());
  h.context()
      ->Global()
      ->Set(h.context(), v8_string(h.v8(), "r"), record.to_v8(h.context()))
      .Check();
  EXPECT_EQ(h.eval("const v = r.headerPairs[0][1]; "
                   "[r.status, r.statusText, r.url, r.streamId, Object.keys(r).join(), v.length, "
                   "v.charCodeAt(3), v.charCodeAt(4)].join('|')"),
            "299|||00000000-0000-4000-8000-000000000004|"
            "streamId,status,statusText,headerPairs,url|5|195|169");
  EXPECT_EQ(h.eval("String(r.statusText === null && r.url === null)"), "true");
}

// Runs `source` in the harness's context and reads its value as a request record.
std::string read_request(ScopeHarness& h, const std::string& source, HttpRequestV8* out) {
  v8::HandleScope scope(h.v8());
  v8::Local<v8::Value> value = v8::Script::Compile(h.context(), v8_string(h.v8(), source))
                                   .ToLocalChecked()
                                   ->Run(h.context())
                                   .ToLocalChecked();
  try {
    *out = HttpRequestV8::from_v8(h.context(), value);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "ok";
}

TEST(HttpValues, RequestRecordReadFromTheScript) {
  ScopeHarness h;
  HttpRequestV8 r;
  const std::string signal = "'00000000-0000-4000-8000-000000000002'";
  ASSERT_EQ(read_request(h,
                         "({ headerPairs: [['X-A', 'caf\\u00c3\\u00a9']], url: 'https://q.test/', "
                         "method: 'PATCH', streamId: undefined, signal: " +
                             signal + ", other: 1 })",
                         &r),
            "ok");
  EXPECT_EQ(r.header_pairs, (HeaderPairs{{"X-A", "caf\u00C3\u00A9"}}));
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_FALSE(r.stream_id.has_value());
  EXPECT_EQ(r.signal, id(2));
  struct Case {
    std::string source;
    const char* error;
  };
  const Case cases[] = {
      {"5", "invalid type: expected struct HttpRequestV8"},
      {"({ url: 'u', method: 'GET', signal: " + signal + " })", "missing field `headerPairs`"},
      {"({ headerPairs: [], method: 'GET', signal: " + signal + " })", "missing field `url`"},
      {"({ headerPairs: [], url: 'u', method: undefined, signal: " + signal + " })",
       "missing field `method`"},
      {"({ headerPairs: [], url: 'u', method: 'GET' })", "missing field `signal`"},
      {"({ headerPairs: [], url: 'u', method: 'GET', signal: null })",
       "invalid type for `signal`: expected a UUID string"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_request(h, "(" + c.source + ")", &r), c.error);
}

TEST(HttpValues, IntoStreamReadsTheBodyAndEndsTheAbortFutureOnAChunkOrTheEnd) {
  for (bool close_only : {false, true}) {
    ScopeHarness h;
    v8::HandleScope scope(h.v8());
    StreamId body = create_stream(h.state());
    StreamId signal = create_stream(h.state());
    HttpRequestV8 record{{{"Accept", "*/*"}}, "https://q.test/x", "POST", body, signal};
    HostHttpRequest request = into_stream(h.context(), h.state(), record);
    EXPECT_EQ(request.headers, (HeaderPairs{{"accept", "*/*"}}));
    ASSERT_TRUE(request.body && request.signal);
    // A stream read twice is refused as it is.
    HttpRequestV8 again{{}, "https://q.test/x", "GET", std::nullopt, signal};
    EXPECT_EQ(error_of([&] { (void)into_stream(h.context(), h.state(), again); }),
              "cannot read from the same stream twice");
    extend_stream(h.context(), h.state(), body, make_chunk("hi"), true);
    std::optional<StreamItem> chunk = request.body->try_recv();
    ASSERT_TRUE(chunk && std::holds_alternative<Chunk>(*chunk));
    EXPECT_EQ(*std::get<Chunk>(*chunk), "hi");
    EXPECT_FALSE(request.body->try_recv().has_value());
    EXPECT_TRUE(request.body->ended());
    // The abort future: nothing yet, then a chunk or the end.
    EXPECT_FALSE(request.signal->try_recv().has_value());
    EXPECT_FALSE(request.signal->ended());
    if (close_only) {
      extend_stream(h.context(), h.state(), signal, std::nullopt, true);
      EXPECT_FALSE(request.signal->try_recv().has_value());
      EXPECT_TRUE(request.signal->ended());
    } else {
      extend_stream(h.context(), h.state(), signal, make_chunk("x"), false);
      EXPECT_TRUE(request.signal->try_recv().has_value());
    }
  }
}

}  // namespace http_values_test
}  // namespace
}  // namespace quorva::isolate
