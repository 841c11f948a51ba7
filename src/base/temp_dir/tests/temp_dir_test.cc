#include "base/temp_dir/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

namespace quorva::base::temp_dir {
namespace {
namespace temp_dir_test {

namespace fs = std::filesystem;

// The pid of a process that has ended (a child forked and reaped).
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TempDirTest, OnlyFoldersOfEndedProcessesAreRemoved) {
  const std::string parent = make_owned(fs::temp_directory_path().string(), "quorva-temp-dir-test-");
  const std::string prefix = "quorva-x-";
  const pid_t gone = ended_pid();
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {fmt::format("{}{}-abc123", prefix, gone), true},
      {fmt::format("{}{}-abc123", prefix, ::getppid()), false},  // a live process
      {fmt::format("{}{}-abc123", prefix, ::getpid()), false},   // this process
      {fmt::format("{}{}", prefix, gone), false},                 // not the owned form
      {fmt::format("{}x{}-abc123", prefix, gone), false},
      {fmt::format("other-{}-abc123", gone), false},
  };
  for (const Case& c : cases) fs::create_directories(fs::path(parent) / c.name / "inside");
  // A file of the owned form is never taken for a folder.
  const fs::path file = fs::path(parent) / fmt::format("{}{}-file", prefix, gone);
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }

  EXPECT_EQ(remove_stale(parent, prefix), 1u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::path(parent) / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(file));

  const std::string mine = make_owned(parent, prefix);
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_TRUE(fs::path(mine).filename().string().starts_with(fmt::format("{}{}-", prefix, ::getpid())));
  EXPECT_EQ(remove_stale(parent, prefix), 0u);
  fs::remove_all(parent);
  EXPECT_EQ(remove_stale(parent, prefix), 0u);  // a missing parent is no failure
}

}  // namespace temp_dir_test
}  // namespace
}  // namespace quorva::base::temp_dir
