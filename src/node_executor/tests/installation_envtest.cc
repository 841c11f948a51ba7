// The local executor's start against the Node.js installations of fixtures/, each case its own
// ctest entry with its own PATH and HOME: an unsupported version is refused at every attempt,
// the nvm layout's preferred version wins over the search path, and a program that never
// answers its health check is killed and its directory deleted.
#include <gtest/gtest.h>

#include <filesystem>

#include "errors/error_metadata.h"
#include "node_executor/tests/local_fixture.h"

namespace quorva::node_executor {
namespace {

using namespace testing;

class InstallationTest : public ::testing::Test {
 protected:
  InstallationTest()
      : executor_(LocalNodeExecutor::make(rt_ptr(), 35s)),
        actions_(executor_, "http://127.0.0.1:1",
                 DeploymentMetadata{"app", std::nullopt, common::types::DeploymentClass::S16}, 30s,
                 rt_ptr()) {}

  std::shared_ptr<LocalNodeExecutor> executor_;
  NodeActions actions_;
};

// PATH holds only a "node" that reports v18.19.0.
TEST_F(InstallationTest, AnUnsupportedNodeIsRefusedAtEveryAttempt) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      run(execute(actions_, "pid"));
      ADD_FAILURE() << "no error";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "Failed to create inner local node executor");
      const auto* meta = e.find<errors::ErrorMetadata>();
      ASSERT_NE(meta, nullptr) << e.chain();
      EXPECT_EQ(meta->short_msg, "DeploymentNotConfiguredForNodeActions");
    }
    EXPECT_FALSE(run(executor_->current_process()).has_value());
  }
}

// HOME holds the nvm layout with v22.22.2; PATH finds the v18 "node" first.
TEST_F(InstallationTest, ThePreferredNvmVersionIsUsedBeforeTheSearchPath) {
  Executed out = run(execute(actions_, "logs", R"({"n":1})"));
  EXPECT_EQ(out.value(), "2.0");
}

// PATH holds a "node" that starts and never listens; QNX_TEST_RECORD names where it writes its
// pid and directory.
TEST_F(InstallationTest, AProgramThatNeverAnswersIsKilledWithItsDirectory) {
  const auto start = std::chrono::steady_clock::now();
  const std::string failed = error_of([&] { run(execute(actions_, "pid")); });
  EXPECT_EQ(failed,
            "Failed to create inner local node executor: Node executor server failed to start and "
            "become healthy");
  // 50 attempts, each refused at once, and 100 ms after each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  std::ifstream record(std::getenv("QNX_TEST_RECORD"));
  pid_t pid = 0;
  std::string dir;
  record >> pid >> dir;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(dir.starts_with("/tmp/qnx-")) << dir;
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace quorva::node_executor
