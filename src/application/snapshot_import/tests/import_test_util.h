#pragma once
// What the import parsing tests share: the production runtime on one executor, a local store in
// a temporary directory, and the rows (or the failure) of a row stream.
#include <gtest/gtest.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/zip/tests/zip_test_files.h"
#include "storage/tests/storage_test_util.h"
#include "application/snapshot_import/parse.h"
#include "runtime/prod.h"
#include "storage/local.h"

namespace quorva::application::snapshot_import::testing {

namespace fs = std::filesystem;

// One executor for the program, shut down after the last test (the storage tests' fixture).
using storage::testing::shared_executor;

// The shared helpers of ZIP tests (temporary directory, files, shell, archives from zipfile).
using namespace zip::testing::files;

// The rows of a stream as compact JSON, then "error: <message>" when it failed.
struct Pulled {
  std::vector<std::string> rows;
  std::optional<errors::Error> error;
  std::string error_text() const { return error ? error->display() : ""; }
};

class ImportTest : public ::testing::Test {
 protected:
  ImportTest() : rt_(runtime::ProdRuntime::make(shared_executor())) {
    store_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/store",
                                                    storage::StorageUseCase::SnapshotImports);
  }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  static runtime::Future<Pulled> pull_all(RowStream& rows) {
    Pulled p;
    try {
      while (auto row = co_await rows.next()) p.rows.push_back(json::to_string(*row));
    } catch (const errors::Error& e) {
      p.error = e;
    }
    // Ended after a failure.
    EXPECT_FALSE((co_await rows.next()).has_value());
    co_return p;
  }
  Pulled pull(RowStream& rows) { return run(pull_all(rows)); }
  // A byte reader over `chunks`, as a storage stream hands them.
  static ByteReaderPtr reader(std::vector<std::string> chunks) {
    std::vector<storage::StreamItem> items;
    for (auto& c : chunks) items.emplace_back(storage::Bytes(std::move(c)));
    return reader_of_stream(storage::stream_of(std::move(items)));
  }
  static ByteReaderPtr reader(std::string_view bytes) { return reader(std::vector<std::string>{std::string(bytes)}); }
  storage::FullyQualifiedObjectKey put(const std::string& name, const std::string& bytes) {
    auto key = storage::ObjectKey::try_from(name);
    run(store_->put_object(key, storage::Bytes(std::string(bytes))));
    return store_->fully_qualified_key(key);
  }

  TempDir dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<storage::LocalDirStorage> store_;
};

}  // namespace quorva::application::snapshot_import::testing
