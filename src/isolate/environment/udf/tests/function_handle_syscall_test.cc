// "1.0/createFunctionHandle" over the handles a push keeps.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "errors/error_chain.h"
#include "isolate/environment/udf/syscall_table.h"
#include "isolate/environment/udf/tests/syscall_test_provider.h"
#include "model/components/handles/function_handles.h"
#include "model/tests/store_test_util.h"

namespace quorva::isolate {
namespace {
namespace function_handle_syscall_test {

using testing::TestSyscallProvider;

class FunctionHandleSyscallTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::modules::AnalyzeResults modules;
    model::modules::AnalyzedModule m;
    m.functions.push(model::modules::AnalyzedFunction::make(
        sync_types::FunctionName::from_str("list"), std::nullopt, common::functions::UdfType::Query,
        model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
        model::modules::ReturnsValidator::unvalidated()));
    modules.emplace(sync_types::CanonicalizedModulePath::from_str("notes.js"), std::move(m));
    database::Transaction tx = begin();
    run(model::components::FunctionHandlesModel(tx).apply_config_diff(
        common::components::ComponentId::root(), std::move(modules)));
    commit(std::move(tx));
  }
  std::string create(TestSyscallProvider& p, std::string_view args) {
    return run(find_async_syscall("1.0/createFunctionHandle")(p, json::parse(args)));
  }
  errors::Error refuse(TestSyscallProvider& p, std::string_view args) {
    return run_error(find_async_syscall("1.0/createFunctionHandle")(p, json::parse(args)));
  }
};

TEST_P(FunctionHandleSyscallTest, HandlesOfPushedFunctions) {
  database::Transaction tx = begin();
  TestSyscallProvider p(od_->rt, tx);
  const std::string by_name = create(p, R"({"name":"notes:list"})");
  ASSERT_TRUE(json::parse(by_name).is_string());
  EXPECT_EQ(json::parse(by_name).as_string().rfind("function://", 0), 0u);
  // The same function by reference; a handle given is answered as it is, unread.
  EXPECT_EQ(create(p, R"({"reference":"_reference/function/notes:list"})"), by_name);
  EXPECT_EQ(create(p, R"({"functionHandle":"anything","name":"x"})"), R"("anything")");
  EXPECT_EQ(create(p, R"({"name":"notes:list","reference":"not a reference"})"), by_name);

  errors::Error missing = refuse(p, R"({"name":"notes:other"})");
  EXPECT_EQ(errors::short_msg(missing), "FunctionHandleNotFound");
  errors::Error no_target = refuse(p, "{}");
  EXPECT_EQ(no_target.display(),
            "Invalid arguments for `createFunctionHandle`: Missing required argument 'name'");
  p.phase = TestSyscallProvider::Phase::kImporting;
  EXPECT_EQ(refuse(p, R"({"name":"notes:list"})").display(), "Can't use database at import time");
}

INSTANTIATE_TEST_SUITE_P(Drivers, FunctionHandleSyscallTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace function_handle_syscall_test
}  // namespace
}  // namespace quorva::isolate
