// Storing a file with its row over a whole database on SQLite and a local directory store: the
// bytes and the committed row agree, and a refused upload or an unknown component records nothing.
#include "file_storage/file_storage.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 sees the empty optional inside `Identity::unknown()` as uninitialised when inlined.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "database/system_query/system_query.h"
#include "errors/testing.h"
#include "model/file_storage/file_storage.h"
#include "model/tests/file_storage_test_util.h"
#include "storage/local.h"
#include "storage/storage_ext.h"

namespace quorva::file_storage {
namespace {
namespace file_storage_test {

using common::components::ComponentId;
using model::file_storage::FileEntry;
using model::file_storage::FileStorageId;
using model::file_storage::FileStorageTable;

storage::ByteStreamPtr body_of(std::vector<std::string> chunks) {
  std::vector<storage::StreamItem> items;
  for (auto& c : chunks) items.emplace_back(storage::Bytes(std::move(c)));
  return storage::stream_of(std::move(items));
}

class FileStorageTest : public model::file_storage::testing::FileStorageDatabase {
 protected:
  void SetUp() override {
    FileStorageDatabase::SetUp();
    blobs_ = storage::LocalDirStorage::for_use_case(rt_, blob_dir_.path(),
                                                    storage::StorageUseCase::Files);
    files_.emplace(*db_, std::make_shared<TransactionalFileStorage>(
                             rt_, blobs_, QuorvaOrigin{"http://127.0.0.1:3210"}));
  }
  void TearDown() override {
    files_.reset();
    blobs_.reset();
    FileStorageDatabase::TearDown();
  }

  StoredFile store(std::vector<std::string> chunks, std::optional<value::Sha256Digest> expected,
                   ComponentId component = ComponentId::root()) {
    auto body = body_of(std::move(chunks));
    return run(files_->store_file(component, std::nullopt, ContentType::parse("text/plain"), *body,
                                  expected));
  }

  size_t rows() {
    database::Transaction tx = begin();
    return run(database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<FileStorageTable>::by_id())
                   .all())
        .size();
  }

  database::testing::TempDir blob_dir_;
  std::shared_ptr<storage::LocalDirStorage> blobs_;
  std::optional<FileStorage> files_;
};

TEST_F(FileStorageTest, StoresTheBytesAndCommitsTheirRow) {
  const StoredFile stored = store({"hello ", "world"}, value::Sha256::hash("hello world"));
  EXPECT_TRUE(stored.component_path.is_root());
  EXPECT_EQ(stored.entry.size, 11);
  EXPECT_EQ(stored.entry.content_type, "text/plain");

  // The committed row, found by its public id and by its storage id, is the returned entry.
  database::Transaction tx = begin();
  model::file_storage::FileStorageModel model(tx, value::TableNamespace::global());
  std::optional<FileEntry> by_id = run(model.get_file(FileStorageId(stored.id)));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->value(), stored.entry);
  std::optional<FileEntry> by_uuid = run(model.get_file(FileStorageId(stored.entry.storage_id)));
  ASSERT_TRUE(by_uuid.has_value());
  EXPECT_EQ(by_uuid->id().developer_id, stored.id);

  // The row names the object that holds the bytes.
  std::optional<storage::StorageGetStream> object =
      run(storage::get(blobs_, stored.entry.storage_key));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(run(std::move(*object).collect()), "hello world");
  EXPECT_EQ(rows(), 1u);
}

TEST_F(FileStorageTest, RefusalsRecordNoRow) {
  auto mismatch =
      errors::testing::catch_error([&] { (void)store({"hello"}, value::Sha256::hash("other")); });
  EXPECT_EQ(mismatch.tag, "Sha256Mismatch");

  std::array<uint8_t, 16> b{};
  b[0] = 0xC0;
  b[15] = 9;
  const ComponentId unknown = ComponentId::child(10001, b);
  const model::file_storage::FileStorageEntry entry = model::file_storage::testing::entry(1, 10);
  auto no_component =
      errors::testing::catch_error([&] { (void)run(files_->store_entry(unknown, entry)); });
  EXPECT_EQ(no_component.message.rfind("Component ", 0), 0u) << no_component.message;
  EXPECT_EQ(rows(), 0u);

  // The same entry goes in for the root.
  EXPECT_EQ(run(files_->store_entry(ComponentId::root(), entry)).entry, entry);
  EXPECT_EQ(rows(), 1u);
}

}  // namespace file_storage_test
}  // namespace
}  // namespace quorva::file_storage
