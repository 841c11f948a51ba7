// Function call validation against a whole deployment on SQLite and Postgres: who may call what,
// the missing-function answer, kinds, the paused deployment, client library versions, blocked
// paths, arguments and their validator, system functions, HTTP router paths and scheduled calls.
#include "base/log/log.h"
#include "errors/testing.h"
#include "udf/tests/validation_fixture.h"

namespace quorva::udf::testing {
namespace {
namespace validation_test {

class ValidationTest : public CallCheckTest {};

const std::string kPaused =
    "Cannot run functions while this deployment is paused. Resume the deployment in the dashboard "
    "settings to allow functions to run.";
const std::string kUnsupported =
    "Quorva functions at or below version 0.19.1 are no longer supported. Update your Quorva npm "
    "package and then push your functions again with `npx quorva deploy` or `npx quorva dev`.";

TEST_P(ValidationTest, WhoMayCallWhat) {
  struct Case {
    const char* name;
    Identity identity;
    cc::PublicFunctionPath path;
    UdfType type;
    AllowedVisibility allowed;
    // Empty: passes. Otherwise the developer error, or "tag: message" of a system error.
    std::string expected;
  };
  const std::string denied_mutations =
      "OperationNotPermitted: You do not have permission to perform this operation "
      "(deployment:functions:runInternalMutations).";
  Case cases[] = {
      {"user, internal", user(), root_path("messages:send"), UdfType::Mutation,
       AllowedVisibility::PublicOnly, "Could not find public function for 'messages:send'."},
      {"user, missing", user(), root_path("nope:x"), UdfType::Query, AllowedVisibility::PublicOnly,
       "Could not find public function for 'nope:x'."},
      {"user, missing module of a known path", user(), root_path("messages:nope"), UdfType::Query,
       AllowedVisibility::PublicOnly, "Could not find public function for 'messages:nope'."},
      {"user, internal default export", user(), root_path("dir/util"), UdfType::Query,
       AllowedVisibility::PublicOnly, "Could not find public function for 'dir/util'."},
      {"unknown, public", Identity::unknown(), root_path("messages:post"), UdfType::Mutation,
       AllowedVisibility::PublicOnly, ""},
      {"user, child public", user(), chat_path("messages:list"), UdfType::Query,
       AllowedVisibility::PublicOnly,
       "Could not find public function for 'messages:list' in 'chat'."},
      {"viewer, child query", admin({"ViewData"}), chat_path("messages:list"), UdfType::Query,
       AllowedVisibility::PublicOnly, ""},
      {"viewer, child mutation", admin({"ViewData"}), chat_path("messages:send"), UdfType::Mutation,
       AllowedVisibility::PublicOnly,
       "OperationNotPermitted: You do not have permission to perform this operation "
       "(deployment:data:write)."},
      {"writer, child mutation", admin({"WriteData"}), chat_path("messages:send"),
       UdfType::Mutation, AllowedVisibility::PublicOnly, ""},
      {"admin without the internal right", admin({"ViewData"}), root_path("messages:send"),
       UdfType::Mutation, AllowedVisibility::PublicOnly, denied_mutations},
      {"admin with it", admin({"RunInternalMutations"}), root_path("messages:send"),
       UdfType::Mutation, AllowedVisibility::PublicOnly, ""},
      {"internal action", admin({"RunInternalQueries"}), root_path("messages:run"), UdfType::Action,
       AllowedVisibility::PublicOnly,
       "OperationNotPermitted: You do not have permission to perform this operation "
       "(deployment:functions:runInternalActions)."},
      {"acting user without ActAsUser", acting_user({"ViewData"}), root_path("messages:post"),
       UdfType::Mutation, AllowedVisibility::PublicOnly,
       "OperationNotPermitted: You do not have permission to perform this operation "
       "(deployment:functions:actAsUser)."},
      {"acting user decides by the admin's rights", acting_user({"ActAsUser"}),
       root_path("messages:send"), UdfType::Mutation, AllowedVisibility::PublicOnly,
       denied_mutations},
      {"all: user, internal", user(), root_path("messages:send"), UdfType::Mutation,
       AllowedVisibility::All, ""},
      {"all: no visibility", user(), root_path("messages:legacy"), UdfType::Query,
       AllowedVisibility::All, ""},
      {"no visibility", admin(), root_path("messages:legacy"), UdfType::Query,
       AllowedVisibility::PublicOnly, "No visibility found for analyzed function"},
      {"system identity, internal", Identity::system(), root_path("messages:send"),
       UdfType::Mutation, AllowedVisibility::PublicOnly, ""},
      {"user, system function", user(), root_path("_system/frontend/x:f"), UdfType::Query,
       AllowedVisibility::All, "Could not find public function for '_system/frontend/x:f'."},
      {"admin, system function", admin(), root_path("_system/frontend/x:f"), UdfType::Query,
       AllowedVisibility::PublicOnly, ""},
  };
  for (Case& c : cases) {
    Outcome o = validate(c.identity, c.path, c.type, "[{}]", c.allowed);
    std::string got;
    if (o.developer_error) got = *o.developer_error;
    if (o.system_message) {
      got = o.system_tag ? *o.system_tag + ": " + *o.system_message : *o.system_message;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_P(ValidationTest, KindsAndArguments) {
  EXPECT_EQ(validate(admin(), root_path("messages:post"), UdfType::Query).developer_error,
            "Trying to execute messages.js:post as Query, but it is defined as Mutation.");
  EXPECT_EQ(validate(admin(), chat_path("messages:list"), UdfType::Action).developer_error,
            "Trying to execute messages.js:list in 'chat' as Action, but it is defined as Query.");
  // A caller that may not see the function learns nothing about its kind.
  EXPECT_EQ(validate(user(), root_path("messages:send"), UdfType::Query).developer_error,
            "Could not find public function for 'messages:send'.");

  Outcome ok = validate(user(), root_path("messages:list"), UdfType::Query, R"([{"a": 1.5}])");
  ASSERT_TRUE(ok.ok()) << ok;
  const ValidatedPathAndArgs& v = ok.passed->first;
  EXPECT_EQ(v.args.get(), R"([{"a": 1.5}])");
  EXPECT_EQ(v.npm_version, semver::Version::parse("1.30.0"));
  EXPECT_TRUE(v.reuse_context);
  EXPECT_EQ(v.visibility, (VisibilityInfo{cc::ComponentId::root(), false, Visibility::Public}));
  EXPECT_EQ(ok.passed->second, ReturnsValidator::json_deserialize(R"({"type":"number"})"));
  // The re-check of a cached result for another caller uses the kept facts.
  EXPECT_FALSE(v.visibility
                   .check_access(AllowedVisibility::PublicOnly, user(), UdfType::Query,
                                 cc::PublicFunctionPath(v.path))
                   .has_value());

  struct ArgsCase {
    std::string args;
    bool pending;
    std::string prefix;
  };
  for (const ArgsCase& c :
       {ArgsCase{R"([{"a": "x"}])", false, "ArgumentValidationError: "},
        ArgsCase{R"([{"a": "x"}])", true, "ArgumentValidationError: "},
        ArgsCase{R"([{}])", false, "ArgumentValidationError: "},
        ArgsCase{R"([{"$a": 1}])", false, "Invalid arguments for messages.js:list: "}}) {
    Outcome o = validate(user(), root_path("messages:list"), UdfType::Query, c.args,
                         AllowedVisibility::PublicOnly, c.pending);
    ASSERT_TRUE(o.developer_error.has_value()) << c.args << ": " << o;
    EXPECT_TRUE(o.developer_error->starts_with(c.prefix)) << *o.developer_error;
  }
  // Argument text that is no array is the caller's system error.
  Outcome not_array = validate(user(), root_path("messages:list"), UdfType::Query, R"({"a": 1})");
  EXPECT_EQ(not_array.system_tag, "InvalidArguments") << not_array;
}

TEST_P(ValidationTest, PausedDeploymentRefusesBeforeLookingForTheFunction) {
  set_paused(true);
  EXPECT_EQ(validate(user(), root_path("nope:x"), UdfType::Query).developer_error, kPaused);
  EXPECT_EQ(validate(admin(), root_path("messages:list"), UdfType::Query, R"([{"a": 1}])")
                .developer_error,
            kPaused);
  // System functions are not held back; they carry no version and no reuse.
  Outcome sys = validate(admin(), root_path("_system/cli/tables:list"), UdfType::Query);
  ASSERT_TRUE(sys.ok()) << sys;
  EXPECT_FALSE(sys.passed->first.npm_version.has_value());
  EXPECT_FALSE(sys.passed->first.reuse_context);
  EXPECT_FALSE(sys.passed->second.is_validated());
  EXPECT_EQ(validate(user(), root_path("_system/cli/tables:list"), UdfType::Query).developer_error,
            "Could not find public function for '_system/cli/tables:list'.");
  set_paused(false);
  EXPECT_TRUE(validate(user(), root_path("messages:list"), UdfType::Query, R"([{"a": 1}])").ok());
}

TEST_P(ValidationTest, AUsageLimitDisablesCallsAfterThePauseCheck) {
  using model::backend_state::UsageLimitStopState;
  auto set_usage_limit = [&](UsageLimitStopState state) {
    database::Transaction tx = begin();
    (void)run(model::backend_state::BackendStateModel(tx).set_usage_limit_stop_state(state));
    commit(std::move(tx));
  };
  const std::string disabled =
      "This deployment has been disabled because it exceeded a configured usage limit. Update or "
      "disable the usage limit in the Quorva dashboard in deployment settings to resume function "
      "execution.";
  set_usage_limit(UsageLimitStopState::Disabled);
  EXPECT_EQ(validate(user(), root_path("messages:list"), UdfType::Query, R"([{"a": 1}])")
                .developer_error,
            disabled);
  set_paused(true);  // keeps the usage-limit field
  EXPECT_EQ(validate(user(), root_path("messages:list"), UdfType::Query).developer_error, kPaused);
  set_paused(false);
  set_usage_limit(UsageLimitStopState::None);
  EXPECT_TRUE(validate(user(), root_path("messages:list"), UdfType::Query, R"([{"a": 1}])").ok());
}

TEST_P(ValidationTest, ComponentPathsThatDoNotExist) {
  for (const char* fn : {"messages:list", "_system/frontend/x:f"}) {
    Outcome o = validate(
        admin(),
        cc::CanonicalizedComponentFunctionPath{cc::ComponentPath::from_str("nope"),
                                               sync_types::CanonicalizedUdfPath::from_str(fn)},
        UdfType::Query);
    EXPECT_EQ(o.system_tag, "ComponentPathNotFound") << fn;
    EXPECT_EQ(o.system_message, "Component path 'nope' not found") << fn;
  }
}

TEST_P(ValidationTest, RootExportsWithoutADefinitionAreRootFunctions) {
  Outcome found =
      validate(user(), cc::ExportPath::from_str("messages:list"), UdfType::Query, R"([{"a": 2}])");
  ASSERT_TRUE(found.ok()) << found;
  EXPECT_EQ(found.passed->first.path.component_path, cc::ComponentPath::root());
  EXPECT_EQ(validate(user(), cc::ExportPath::from_str("nope:x"), UdfType::Query).developer_error,
            "Could not find public function for 'nope:x'.");
}

TEST_P(ValidationTest, ClientLibraryVersions) {
  struct Case {
    std::string version;
    bool passes;
  };
  for (const Case& c : {Case{"0.19.1", false}, Case{"0.19.0", false}, Case{"0.19.2", true},
                        Case{"0.20.0-alpha", true}}) {
    set_version(cc::ComponentId::root(), c.version);
    Outcome o = validate(user(), root_path("messages:post"), UdfType::Mutation);
    EXPECT_EQ(o.ok(), c.passes) << c.version << ": " << o;
    if (!c.passes) {
      EXPECT_EQ(o.developer_error, kUnsupported) << c.version;
    }
  }
}

TEST_P(ValidationTest, WithoutAConfigRowAnAnalysedFunctionIsUnsupported) {
  {
    database::Transaction tx = begin();
    auto row = run(model::config::UdfConfigModel(tx, value::TableNamespace::global()).get());
    ASSERT_TRUE(row.has_value());
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .delete_document((*row)->id()));
    commit(std::move(tx));
  }
  EXPECT_EQ(validate(user(), root_path("messages:post"), UdfType::Mutation).developer_error,
            kUnsupported);
  EXPECT_EQ(validate(user(), root_path("nope:x"), UdfType::Query).developer_error,
            "Could not find public function for 'nope:x'.");
  EXPECT_EQ(validate(user(), root_path("messages:nope"), UdfType::Query).developer_error,
            "Could not find public function for 'messages:nope'.");
}

TEST_P(ValidationTest, OldClientsDoNotReachBetterAuthPaths) {
  set_version(cc::ComponentId::root(), "1.28.1");
  log::CapturedLogs logs;
  EXPECT_EQ(
      validate(user(), root_path("betterAuth/adapter:create"), UdfType::Query).developer_error,
      "Could not find public function for 'betterAuth/adapter:create'.");
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Blocking betterAuth/ path 'betterAuth/adapter.js:create' for SDK "
                            "version 1.28.1 (< 1.28.2)"));
  EXPECT_TRUE(validate(user(), root_path("betterAuthx/adapter:create"), UdfType::Query).ok());
  set_version(cc::ComponentId::root(), "1.28.2");
  EXPECT_TRUE(validate(user(), root_path("betterAuth/adapter:create"), UdfType::Query).ok());

  cc::ResolvedComponentFunctionPath in_child{
      chat_, sync_types::CanonicalizedUdfPath::from_str("betterAuth/adapter:create"),
      cc::ComponentPath::from_str("chat")};
  EXPECT_FALSE(should_block_path(in_child));
}

TEST_P(ValidationTest, HttpRouterPaths) {
  database::Transaction tx = begin();
  auto r =
      run(ValidatedHttpPath::make(tx, cc::ComponentPath::root(),
                                  sync_types::CanonicalizedUdfPath::from_str("http.js:default")));
  ASSERT_TRUE((std::holds_alternative<std::pair<ValidatedHttpPath, bool>>(r)));
  const auto& [path, reuse] = std::get<std::pair<ValidatedHttpPath, bool>>(r);
  EXPECT_EQ(path.npm_version, semver::Version::parse("1.30.0"));
  EXPECT_FALSE(reuse);
  errors::Error e = run_error(
      ValidatedHttpPath::make(tx, cc::ComponentPath::from_str("nope"),
                              sync_types::CanonicalizedUdfPath::from_str("http.js:default")));
  EXPECT_EQ(e.display(), "Component path not found");
}

TEST_P(ValidationTest, ScheduledCalls) {
  const runtime::UnixTimestamp now = runtime::UnixTimestamp::from_secs(1'700'000'000);
  auto schedule = [&](std::string component, std::string fn, runtime::UnixTimestamp at,
                      std::string args = "[{}]") {
    database::Transaction tx = begin();
    return run(validate_schedule_args(
        cc::CanonicalizedComponentFunctionPath{cc::ComponentPath::from_str(component),
                                               sync_types::CanonicalizedUdfPath::from_str(fn)},
        json::parse(args).as_array(), at, now, tx));
  };
  auto error = [&](auto&& f) -> std::pair<std::string, std::string> {
    errors::testing::Caught c = errors::testing::catch_error(f);
    return c.thrown ? std::pair(c.tag.value_or(""), c.message)
                    : std::pair<std::string, std::string>("", "passed");
  };
  using Err = std::pair<std::string, std::string>;
  const uint64_t five_years = 158112000;
  auto ok =
      schedule("", "messages:send", runtime::UnixTimestamp::from_secs(1'700'000'000 + five_years));
  EXPECT_EQ(ok.second.len(), 1u);
  EXPECT_EQ(ok.first.udf_path.to_string(), "messages.js:send");
  (void)schedule("", "messages:send",
                 runtime::UnixTimestamp::from_secs(1'700'000'000 - five_years));
  const auto too_late = runtime::UnixTimestamp::from_secs(1'700'000'000 + five_years + 1);
  EXPECT_EQ(error([&] { schedule("", "messages:send", too_late); }),
            Err("InvalidScheduledFunctionDelay",
                too_late.debug_string() + " is more than 5 years in the future"));
  EXPECT_EQ(error([&] {
              schedule("", "messages:send",
                       runtime::UnixTimestamp::from_secs(1'700'000'000 - five_years - 1));
            }).second,
            "UnixTimestamp(1541887999s) is more than 5 years in the past");
  EXPECT_EQ(error([&] { schedule("", "nope:f", now); }),
            Err("InvalidScheduledFunction",
                "Attempted to schedule function at nonexistent path: nope.js"));
  EXPECT_EQ(error([&] { schedule("chat", "nope:f", now); }).second,
            "Attempted to schedule function at nonexistent path: chat nope.js");
  EXPECT_EQ(error([&] { schedule("chat", "messages:gone", now); }).second,
            "Attempted to schedule function, but no exported function gone found in the file: "
            "messages.js in 'chat'. Did you forget to export it?");
  // A module that was never analysed is not checked further; kind and visibility never are.
  (void)schedule("", "_deps/lib:anything", now);
  (void)schedule("", "messages:run", now);
  EXPECT_EQ(error([&] { schedule("", "messages:send", now, R"([{"$x": 1}])"); }).first, "Error");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ValidationTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace validation_test
}  // namespace
}  // namespace quorva::udf::testing
