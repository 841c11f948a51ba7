#pragma once
// `promtool check metrics` over a metrics exposition text, for the tests that hold the /metrics
// text to Prometheus's own checker (its path is QUORVA_PROMTOOL, cmake/Dependencies.cmake).
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorva::metrics::testing {

struct PromtoolReport {
  // promtool's exit code: 0 clean, 3 lint findings alone, 1 format errors; -1 when it did not run
  // or did not exit.
  int exit_code = -1;
  // What it printed, standard error included: one finding a line.
  std::string output;
};

inline PromtoolReport promtool_check(const std::string& promtool, std::string_view text) {
  PromtoolReport report;
  std::string path = (std::filesystem::temp_directory_path() / "quorva-metrics-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    report.output = "no temporary file for the metrics text";
    return report;
  }
  bool written = true;
  for (size_t at = 0; at < text.size() && written;) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!written) {
    report.output = "the metrics text could not be written";
  } else if (FILE* p = ::popen((promtool + " check metrics < " + path + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) report.output.append(buf.data(), n);
    const int status = ::pclose(p);
    if (status != -1 && WIFEXITED(status)) report.exit_code = WEXITSTATUS(status);
  }
  std::remove(path.c_str());
  return report;
}

}  // namespace quorva::metrics::testing
