// HTTP routes of an analysed router module: exact and best-prefix lookups over tables of routes and
// requests, heap sizes, list equality, and the stored form read from values, packed values and
// JSON text.
#include "model/modules/http_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/tests/record_test_util.h"

namespace quorva::model::modules {
namespace {
namespace http_routes_test {

using common::functions::HttpActionRoute;
using common::functions::RoutableMethod;
using model::testing::read_failures;
using model::testing::val;

AnalyzedHttpRoutes routes(std::vector<std::pair<RoutableMethod, std::string>> rs) {
  std::vector<AnalyzedHttpRoute> out;
  for (auto& [m, p] : rs) out.push_back(AnalyzedHttpRoute{HttpActionRoute(m, p), std::nullopt});
  return AnalyzedHttpRoutes(std::move(out));
}

constexpr RoutableMethod GET = RoutableMethod::Get;
constexpr RoutableMethod POST = RoutableMethod::Post;

TEST(HttpRoutes, ExactAndPrefixLookups) {
  struct Case {
    std::vector<std::pair<RoutableMethod, std::string>> routes;
    std::string path;
    RoutableMethod method;
    bool exact;
    std::optional<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {{}, "/foo", GET, false, std::nullopt},
      {{{GET, "/foo"}}, "/foo", GET, true, std::nullopt},
      {{{GET, "/foo"}}, "/foo", POST, false, std::nullopt},
      {{{GET, "/foo"}}, "/foo/", GET, false, std::nullopt},
      {{{GET, "/foo"}}, "/FOO", GET, false, std::nullopt},
      {{{GET, "/foo"}}, "/foo?x=1", GET, false, std::nullopt},
      {{{GET, "/api/*"}}, "/api/*", GET, false, "/*"},
      {{{GET, "/api/*"}}, "/api/users/1", GET, false, "/users/1"},
      {{{GET, "/api/*"}}, "/api/", GET, false, "/"},
      {{{GET, "/api/*"}}, "/api", GET, false, std::nullopt},
      {{{GET, "/api/*"}}, "/apix", GET, false, std::nullopt},
      {{{GET, "/api/*"}}, "/api/users/1", POST, false, std::nullopt},
      {{{GET, "/*"}}, "/x", GET, false, "/x"},
      {{{GET, "*"}}, "/x", GET, false, "/x"},
      {{{GET, "/*"}}, "x", GET, false, std::nullopt},
      {{{GET, "*"}}, "x", GET, false, std::nullopt},
      {{{GET, "/api*"}}, "/api/x", GET, false, "//x"},
      {{{GET, "/api*"}}, "/apiary", GET, false, "/ary"},
      {{{GET, "/a/*"}, {GET, "/a/b/*"}}, "/a/b/c", GET, false, "/c"},
      {{{GET, "/a/b/*"}, {GET, "/a/*"}}, "/a/b/c", GET, false, "/c"},
      // A later match wins when its remainder is at most one byte longer.
      {{{GET, "/a/b*"}, {GET, "/a/*"}}, "/a/bc", GET, false, "/bc"},
      {{{GET, "/a/*"}, {GET, "/a/b*"}}, "/a/bc", GET, false, "/c"},
      {{{GET, ""}}, "", GET, true, std::nullopt},
      {{{GET, ""}}, "/", GET, false, std::nullopt},
      {{{GET, "/a/**"}}, "/a/*x", GET, false, "/x"},
      {{{GET, "/a/**"}}, "/a/x", GET, false, std::nullopt},
      {{{GET, "**"}}, "*/x", GET, false, "//x"},
  };
  for (const Case& c : cases) {
    AnalyzedHttpRoutes r = routes(c.routes);
    EXPECT_EQ(r.route_exact(c.path, c.method), c.exact) << c.path;
    EXPECT_EQ(r.route_prefix(c.path, c.method), c.prefix) << c.path;
  }
}

TEST(HttpRoutes, HeapSizesAndEquality) {
  const std::string long_path = "/a/path/of/twenty-bytes";
  AnalyzedHttpRoute bare{HttpActionRoute(GET, long_path), std::nullopt};
  EXPECT_EQ(bare.heap_size(), value::heap_size_of(long_path));
  AnalyzedHttpRoute placed{
      HttpActionRoute(GET, long_path),
      AnalyzedSourcePosition{sync_types::CanonicalizedModulePath::from_str("http.js"), 3, 4}};
  EXPECT_EQ(placed.heap_size(), bare.heap_size() + 7);
  AnalyzedHttpRoutes both({bare, placed});
  EXPECT_EQ(both.elements_heap_size(), bare.heap_size() + placed.heap_size());

  EXPECT_FALSE(AnalyzedHttpRoutes({bare, placed}) == AnalyzedHttpRoutes({placed, bare}));
  EXPECT_FALSE(AnalyzedHttpRoutes({bare}) == AnalyzedHttpRoutes({placed}));
  EXPECT_TRUE(AnalyzedHttpRoutes({bare, placed}) == AnalyzedHttpRoutes({bare, placed}));
}

TEST(HttpRoutes, StoredForms) {
  // HEAD reads as GET and is written back as GET; any path is taken as it is.
  for (std::string_view json : {R"({"route":{"path":"foo","method":"HEAD"}})",
                                R"({"route":{"method":"HEAD","path":"foo","x":1},"pos":null})"}) {
    for (int form = 0; form < 3; ++form) {
      SerializedAnalyzedHttpRoute s =
          form == 0   ? value::from_value<SerializedAnalyzedHttpRoute>(val(json))
          : form == 1 ? model::testing::from_packed<SerializedAnalyzedHttpRoute>(val(json))
                      : value::from_json_text<SerializedAnalyzedHttpRoute>(json);
      AnalyzedHttpRoute r = AnalyzedHttpRoute::try_from(s);
      EXPECT_EQ(r.route, HttpActionRoute(GET, "foo"));
      EXPECT_FALSE(r.pos.has_value());
      EXPECT_EQ(value::to_json_text(r.to_serialized()),
                R"({"route":{"path":"foo","method":"GET"},"pos":null})");
    }
  }
  AnalyzedHttpRoute placed = AnalyzedHttpRoute::try_from(value::from_json_text<
                                                         SerializedAnalyzedHttpRoute>(
      R"({"route":{"path":"/x","method":"POST"},"pos":{"path":"http","start_lineno":2,"start_col":5}})"));
  ASSERT_TRUE(placed.pos.has_value());
  EXPECT_EQ(placed.pos->path.as_str(), "http.js");
  EXPECT_EQ(AnalyzedHttpRoute::try_from(value::from_value<SerializedAnalyzedHttpRoute>(
                value::to_value(placed.to_serialized()))),
            placed);

  auto none = read_failures<SerializedHttpActionRoute>(R"({"x":1})");
  EXPECT_EQ(none.value, "missing field `path`");
  EXPECT_EQ(none.packed, "missing field `path`");
  EXPECT_EQ(none.json, "missing field `path` at line 1 column 7");
  EXPECT_EQ(read_failures<SerializedAnalyzedHttpRoute>(R"({"pos":null})").value,
            "missing field `route`");
  EXPECT_EQ(read_failures<SerializedAnalyzedHttpRoute>("[1]").json,
            "[0]: invalid type: integer `1`, expected struct SerializedHttpActionRoute at line 1 "
            "column 2");
  EXPECT_EQ(read_failures<SerializedAnalyzedHttpRoute>("5").value,
            "Invalid type: received Int64, expected Object");

  auto get = [](std::string_view method) {
    SerializedAnalyzedHttpRoute s;
    s.route = SerializedHttpActionRoute{"/x", std::string(method)};
    return model::testing::failure([&] { (void)AnalyzedHttpRoute::try_from(s); });
  };
  EXPECT_EQ(get("get"), "Expected routable HTTP method, got \"get\"");
  EXPECT_EQ(get("TRACE"), "Expected routable HTTP method, got \"TRACE\"");
}

}  // namespace http_routes_test
}  // namespace
}  // namespace quorva::model::modules
