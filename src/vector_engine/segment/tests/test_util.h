#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorva-segment-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

inline void write_all(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// The OperationError `f` throws (fails the test when it throws none).
inline OperationError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OperationError& e) {
    return e;
  }
  ADD_FAILURE() << "no OperationError";
  return OperationError::service_error("none");
}

}  // namespace quorva::segment::testing
