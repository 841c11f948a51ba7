// The local executor's start against the Node.js installations of fixtures/, each case its own
// ctest entry with its own PATH and HOME: an unsupported version is refused at every attempt,
// the nvm layout's preferred version wins over the search path, and a program that never
// answers its health check is killed and its directory deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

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

// The processes (pid, --tempdir) whose command line runs the fixture `node` at `program`: the
// sandbox around it and the program itself, as this machine's /proc shows them.
std::map<pid_t, std::string> processes_running(const std::string& program) {
  std::map<pid_t, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (std::find(args.begin(), args.end(), program) == args.end()) continue;
    auto tempdir = std::find(args.begin(), args.end(), "--tempdir");
    if (tempdir != args.end() && tempdir + 1 != args.end()) found[std::stoi(name)] = tempdir[1];
  }
  return found;
}

// Alive and not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(stat >> pid_text >> name >> state)) return false;
  return state != "Z" && state != "X";
}

// PATH holds a "node" that starts and never listens.
TEST_F(InstallationTest, AProgramThatNeverAnswersIsKilledWithItsDirectory) {
  const std::string program = fixture("node_silent/node");
  // What runs the fixture while the start waits for its health.
  std::map<pid_t, std::string> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      for (const auto& [pid, dir] : processes_running(program)) seen.emplace(pid, dir);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string failed = error_of([&] { run(execute(actions_, "pid")); });
  done = true;
  watcher.join();
  EXPECT_EQ(failed,
            "Failed to create inner local node executor: Node executor server failed to start and "
            "become healthy");
  // 50 attempts, each refused at once, and 100 ms after each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(seen.empty()) << "the fixture never ran";
  for (const auto& [pid, dir] : seen) {
    EXPECT_TRUE(dir.starts_with("/tmp/qnx-")) << dir;
    EXPECT_FALSE(running(pid)) << pid;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir).parent_path())) << dir;
  }
}

}  // namespace
}  // namespace quorva::node_executor
