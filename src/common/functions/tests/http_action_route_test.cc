// HTTP action routes, their methods and stored forms, and Node dependencies.
#include "common/functions/http_action_route.h"

#include <gtest/gtest.h>
#include "base/error/testing.h"

namespace quorva::common::functions {
namespace {
namespace http_action_route_test {

using errors::testing::error_text;

TEST(RoutableMethods, FromTextAndFromHttpVerbs) {
  for (const char* name : {"DELETE", "GET", "OPTIONS", "PATCH", "POST", "PUT"}) {
    EXPECT_EQ(to_string(routable_method_from_str(name)), name);
  }
  EXPECT_EQ(routable_method_from_str("HEAD"), RoutableMethod::Get);
  EXPECT_EQ(error_text([] { routable_method_from_str("get"); }),
            "Expected routable HTTP method, got \"get\"");
  using boost::beast::http::verb;
  EXPECT_EQ(routable_method_from_verb(verb::head), RoutableMethod::Get);
  EXPECT_EQ(routable_method_from_verb(verb::delete_), RoutableMethod::Delete);
  EXPECT_EQ(routable_method_from_verb(verb::patch), RoutableMethod::Patch);
  EXPECT_EQ(error_text([] { routable_method_from_verb(verb::connect); }),
            "Expected routable HTTP method, got CONNECT");
  EXPECT_EQ(error_text([] { routable_method_from_verb(verb::trace); }),
            "Expected routable HTTP method, got TRACE");
}

TEST(HttpActionRoutes, ParsePrintAndEquality) {
  auto r = HttpActionRoute::from_str("GET /api/users");
  EXPECT_EQ(r.method(), RoutableMethod::Get);
  EXPECT_EQ(r.path(), "/api/users");
  EXPECT_TRUE(r.matched());
  EXPECT_EQ(r.to_string(), "GET /api/users");
  EXPECT_EQ(HttpActionRoute::from_str("HEAD /x"), HttpActionRoute(RoutableMethod::Get, "/x"));
  EXPECT_EQ(HttpActionRoute::from_str("GET ").path(), "");
  EXPECT_EQ(error_text([] { HttpActionRoute::from_str("GET"); }), "Invalid HTTP action route");
  EXPECT_EQ(error_text([] { HttpActionRoute::from_str("GET /a b"); }),
            "Expected routable HTTP method, got \"GET /a\"");
  EXPECT_NE(HttpActionRoute(RoutableMethod::Get, "/x", true),
            HttpActionRoute(RoutableMethod::Get, "/x", false));
}

TEST(HttpActionRoutes, OverlapWithMounts) {
  struct Case {
    const char* path;
    const char* mount;
    bool overlaps;
  };
  for (const Case& c : {Case{"/api/*", "/api/", true}, Case{"/api/*", "/api", false},
                        Case{"*", "/", true}, Case{"/*", "/", true}, Case{"/api", "/api", false},
                        Case{"", "/", false}, Case{"/api/*", "/API/", false}}) {
    EXPECT_EQ(HttpActionRoute(RoutableMethod::Post, c.path).overlaps_with_mount(c.mount),
              c.overlaps)
        << c.path << " on " << c.mount;
  }
}

TEST(HttpActionRoutes, StoredForms) {
  auto head = HttpActionRoute::try_from(SerializedHttpActionRoute{"HEAD", "/x"});
  EXPECT_EQ(head.to_serialized(), (SerializedHttpActionRoute{"GET", "/x"}));
  EXPECT_TRUE(HttpActionRoute(RoutableMethod::Put, "/p", false).to_serialized() ==
              (SerializedHttpActionRoute{"PUT", "/p"}));  // the flag is not stored
  EXPECT_TRUE(HttpActionRoute::try_from({"PUT", "/p"}).matched());
  EXPECT_EQ(HttpActionRoute::from_analyzed("/a", "POST"),
            HttpActionRoute(RoutableMethod::Post, "/a"));
  EXPECT_EQ(error_text([] {
              HttpActionRoute::try_from({"FETCH", "/p"});
            }),
            "Expected routable HTTP method, got \"FETCH\"");

  EXPECT_EQ(json::to_string(SerializedHttpActionRoute{"GET", "/x"}.to_json()),
            R"({"method":"GET","path":"/x"})");
  EXPECT_EQ(
      SerializedHttpActionRoute::from_json(json::parse(R"({"path":"/x","z":1,"method":"GET"})")),
      (SerializedHttpActionRoute{"GET", "/x"}));
  EXPECT_EQ(SerializedHttpActionRoute::from_json(json::parse(R"(["GET","/x"])")),
            (SerializedHttpActionRoute{"GET", "/x"}));
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"path":"/x"})", "missing field `method`"},
           Case{R"({"method":"GET"})", "missing field `path`"},
           Case{R"({"method":"GET","path":3})",
                "path: invalid type: integer `3`, expected a string"},
           Case{R"(7)", "invalid type: integer `7`, expected struct SerializedHttpActionRoute"},
           Case{R"(["GET"])",
                "invalid length 1, expected struct SerializedHttpActionRoute with 2 elements"},
       }) {
    EXPECT_EQ(error_text([&] { SerializedHttpActionRoute::from_json(json::parse(c.json)); }), c.error)
        << c.json;
  }
  // A tree built by hand can repeat a key; the reader refuses the second one.
  EXPECT_EQ(error_text([] {
              json::Object o;
              o.push_back("method", "GET");
              o.push_back("method", "PUT");
              o.push_back("path", "/");
              SerializedHttpActionRoute::from_json(json::Value(std::move(o)));
            }),
            "duplicate field `method`");
  auto list = SerializedHttpActionRoute::list_from_json(
      json::parse(R"([{"method":"GET","path":"/a"},{"method":"PUT","path":"/b"}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(SerializedHttpActionRoute::list_from_json(json::parse("null")), std::nullopt);
  EXPECT_EQ(error_text([] {
              SerializedHttpActionRoute::list_from_json(
                  json::parse(R"([{"method":"GET","path":"/a"},{"method":"GET"}])"));
            }),
            "[1]: missing field `path`");
}

TEST(NodeDependencies, ObjectAndJsonForms) {
  NodeDependency dep{"left-pad", "^1.3.0"};
  value::QuorvaObject o = dep.to_object();
  EXPECT_EQ(value::QuorvaValue(o).display(), "{package: \"left-pad\", version: \"^1.3.0\"}");
  EXPECT_EQ(NodeDependency::from_object(o), dep);
  EXPECT_EQ(json::to_string(dep.to_json()), R"({"package":"left-pad","version":"^1.3.0"})");

  auto obj = [](std::vector<std::pair<const char*, value::QuorvaValue>> fields) {
    value::QuorvaObject out = value::QuorvaValue::object({}).into_object();
    for (auto& [k, v] : fields) out = out.insert(value::FieldName::from_str(k), v);
    return out;
  };
  EXPECT_EQ(NodeDependency::from_object(obj({{"package", value::QuorvaValue::string("a")},
                                             {"version", value::QuorvaValue::string("1")},
                                             {"extra", value::QuorvaValue::boolean(true)}})),
            (NodeDependency{"a", "1"}));
  EXPECT_EQ(error_text([&] {
              NodeDependency::from_object(obj({{"package", value::QuorvaValue::string("a")}}));
            }),
            "missing field `version`");
  EXPECT_EQ(error_text([&] {
              NodeDependency::from_object(obj({{"package", value::QuorvaValue::int64(1)},
                                               {"version", value::QuorvaValue::string("1")}}));
            }),
            "Invalid type: received Int64, expected String");
}

}  // namespace http_action_route_test
}  // namespace
}  // namespace quorva::common::functions
