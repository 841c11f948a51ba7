#pragma once
// The fixture of the storage tests: the production runtime (one executor for the program) and a
// local directory store in a temporary directory of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "runtime/prod.h"
#include "storage/local.h"

namespace quorva::storage::testing {

inline constexpr uint64_t kMiB = 1024 * 1024;

// Bytes that differ from one offset to the next, so a gap or a repeated chunk shows.
inline std::string pattern_bytes(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline std::shared_ptr<runtime::Executor> shared_executor() {
  static auto e = runtime::init_executor();
  return e;
}

class ExecutorEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { shared_executor()->shutdown(); }
};
inline const auto* const kExecutorEnvironment =
    ::testing::AddGlobalTestEnvironment(new ExecutorEnvironment);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-storage-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw errors::Error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() : rt_(runtime::ProdRuntime::make(shared_executor())) {
    store_ = LocalDirStorage::for_use_case(rt_, dir_.path(), StorageUseCase::Modules);
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  template <typename T>
  std::string run_error(runtime::Future<T> f) {
    try {
      (void)run(std::move(f));
    } catch (const errors::Error& e) {
      return e.display();
    }
    return "";
  }

  TempDir dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<LocalDirStorage> store_;
};

}  // namespace quorva::storage::testing
