// Runs the logging set-up of this process in a scratch working directory with standard error
// sent to a file (or to a pseudo-terminal), and reads back what the console and the trace file
// received.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cmd_util/logging.h"

namespace quorva::cmd_util::logging::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggingProcess {
 public:
  // Moves into a fresh directory; RUST_LOG is removed when `keep_filter` is false, so that the
  // machine's own environment cannot leak in.
  explicit LoggingProcess(bool keep_filter = true) {
    if (!keep_filter) unsetenv("RUST_LOG");
    char tmpl[] = "/tmp/quorva-logging-XXXXXX";
    dir_ = mkdtemp(tmpl);
    EXPECT_EQ(chdir(dir_.c_str()), 0);
    console_path_ = dir_ + "/console.txt";
  }

  // The scratch directory goes with the fixture, whatever the test left in it.
  ~LoggingProcess() {
    finish();
    if (chdir("/") != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LoggingProcess(const LoggingProcess&) = delete;
  LoggingProcess& operator=(const LoggingProcess&) = delete;

  // Installs with standard error redirected to console.txt.
  void install(bool tool = false) {
    int fd = ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    guard_ = tool ? config_tool() : config_service();
  }

  // Installs with standard error on a pseudo-terminal, as a server started in a terminal has it.
  // What is written must fit the terminal's buffer (a few KiB): nothing reads it until `finish`.
  void install_on_terminal(bool tool = false) {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal_, 0);
    ASSERT_EQ(::grantpt(terminal_), 0);
    ASSERT_EQ(::unlockpt(terminal_), 0);
    int fd = ::open(::ptsname(terminal_), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Raw: lines arrive as written, without "\r" added.
    termios mode{};
    ASSERT_EQ(::tcgetattr(fd, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &mode), 0);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    guard_ = tool ? config_tool() : config_service();
  }

  // Flushes the trace file, gives standard error back and returns the console text.
  std::string finish() {
    guard_.reset();
    // The terminal is read while its other end is still open.
    std::string shown;
    if (terminal_ >= 0) {
      ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
      char buf[4096];
      for (ssize_t n; (n = ::read(terminal_, buf, sizeof(buf))) > 0;) {
        shown.append(buf, static_cast<size_t>(n));
      }
    }
    if (saved_stderr_ >= 0) {
      ::dup2(saved_stderr_, STDERR_FILENO);
      ::close(saved_stderr_);
      saved_stderr_ = -1;
    }
    if (terminal_ < 0) return read_file(console_path_);
    ::close(terminal_);
    terminal_ = -1;
    return shown;
  }

  const std::string& dir() const { return dir_; }
  std::string trace_path() const { return dir_ + "/" + trace_file_name(); }
  bool has_trace_guard() const { return guard_ != nullptr; }

 private:
  std::string dir_;
  std::string console_path_;
  int saved_stderr_ = -1;
  int terminal_ = -1;
  std::unique_ptr<TraceFileGuard> guard_;
};

inline bool has_line_with(const std::string& text, std::string_view a, std::string_view b) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorva::cmd_util::logging::testing
