// Who may call what through the application API: the public entries' callers, the admin
// entries' components, and what `execute_any_function` finds at a path for each identity.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "application/api/function_access.h"
#include "errors/testing.h"
#include "model/tests/store_test_util.h"

namespace quorva::application::api {
namespace {
namespace api_access_test {

using common::components::ComponentPath;
using common::functions::UdfType;
using model::modules::AnalyzedFunction;
using model::modules::AnalyzedModule;
using model::modules::ArgsValidator;
using model::modules::ReturnsValidator;
using model::modules::Visibility;

Identity admin() {
  common::identity::AdminIdentity a;
  a.instance_name = "app";
  return Identity(Identity::InstanceAdmin{a});
}
Identity acting_user() {
  common::identity::AdminIdentity a;
  a.instance_name = "app";
  return Identity(Identity::ActingUser{a, nullptr});
}
Identity user() { return Identity(Identity::User{common::identity::UserIdentity{}}); }

TEST(ApiAccessTest, PublicEntriesServeOnlyClientFacingCallers) {
  using FC = FunctionCaller;
  const auto v = common::version::ClientVersion::unknown();
  const common::functions::ScheduledJobRef job{
      common::components::ComponentId::root(),
      value::DeveloperDocumentId(value::TableNumber::try_from(10),
                                 value::InternalId(std::array<uint8_t, 16>{}))};
  const std::vector<std::pair<FunctionCaller, bool>> cases = {
      {FC::SyncWorker{v}, true}, {FC::HttpApi{v}, true}, {FC::HttpEndpoint{}, true},
      {FC::Tester{v}, false},    {FC::Cron{}, false},    {FC::Scheduler{job}, false},
      {FC::Action{}, false},
  };
  for (const auto& [caller, allowed] : cases) {
    auto c = errors::testing::catch_error([&] { check_public_caller(caller); });
    EXPECT_EQ(c.thrown, !allowed) << caller.to_string();
    if (c.thrown) {
      EXPECT_EQ(c.message, "This method should not be used by internal callers.");
      EXPECT_FALSE(c.tag.has_value());  // internal: a 500 for HTTP clients
    }
  }
}

TEST(ApiAccessTest, OnlyAdminAndSystemReachChildComponents) {
  const ComponentPath root;
  const ComponentPath child = ComponentPath::from_str("chat");
  const std::vector<std::tuple<std::string, Identity, bool>> cases = {
      {"admin", admin(), true},
      {"system", Identity::system(), true},
      {"user", user(), false},
      {"acting user", acting_user(), false},
      {"unknown", Identity::unknown(), false},
  };
  for (const auto& [name, identity, allowed] : cases) {
    EXPECT_FALSE(
        errors::testing::catch_error([&] { check_component_access(root, identity); }).thrown)
        << name;
    auto c = errors::testing::catch_error([&] { check_component_access(child, identity); });
    EXPECT_EQ(c.thrown, !allowed) << name;
    if (c.thrown) {
      EXPECT_EQ(c.message,
                "Only admin or system users can call functions on non-root components directly");
    }
  }
}

AnalyzedFunction fn(std::string name, UdfType type, std::optional<Visibility> visibility) {
  return AnalyzedFunction::make(sync_types::FunctionName::from_str(name), std::nullopt, type,
                                visibility, ArgsValidator::unvalidated(),
                                ReturnsValidator::unvalidated());
}

class AnyFunctionTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AnalyzedModule messages;
    messages.functions = value::WithHeapSize<std::vector<AnalyzedFunction>>(
        std::vector<AnalyzedFunction>{fn("list", UdfType::Query, Visibility::Public),
                                      fn("send", UdfType::Mutation, Visibility::Public),
                                      fn("act", UdfType::Action, Visibility::Public),
                                      fn("secret", UdfType::Query, Visibility::Internal),
                                      fn("unmarked", UdfType::Query, std::nullopt),
                                      fn("route", UdfType::HttpAction, Visibility::Public),
                                      fn("default", UdfType::Query, Visibility::Internal)});
    AnalyzedModule lib;
    lib.functions.push(fn("helper", UdfType::Query, Visibility::Public));
    push_analyzed(common::components::ComponentId::root(),
                  {{"messages.js", messages}, {"dir/lib.js", lib}, {"_deps/dep.js", std::nullopt}});
  }

