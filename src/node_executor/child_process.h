#pragma once
// Child processes of the Node executor: the executor program itself, and the short
// `node --version` run that checks the installation.
//
// A `ChildProcess` is started by fork and exec rather than posix_spawn, because the child must
// ask the kernel to kill it when the server dies (PR_SET_PDEATHSIG), which posix_spawn cannot
// do. The kernel delivers that signal when the forking *thread* ends, so every fork runs on one
// thread kept for the life of the process; the caller's task waits for it without blocking.
// Standard input, output and error are inherited; every other descriptor is closed in the
// child. The child's environment is exactly the one given: nothing of the server's passes on
// its own. Releasing the handle kills the process and reaps it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"

namespace quorva::node_executor {

struct ProcessSpec {
  // A path, or a bare name looked up on the executable search path.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; the server's own when empty.
  std::string cwd;
};

class ChildProcess {
 public:
  // Starts the process. Throws the operating-system error when it cannot be started (no such
  // program, not executable, fork failed).
  static runtime::Future<std::unique_ptr<ChildProcess>> spawn(ProcessSpec spec);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process (if still alive) and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Whether the process has ended (reaping it if so).
  bool exited();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// Runs the program to its end and returns its standard output, invalid UTF-8 replaced; the exit
// status is not looked at. A program still running after `limit` is killed and what it wrote
// so far is returned. Throws the operating-system error when it cannot be started.
runtime::Future<std::string> run_for_output(ProcessSpec spec, std::chrono::milliseconds limit);

// What a short command left behind: its standard output and error (invalid UTF-8 replaced) and
// its exit status (-1 when a signal ended it, or when it was killed at the time limit).
struct CommandOutput {
  std::string out;
  std::string err;
  int status = -1;
};
// Runs the program to its end (or to `limit`, then kills it), reading both of its output
// streams. Throws the operating-system error when it cannot be started.
runtime::Future<CommandOutput> run_command(ProcessSpec spec, std::chrono::milliseconds limit);

// Runs blocking work (file copies) on a thread of its own and waits for it without blocking the
// caller's thread; its exception is rethrown to the caller.
runtime::Future<void> run_blocking(std::function<void()> job);

// The program's path: as given when it holds a "/", else the first executable match on PATH.
// Nothing when there is none.
std::optional<std::string> resolve_program(const std::string& program);

}  // namespace quorva::node_executor
