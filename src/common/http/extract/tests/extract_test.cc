// The extractors on requests built here: the JSON content-type rule, body limits (the route's and
// the default), the refusal texts of malformed and ill-typed JSON with their member paths, read
// failures, path parameters, query strings and the client's address and user agent.
#include "common/http/extract/extract.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "common/http/fetch_client.h"
#include "errors/testing.h"
#include "runtime/prod.h"

namespace quorva::common::http {
namespace {
namespace extract_test {

std::shared_ptr<runtime::ProdRuntime> rt() {
  static auto r = runtime::ProdRuntime::make(runtime::init_executor());
  return r;
}

template <typename T>
T run(runtime::Future<T> f) {
  return rt()->block_on("test_extract", std::move(f));
}

// A body that yields its pieces, then optionally fails; counts how often it was read.
class PiecesBody final : public BodyStream {
 public:
  PiecesBody(std::vector<std::string> pieces, std::optional<std::string> failure, int* reads)
      : pieces_(std::move(pieces)), failure_(std::move(failure)), reads_(reads) {}
  runtime::Future<std::optional<std::string>> next() override {
    ++*reads_;
    if (i_ < pieces_.size()) co_return pieces_[i_++];
    if (failure_) throw errors::Error(*failure_);
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::string> failure_;
  int* reads_;
  size_t i_ = 0;
};

Request json_request(std::vector<std::string> pieces, int* reads,
                     std::optional<std::string> failure = std::nullopt) {
  Request r;
  r.method = Verb::post;
  r.headers.set(Field::content_type, "application/json");
  r.body = std::make_unique<PiecesBody>(std::move(pieces), std::move(failure), reads);
  return r;
}

// "ok", or "tag: message" of the refusal.
std::string refusal(const std::function<void()>& f) {
  errors::testing::Caught c = errors::testing::catch_error(f);
  if (!c.thrown) return "ok";
  EXPECT_TRUE(c.bad_request) << c.message;
  return c.tag.value_or("untagged") + ": " + c.message;
}

TEST(Extract, JsonContentType) {
  struct Case {
    std::optional<std::string> value;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{"application/json", true},
                                         {"application/json; charset=utf-8", true},
                                         {"APPLICATION/JSON", true},
                                         {"application/vnd.api+json", true},
                                         {"text/json", false},
                                         {"application/jsonx", false},
                                         {"application/x-json", false},
                                         {std::nullopt, false},
                                         {"application/json\xc3\xa9", false}}) {
    Fields headers;
    if (c.value) headers.set(Field::content_type, *c.value);
    EXPECT_EQ(json_content_type(headers), c.passes) << c.value.value_or("(none)");
  }
  // The body is not read when the type is wrong.
  int reads = 0;
  Request r = json_request({"{}"}, &reads);
  r.headers.set(Field::content_type, "text/plain");
  EXPECT_EQ(refusal([&] { (void)run(extract_json<json::Value>(r)); }),
            "BadJsonBody: Expected request with `Content-Type: application/json`");
  EXPECT_EQ(reads, 0);
}

TEST(Extract, BodyLimits) {
  const std::string buffering = "BadJsonBody: Failed to buffer the request body: ";
  struct Case {
    std::optional<uint64_t> limit;
    size_t size;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{10, 10, true},
                                         {10, 11, false},
                                         {std::nullopt, kDefaultBodyLimit, true},
                                         {std::nullopt, kDefaultBodyLimit + 1, false},
                                         {kNoBodyLimit, 3 << 20, true}}) {
    int reads = 0;
    // In pieces of at most 1 MiB, as a connection delivers them.
    const std::string body(c.size, 'x');
    std::vector<std::string> pieces;
    for (size_t i = 0; i < body.size(); i += 1 << 20) pieces.push_back(body.substr(i, 1 << 20));
    Request r = json_request(pieces, &reads);
    r.body_limit = c.limit;
    std::string got;
    const std::string outcome = refusal([&] { got = run(buffer_body(r)); });
    EXPECT_EQ(outcome, c.ok ? "ok" : buffering + "length limit exceeded") << c.size;
    if (c.ok) {
      EXPECT_EQ(got, body);
    }
  }
  int reads = 0;
  Request broken = json_request({"{\"a\":"}, &reads, "connection reset by peer");
  EXPECT_EQ(refusal([&] { (void)run(buffer_body(broken)); }),
            buffering + "connection reset by peer");
  Request none;
  EXPECT_EQ(run(buffer_body(none)), "");
}

// {"inner": {"n": <u32>}, "items": [<i64>...]}, unknown members refused.
struct Inner {
  uint32_t n = 0;
  static Inner read(json::Reader& r, const json::PathStep& step) {
    static constexpr std::string_view kFields[] = {"n"};
    Inner out;
    json::expect_object(r, "struct Inner");
    json::StructReader s(r, kFields, true);
    while (auto f = s.next()) {
      const json::PathStep at = step.name(s.key());
      out.n = json::at_step(at, [&] { return json::read_int<uint32_t>(r, "u32"); });
    }
    s.require(0);
    return out;
  }
};

struct Outer {
  Inner inner;
  std::vector<int64_t> items;
  static Outer read(json::Reader& r, const json::PathStep& step) {
    static constexpr std::string_view kFields[] = {"inner", "items"};
    Outer out;
    json::expect_object(r, "struct Outer");
    json::StructReader s(r, kFields, true);
    while (auto f = s.next()) {
      const json::PathStep at = step.name(s.key());
      if (*f == 0) {
        out.inner = json::at_step(at, [&] { return Inner::read(r, at); });
      } else {
        json::at_step(at, [&] { json::expect_array(r, "a sequence"); });
        for (size_t i = 0; r.next_element(); ++i) {
          const json::PathStep element = at.index(i);
          out.items.push_back(
              json::at_step(element, [&] { return json::read_int<int64_t>(r, "i64"); }));
        }
      }
    }
    s.require(0);
    return out;
  }
};

TEST(Extract, JsonBodies) {
  auto extract = [](std::string body) {
    int reads = 0;
    Request r = json_request({std::move(body)}, &reads);
    return run(extract_json<Outer>(r)).value;
  };
  const Outer ok = extract(R"({"inner": {"n": 7}, "items": [1, 2]} )"
                           "\n");
  EXPECT_EQ(ok.inner.n, 7u);
  EXPECT_EQ(ok.items, (std::vector<int64_t>{1, 2}));

  const std::string parse = "BadJsonBody: Failed to parse the request body as JSON: ";
  const std::string type =
      "BadJsonBody: Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", parse + "EOF while parsing a value at line 1 column 0"},
           {R"({"inner": {"n": 1}} x)", parse + "trailing characters at line 1 column 21"},
           {R"({"inner": {"n": "7"}})",
            type + "inner.n: invalid type: string \"7\", expected u32 at line 1 column 19"},
           {R"({"inner": {"n": 1}, "items": [1, 2.5]})",
            type +
                "items[1]: invalid type: floating point `2.5`, expected i64 at line 1 column 36"},
           {R"({"inner": {"n": 4294967296}})",
            type +
                "inner.n: invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
           {R"({"items": []})", type + "missing field `inner` at line 1 column 13"},
       }) {
    EXPECT_EQ(refusal([&] { (void)extract(c.body); }), c.expected) << c.body;
  }
}

