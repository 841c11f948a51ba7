// Resolving how an action names a function (path, reference, handle) and the running-state gate,
// on SQLite and Postgres.
#include "application/path_resolution.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <string>
#include <vector>

#include "database/bootstrap_model/system_metadata.h"
#include "errors/testing.h"
#include "model/backend_state/backend_state.h"
#include "model/components/handles/function_handles.h"
#include "model/tests/store_test_util.h"

namespace quorva::application {
namespace {
namespace path_resolution_test {

namespace cc = common::components;
using common::identity::Identity;
using errors::testing::catch_error;
using model::modules::AnalyzedFunction;
using model::modules::AnalyzedModule;
using model::modules::Visibility;
using sync_types::PathComponent;

AnalyzedModule public_functions(std::vector<std::string> names) {
  AnalyzedModule m;
  for (const std::string& name : names) {
    m.functions.push(AnalyzedFunction::make(sync_types::FunctionName::from_str(name), std::nullopt,
                                            common::functions::UdfType::Query, Visibility::Public,
                                            model::modules::ArgsValidator::unvalidated(),
                                            model::modules::ReturnsValidator::unvalidated()));
  }
  return m;
}

std::string text(const cc::CanonicalizedComponentFunctionPath& p) {
  return p.component.serialize().value_or("") + "|" + p.udf_path.to_string();
}

class PathResolutionTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    chat_ = make_child_component(
        {{sync_types::Identifier::from_str("limit"), cc::Resource(value::QuorvaValue::int64(10))}});
    push_analyzed(chat_, {{"messages.js", public_functions({"send"})}});
    // The handles of the root's "jobs.js:list", as a push records them.
    model::modules::AnalyzeResults results;
    results.emplace(sync_types::CanonicalizedModulePath::from_str("jobs.js"),
                    public_functions({"list"}));
    database::Transaction tx = begin();
    run(model::components::FunctionHandlesModel(tx).apply_config_diff(cc::ComponentId::root(),
                                                                      std::move(results)));
    handle_ =
        run(model::components::FunctionHandlesModel(tx).get(
                cc::ComponentId::root(), sync_types::CanonicalizedUdfPath::from_str("jobs:list")))
            .to_string();
    commit(std::move(tx));
  }

  struct Named {
    std::optional<std::string> path = std::nullopt;
    std::optional<std::string> reference = std::nullopt;
    std::optional<std::string> handle = std::nullopt;
  };
  runtime::Future<cc::CanonicalizedComponentFunctionPath> resolve(cc::ComponentId caller,
                                                                  Named named) {
    return canonicalized_function_path(*od_->db, Identity::system(), caller, named.path,
                                       named.reference, named.handle);
  }

  void set_state(std::optional<common::types::UserStopState> user) {
    database::Transaction tx = begin();
    auto row = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    database::bootstrap_model::SystemMetadataModel system(tx, value::TableNamespace::global());
    if (user) {
      (void)run(system.replace(row->id(),
                               model::backend_state::PersistedBackendState{*user}.to_object()));
    } else {
      (void)run(system.delete_document(row->id()));
    }
    commit(std::move(tx));
  }

  cc::ComponentId chat_ = cc::ComponentId::root();
  std::string handle_;
};

TEST_P(PathResolutionTest, ResolvesPathsReferencesAndHandles) {
  const cc::ComponentId root = cc::ComponentId::root();
  const std::string child_export =
      cc::Reference(cc::Reference::ChildComponent{
                        cc::ComponentName::from_str("chat"),
                        {PathComponent::from_str("messages"), PathComponent::from_str("send")}})
          .to_string();
  struct Case {
    std::string name;
    cc::ComponentId caller;
    Named named;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {"path made canonical", root, {.path = "messages"}, "|messages.js:default"},
      {"path within the caller", chat_, {.path = "messages:send"}, "chat|messages.js:send"},
      {"function reference",
       chat_,
       {.reference = "_reference/function/messages.js:send"},
       "chat|messages.js:send"},
      {"child export", root, {.reference = child_export}, "chat|messages.js:send"},
      {"handle", chat_, {.handle = handle_}, "|jobs.js:list"},
      // The handle decides alone: the path beside it is not even parsed.
      {"handle beside a bad path",
       root,
       {.path = "bad\\path:", .handle = handle_},
       "|jobs.js:list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(run(resolve(c.caller, c.named))), c.resolved);
  }

  struct Refusal {
    std::string name;
    cc::ComponentId caller;
    Named named;
    std::optional<std::string> tag;  // none: an internal error
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"nothing named",
       root,
       {},
       "MissingUdfPathOrFunctionReference",
       "Missing UDF path or function reference. One must be provided."},
      {"path and reference",
       root,
       {.path = "a:b", .reference = child_export},
       "InvalidUdfPathOrFunctionReference",
       "Both UDF path and function reference provided. Only one must be provided."},
      {"a value",
       chat_,
       {.reference = "_reference/componentArgument/limit"},
       std::nullopt,
       "Resource type not supported for internal query"},
      {"bad reference",
       root,
       {.reference = "elsewhere/function/a:b"},
       std::nullopt,
       "Invalid reference: elsewhere/function/a:b"},
      {"bad path",
       root,
       {.path = "bad\\path:"},
       std::nullopt,
       "Path component bad\\path.js can only contain alphanumeric characters, underscores, or "
       "periods."},
      {"bad handle",
       root,
       {.path = "a:b", .handle = "handle://x"},
       std::nullopt,
       "Invalid function handle handle://x"},
      {"missing child",
       root,
       {.reference = "_reference/childComponent/nope/a/b"},
       "InvalidReference",
       "Child component ComponentName(Identifier(\"nope\")) not found"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto e = catch_error([&] { (void)run(resolve(r.caller, r.named)); });
    EXPECT_EQ(e.tag, r.tag);
    EXPECT_EQ(e.message, r.message);
  }
}

TEST_P(PathResolutionTest, RunningGate) {
  const uint64_t commits = od_->db->commit_count();
  run(bail_if_not_running(*od_->db));
  EXPECT_EQ(od_->db->commit_count(), commits);

  set_state(common::types::UserStopState::Paused);
  auto paused = catch_error([&] { run(bail_if_not_running(*od_->db)); });
  EXPECT_EQ(paused.tag, "BackendIsNotRunning");
  EXPECT_TRUE(paused.bad_request);
  EXPECT_EQ(paused.message, "Cannot perform this operation when the backend is not running");

  set_state(common::types::UserStopState::None);
  run(bail_if_not_running(*od_->db));

  set_state(std::nullopt);
  auto missing = catch_error([&] { run(bail_if_not_running(*od_->db)); });
  EXPECT_EQ(missing.message, "Backend must have a state.");
  EXPECT_EQ(missing.tag, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PathResolutionTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace path_resolution_test
}  // namespace
}  // namespace quorva::application