  // "query" / "mutation" / "action", the FunctionError's message, or "error <tag>: <message>".
  std::string find(const Identity& identity, std::string path,
                   std::string component = std::string()) {
    CanonicalizedComponentFunctionPath p{ComponentPath::from_str(component),
                                         sync_types::CanonicalizedUdfPath::from_str(path)};
    try {
      database::Transaction tx = begin(identity);
      auto found = run(find_any_function(tx, identity, p, true,
                                         common::execution_context::RequestId::from_str("r1")));
      if (auto* type = std::get_if<UdfType>(&found)) return std::string(to_string(*type));
      const auto& error = std::get<FunctionError>(found);
      EXPECT_TRUE(error.error.redacted());
      EXPECT_EQ(error.error.request_id(), common::execution_context::RequestId::from_str("r1"));
      EXPECT_TRUE(error.log_lines.lines.empty());
      return error.error.error().message;
    } catch (const errors::Error& e) {
      const auto* md = e.find<errors::ErrorMetadata>();
      return "error " + (md ? md->short_msg.str() : std::string("-")) + ": " + e.display();
    }
  }
};

TEST_P(AnyFunctionTest, LookupAndVisibility) {
  const std::string hidden_suffix = ". Did you forget to run `npx quorva dev`?";
  struct Case {
    std::string who;
    Identity identity;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"user", user(), "messages.js:list", "Query"},
      {"user", user(), "messages.js:send", "Mutation"},
      {"user", user(), "messages.js:act", "Action"},
      // Internal functions: only the instance admin runs them.
      {"user", user(), "messages.js:secret",
       "Could not find function for 'messages:secret'" + hidden_suffix},
      {"system", Identity::system(), "messages.js:secret",
       "Could not find function for 'messages:secret'" + hidden_suffix},
      {"acting", acting_user(), "messages.js:unmarked",
       "Could not find function for 'messages:unmarked'" + hidden_suffix},
      {"admin", admin(), "messages.js:secret", "Query"},
      {"admin", admin(), "messages.js:unmarked", "Query"},
      // A "default" export is written without its name.
      {"user", user(), "messages.js", "Could not find function for 'messages'" + hidden_suffix},
      // HTTP actions are never run this way.
      {"admin", admin(), "messages.js:route",
       "Could not find function for 'messages:route'" + hidden_suffix},
      {"user", user(), "dir/lib.js:helper", "Query"},
      {"user", user(), "messages.js:nope",
       "error FunctionNotFound: Couldn't find \"nope\" in module \"messages.js\"."},
      {"user", user(), "missing.js:f",
       "error ModuleNotFound: Couldn't find JavaScript module 'missing.js'. Did you forget to run "
       "`npx quorva dev`?"},
      {"admin", admin(), "_deps/dep.js:helper",
       "error FunctionNotFound: Couldn't find \"helper\" in module \"_deps/dep.js\"."},
      {"user", user(), "_system/cli.js:f", "error SystemIdentityRequired: "},
      {"admin", admin(), "_system/cli.js:f", "error ModuleNotFound: "},
  };
  for (const auto& c : cases) {
    const std::string got = find(c.identity, c.path);
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.who << " " << c.path << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.who << " " << c.path;
    }
  }
}

TEST_P(AnyFunctionTest, ComponentsAndTheirNames) {
  EXPECT_EQ(find(admin(), "messages.js:list", "nowhere"), "error -: Component path not found");
  const auto child = make_child_component();
  AnalyzedModule inner;
  inner.functions.push(fn("hidden", UdfType::Query, Visibility::Internal));
  push_analyzed(child, {{"inner.js", inner}});
  // The component phrase follows the quoted path.
  EXPECT_EQ(find(Identity::system(), "inner.js:hidden", "chat"),
            "Could not find function for 'inner:hidden' in 'chat'. Did you forget to run `npx "
            "quorva dev`?");
  EXPECT_EQ(find(admin(), "inner.js:hidden", "chat"), "Query");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AnyFunctionTest,
                         ::testing::Values(database::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace api_access_test
}  // namespace
}  // namespace quorva::application::api