Request with_params(std::vector<std::pair<std::string, std::string>> params) {
  Request r;
  r.path_params = std::move(params);
  return r;
}

struct ExportPath {
  uint64_t id = 0;
  std::string name;
  static ExportPath from_path(extract::PathParams& p) {
    ExportPath out{p.integer<uint64_t>("id", "u64"), p.text("name")};
    if (out.name.empty()) p.fail("name", "must not be empty");
    return out;
  }
};

TEST(Extract, PathParameters) {
  EXPECT_EQ(extract::Path<std::string>::extract(with_params({{"name", "a b"}})).value, "a b");
  EXPECT_EQ(extract::Path<uint64_t>::extract(with_params({{"id", "42"}})).value, 42u);
  const ExportPath rec =
      extract::Path<ExportPath>::extract(with_params({{"name", "x"}, {"id", "9"}})).value;
  EXPECT_EQ(rec.id, 9u);
  EXPECT_EQ(rec.name, "x");

  struct Case {
    std::function<void()> f;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {[] { (void)extract::Path<std::string>::extract(with_params({})); },
            "BadPathArgs: No paths parameters found for matched route"},
           {[] {
              (void)extract::Path<std::string>::extract(with_params({{"a", "1"}, {"b", "2"}}));
            },
            "BadPathArgs: Wrong number of path arguments for `Path`. Expected 1 but got 2. Note "
            "that multiple parameters must be extracted with a tuple or a record"},
           {[] {
              (void)extract::Path<uint64_t>::extract(with_params({{"id", "abc"}}));
            },
            "BadPathArgs: Cannot parse `abc` to a `u64`"},
           {[] {
              (void)extract::Path<ExportPath>::extract(with_params({{"id", "-1"}, {"name", "x"}}));
            },
            "BadPathArgs: Cannot parse `id` with value `-1` to a `u64`"},
           {[] {
              (void)extract::Path<ExportPath>::extract(with_params({{"id", "1"}, {"name", ""}}));
            },
            "BadPathArgs: Cannot parse `name` with value ``: must not be empty"},
           {[] {
              (void)extract::Path<std::string>::extract(with_params({{"name", "\xff"}}));
            },
            "BadPathArgs: Invalid UTF-8 in `name`"},
       }) {
    EXPECT_EQ(refusal(c.f), c.expected);
  }
}

