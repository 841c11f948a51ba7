// A server killed outright leaves no Node.js behind: a child of the test starts the executor
// process and is then killed with SIGKILL; the kernel ends the executor process with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "node_executor/tests/local_fixture.h"

namespace quorva::node_executor {
namespace {
namespace server_death_test {

using namespace testing;

// Alive and not a zombie (an orphan's zombie may wait for a reaper that never comes).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(stat >> pid_text >> name >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(ServerDeath, TheExecutorProcessEndsWithTheServer) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Forked before this process has any thread: the child is the "server".
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::close(pipe_fds[0]);
    pid_t node = 0;
    char dir[256] = {};
    // Kept until the end: releasing the executor would kill the process itself.
    auto executor = LocalNodeExecutor::make(rt_ptr(), 35s);
    NodeActions actions(executor, "http://127.0.0.1:1",
                        DeploymentMetadata{"app", std::nullopt,
                                           common::types::DeploymentClass::S16},
                        30s, rt_ptr());
    try {
      run(execute(actions, "pid"));
      const LocalNodeExecutor::ProcessInfo p = run(executor->current_process()).value();
      node = p.pid;
      std::snprintf(dir, sizeof dir, "%s", p.dir.c_str());
    } catch (...) {
    }
    [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &node, sizeof node);
    n = ::write(pipe_fds[1], dir, sizeof dir);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  pid_t node = 0;
  char dir[256] = {};
  ASSERT_EQ(::read(pipe_fds[0], &node, sizeof node), static_cast<ssize_t>(sizeof node));
  ASSERT_EQ(::read(pipe_fds[0], dir, sizeof dir), static_cast<ssize_t>(sizeof dir));
  ::close(pipe_fds[0]);
  // A server killed outright cannot delete its directory: the test does.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      if (path.starts_with("/tmp/qnx-")) std::filesystem::remove_all(path, ec);
    }
  } remove_dir{dir};
  ASSERT_GT(node, 0) << "the executor process did not start";
  EXPECT_TRUE(running(node));
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_EQ(::waitpid(server, nullptr, 0), server);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !running(node);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "Node.js " << node << " outlived the server";
  if (!gone) ::kill(node, SIGKILL);
}

}  // namespace server_death_test
}  // namespace
}  // namespace quorva::node_executor
