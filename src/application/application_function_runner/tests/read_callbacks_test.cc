// The read-only calls of a running action over a whole database on SQLite: function handles
// (from a function to its handle and back, deleted functions, unknown components) and the
// parsing in front of vector search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <string>

#include "application/application_function_runner/tests/callbacks_fixture.h"
#include "base/json/json.h"
#include "model/components/handles/function_handles.h"

namespace quorva::application::application_function_runner::testing {
namespace {
namespace read_callbacks_test {

using common::identity::Identity;
using errors::testing::catch_error;
namespace cc = common::components;

class ReadCallbacksTest : public CallbacksFixture {
 protected:
  void push_handles(std::vector<std::string> names) { record_handles("jobs.js", std::move(names)); }
  static CanonicalizedComponentFunctionPath path(std::string_view component,
                                                 std::string_view udf_path) {
    return {component.empty() ? cc::ComponentPath::root() : cc::ComponentPath::from_str(component),
            sync_types::CanonicalizedUdfPath::from_str(udf_path)};
  }
  cc::FunctionHandle create(CanonicalizedComponentFunctionPath p) {
    return run(app_->create_function_handle_body(Identity::system(), std::move(p)));
  }
  CanonicalizedComponentFunctionPath lookup(cc::FunctionHandle h) {
    return run(app_->lookup_function_handle_body(Identity::system(), std::move(h)));
  }
};

TEST_P(ReadCallbacksTest, FunctionHandlesRoundTrip) {
  push_handles({"list", "send"});
  const cc::FunctionHandle list = create(path("", "jobs.js:list"));
  EXPECT_EQ(list.path(), sync_types::CanonicalizedUdfPath::from_str("jobs.js:list"));
  EXPECT_EQ(create(path("", "jobs.js:list")).id(), list.id());
  EXPECT_NE(create(path("", "jobs.js:send")).id(), list.id());
  const CanonicalizedComponentFunctionPath back = lookup(list);
  EXPECT_TRUE(back.component.is_root());
  EXPECT_EQ(back.udf_path.to_string(), "jobs.js:list");

  // A component path that names no component, a function never pushed, and one removed by a
  // later push (its record is kept).
  auto no_component = catch_error([&] { (void)create(path("nope", "jobs.js:list")); });
  EXPECT_EQ(no_component.tag, "ComponentNotFound");
  EXPECT_EQ(no_component.message, "Component not found");
  auto never = catch_error([&] { (void)create(path("", "jobs.js:never")); });
  EXPECT_EQ(never.tag, "FunctionHandleNotFound");
  push_handles({"send"});
  for (auto& caught : {catch_error([&] { (void)create(path("", "jobs.js:list")); }),
                       catch_error([&] { (void)lookup(list); })}) {
    EXPECT_TRUE(caught.bad_request);
    EXPECT_EQ(caught.tag, "FunctionHandleNotFound");
    EXPECT_EQ(caught.message, "Function handle not found");
  }
}

TEST_P(ReadCallbacksTest, VectorSearchRequestsThatDoNotParse) {
  for (const char* request : {R"([1, 2])", R"({"indexName": "noTable", "vector": [1]})"}) {
    SCOPED_TRACE(request);
    auto caught = catch_error(
        [&] { (void)run(app_->vector_search_body(Identity::system(), json::parse(request))); });
    EXPECT_TRUE(caught.bad_request);
    EXPECT_EQ(caught.tag, "InvalidVectorQuery");
    EXPECT_FALSE(caught.message.empty());
  }
  // A well-formed search of a table the component does not have: no hits, no usage.
  udf::VectorSearchResponse none = run(app_->vector_search_body(
      Identity::system(), json::parse(R"({"indexName": "items.by_embedding", "vector": [1, 0]})")));
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(none.usage, database::FunctionUsageStats{});
}


INSTANTIATE_TEST_SUITE_P(Sqlite, ReadCallbacksTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace read_callbacks_test
}  // namespace
}  // namespace quorva::application::application_function_runner::testing