struct ListArgs {
  std::string table;
  std::optional<uint64_t> limit;
  bool desc = false;
  static ListArgs from_query(extract::QueryParams& q) {
    return ListArgs{q.required_text("table"), q.integer<uint64_t>("limit"),
                    q.boolean("desc").value_or(false)};
  }
};

struct AllOptional {
  std::optional<std::string> cursor;
  static AllOptional from_query(extract::QueryParams& q) { return AllOptional{q.text("cursor")}; }
};

Request with_target(std::string target) {
  Request r;
  r.target = std::move(target);
  return r;
}

TEST(Extract, QueryStrings) {
  const ListArgs args =
      extract::Query<ListArgs>::extract(with_target("/list?table=my+table%21&limit=5&desc=true"))
          .value;
  EXPECT_EQ(args.table, "my table!");
  EXPECT_EQ(args.limit, 5u);
  EXPECT_TRUE(args.desc);
  EXPECT_EQ(extract::Query<AllOptional>::extract(with_target("/list")).value.cursor, std::nullopt);

  struct Case {
    std::string target;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"/list", "BadQueryArgs: Failed to deserialize query string: missing field `table`"},
           {"/list?table=t&limit=ten",
            "BadQueryArgs: Failed to deserialize query string: limit: invalid digit found in "
            "string"},
           {"/list?table=t&desc=yes",
            "BadQueryArgs: Failed to deserialize query string: desc: provided string was not "
            "`true` or `false`"},
       }) {
    EXPECT_EQ(refusal([&] { (void)extract::Query<ListArgs>::extract(with_target(c.target)); }),
              c.expected)
        << c.target;
  }
}

TEST(Extract, RequestMetadata) {
  const PeerAddress peer(boost::asio::ip::make_address("2001:db8::1"), 4000);
  struct Case {
    std::optional<std::string> forwarded;
    bool with_peer;
    std::optional<std::string> ip;
  };
  for (const Case& c : std::vector<Case>{{"203.0.113.5, 10.0.0.1", false, "203.0.113.5"},
                                         {"  203.0.113.5\t", false, "203.0.113.5"},
                                         {",", false, ""},
                                         {"203.0.113.5\x01", true, "2001:db8::1"},
                                         {std::nullopt, true, "2001:db8::1"},
                                         {std::nullopt, false, std::nullopt}}) {
    Request r;
    if (c.forwarded) r.headers.set("x-forwarded-for", *c.forwarded);
    if (c.with_peer) r.peer = peer;
    const execution_context::RequestMetadata m = ExtractRequestMetadata::extract(r).value;
    EXPECT_EQ(m.ip ? std::optional<std::string>(m.ip->as_str()) : std::nullopt, c.ip)
        << c.forwarded.value_or("(none)");
    EXPECT_EQ(m.user_agent, std::nullopt);
  }
  Request r;
  // 511 ASCII bytes and a two-byte character: cut before the character.
  r.headers.set(Field::user_agent, std::string(511, 'a') + "\xc3\xa9" + "tail");
  EXPECT_EQ(ExtractRequestMetadata::extract(r).value.user_agent,
            std::nullopt);  // not visible ASCII
  r.headers.set(Field::user_agent, std::string(600, 'a'));
  EXPECT_EQ(ExtractRequestMetadata::extract(r).value.user_agent->as_str(), std::string(512, 'a'));
}

TEST(Extract, BufferedOutboundRequestsBecomeStreams) {
  HttpRequestStream none =
      HttpRequestStream::from(HttpRequest{{{"a", "1"}}, "http://x/", "GET", {}});
  EXPECT_EQ(none.body, nullptr);
  EXPECT_EQ(none.headers.size(), 1u);
  EXPECT_FALSE(none.signal.can_abort());
  HttpRequestStream one = HttpRequestStream::from(HttpRequest{{}, "http://x/", "POST", "payload"});
  ASSERT_NE(one.body, nullptr);
  EXPECT_EQ(run(one.body->next()), "payload");
  EXPECT_EQ(run(one.body->next()), std::nullopt);
}

}  // namespace extract_test
}  // namespace
}  // namespace quorva::common::http
