// The file operations over a SQLite database and a local files storage: the running gate before
// any byte moves, digest refusal without a record, recorded uploads with their usage, whole and
// range downloads, and the bandwidth event of a finished download.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "application/files.h"
#include "common/component_refs/component_id_text.h"
#include "database/system_query/system_query.h"
#include "database/tests/sqlite_database_test.h"
#include "errors/testing.h"
#include "file_storage/tests/recording_usage.h"
#include "model/file_storage/file_storage.h"
#include "model/initialize.h"
#include "model/system_tables.h"
#include "storage/local.h"

namespace quorva::application::files {
namespace {
namespace files_test {

using common::components::ComponentId;
using model::file_storage::types::FileStorageId;
using storage::RangeBound;

class RecordingLogSender final : public events::LogSender {
 public:
  void send_logs(std::vector<events::log_streaming::LogEvent> batch) override {
    for (auto& e : batch) events.push_back(std::move(e));
  }
  void shutdown() override {}
  std::vector<events::log_streaming::LogEvent> events;
};

// A body of one chunk that counts how often it was read (the count outlives the body).
class CountingBody final : public storage::ByteStream {
 public:
  explicit CountingBody(std::string text, std::shared_ptr<int> reads = std::make_shared<int>(0))
      : text_(std::move(text)), reads_(std::move(reads)) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    ++*reads_;
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return storage::StreamItem(storage::Bytes(text_));
  }

 private:
  std::string text_;
  std::shared_ptr<int> reads_;
  bool done_ = false;
};

class FilesTest : public database::testing::SqliteDatabaseTest {
 protected:
  // `_storage` ids resolve to their `_file_storage` rows through the virtual mapping.
  database::DatabaseOptions database_options() override {
    database::DatabaseOptions options;
    options.virtual_system_mapping = model::virtual_system_mapping();
    return options;
  }

  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    run(model::initialize_application_system_tables(*db_));
    files_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/storage",
                                                    storage::StorageUseCase::Files);
    access_.emplace(
        FileAccess{rt_, *db_,
                   std::make_shared<file_storage::TransactionalFileStorage>(
                       rt_, files_, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"}),
                   usage_, log_, [paused = paused_]() -> runtime::Future<void> {
                     if (*paused) {
                       throw errors::into_error(errors::ErrorMetadata::bad_request(
                           "BackendIsNotRunning",
                           "Cannot perform this operation when the backend is not running"));
                     }
                     co_return;
                   }});
  }

  void TearDown() override {
    access_.reset();
    SqliteDatabaseTest::TearDown();
  }

  value::DeveloperDocumentId store(std::string text, std::optional<std::string> type = std::nullopt,
                                   std::optional<value::Sha256Digest> digest = std::nullopt) {
    return run(files::store_file(*access_, ComponentId::root(), std::nullopt, std::move(type),
                                 digest, std::make_unique<CountingBody>(std::move(text))));
  }

  // The whole stream, read to its end.
  std::string drain(file_storage::FileStream& file) {
    auto stream = file.take_stream();
    std::string out;
    while (auto item = run(stream->next())) {
      const auto& bytes = std::get<storage::Bytes>(*item);
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return out;
  }

  std::shared_ptr<storage::LocalDirStorage> files_;
  std::shared_ptr<file_storage::testing::RecordingUsage> usage_ =
      std::make_shared<file_storage::testing::RecordingUsage>();
  std::shared_ptr<RecordingLogSender> log_ = std::make_shared<RecordingLogSender>();
  std::shared_ptr<bool> paused_ = std::make_shared<bool>(false);
  std::optional<FileAccess> access_;
};

TEST_F(FilesTest, StoredFileIsRecordedAndCounted) {
  const auto id = store("hello world", "text/plain");
  auto tx = begin();
  auto entry = run(model::file_storage::FileStorageModel(tx, value::TableNamespace::global())
                       .get_file(FileStorageId(id)));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->value().size, 11);
  EXPECT_EQ(entry->value().content_type, "text/plain");
  EXPECT_EQ(entry->value().sha256, value::Sha256::hash(std::string_view("hello world")));
  ASSERT_EQ(usage_->recorded->calls.size(), 1u);
  EXPECT_EQ(usage_->recorded->calls[0],
            "store " + entry->value().storage_id.to_string() + " text/plain");
  ASSERT_EQ(usage_->recorded->traffic.size(), 1u);
  EXPECT_EQ(usage_->recorded->traffic[0], std::make_tuple("ingress", "store", uint64_t{11}));

  // Without a content type the record and the usage call have none.
  const auto untyped = store("x");
  auto tx2 = begin();
  auto e2 = run(model::file_storage::FileStorageModel(tx2, value::TableNamespace::global())
                    .get_file(FileStorageId(untyped)));
  EXPECT_FALSE(e2->value().content_type.has_value());
  EXPECT_EQ(usage_->recorded->calls.back().substr(usage_->recorded->calls.back().size() - 2), " -");
}

TEST_F(FilesTest, RefusedUploadsRecordNothing) {
  const auto wrong = value::Sha256::hash(std::string_view("other"));
  auto mismatch = errors::testing::catch_error([&] { store("hello", std::nullopt, wrong); });
  EXPECT_EQ(mismatch.tag, "Sha256Mismatch");
  auto bad_type = errors::testing::catch_error([&] { store("hello", "no type"); });
  EXPECT_EQ(bad_type.message, "invalid media type: no type");
  EXPECT_TRUE(usage_->recorded->calls.empty());
  auto tx = begin();
  EXPECT_TRUE(run(database::query_system(tx, value::TableNamespace::global(),
                                         model::file_storage::FILE_STORAGE_ID_INDEX())
                      .all())
                  .empty());
}

TEST_F(FilesTest, PausedDeploymentMovesNoByte) {
  const auto id = store("kept");
  *paused_ = true;
  auto reads = std::make_shared<int>(0);
  auto body = std::make_unique<CountingBody>("new", reads);
  auto refused = errors::testing::catch_error([&] {
    (void)run(files::store_file(*access_, ComponentId::root(), std::nullopt, std::nullopt,
                                std::nullopt, std::move(body)));
  });
  EXPECT_EQ(refused.tag, "BackendIsNotRunning");
  EXPECT_EQ(*reads, 0);
  auto get = errors::testing::catch_error(
      [&] { (void)run(files::get_file(*access_, ComponentId::root(), FileStorageId(id))); });
  EXPECT_EQ(get.tag, "BackendIsNotRunning");
  auto range = errors::testing::catch_error([&] {
    (void)run(files::get_file_range(*access_, ComponentId::root(), FileStorageId(id),
                                    {RangeBound::included(0), RangeBound::included(1)}));
  });
  EXPECT_EQ(range.tag, "BackendIsNotRunning");
  EXPECT_EQ(run(files_->list_objects("")).size(), 1u);
  EXPECT_EQ(usage_->recorded->calls.size(), 1u);  // the first upload only
}

TEST_F(FilesTest, WholeDownloadReportsItsBandwidthOnce) {
  const auto id = store("0123456789", "text/plain");
  file_storage::FileStream file =
      run(files::get_file(*access_, ComponentId::root(), FileStorageId(id)));
  EXPECT_EQ(file.content_length(), 10);
  EXPECT_EQ(file.content_type()->text(), "text/plain");
  EXPECT_TRUE(log_->events.empty());
  EXPECT_EQ(drain(file), "0123456789");
  ASSERT_EQ(log_->events.size(), 1u);
  const auto& event = log_->events[0];
  const auto* bandwidth = std::get_if<events::log_streaming::StorageApiBandwidth>(&event.payload);
  ASSERT_NE(bandwidth, nullptr);
  EXPECT_EQ(bandwidth->storage_id, id.encode());
  EXPECT_EQ(bandwidth->egress_bytes, 10u);
  EXPECT_EQ(event.timestamp.subsec_nanos() % 1'000'000, 0u);
}

TEST_F(FilesTest, RangeDownloads) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  const auto id = store(hundred);
  const auto empty = store("");
  struct Case {
    value::DeveloperDocumentId file;
    RangeBound start, end;
    std::string bytes;
    std::optional<std::string> content_range;
  };
  const std::vector<Case> cases = {
      {id, RangeBound::included(0), RangeBound::included(9), hundred.substr(0, 10),
       "bytes 0-9/100"},
      {id, RangeBound::included(10), RangeBound::unbounded(), hundred.substr(10),
       "bytes 10-99/100"},
      {id, RangeBound::unbounded(), RangeBound::excluded(10), hundred.substr(0, 10),
       "bytes 0-9/100"},
      {empty, RangeBound::included(0), RangeBound::unbounded(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    const size_t events_before = log_->events.size();
    file_storage::FileStream file = run(files::get_file_range(
        *access_, ComponentId::root(), FileStorageId(c.file), {c.start, c.end}));
    EXPECT_EQ(file.content_length(), static_cast<int64_t>(c.bytes.size()));
    std::optional<std::string> got_range;
    if (file.content_range()) got_range = file.content_range()->header_value();
    EXPECT_EQ(got_range, c.content_range);
    EXPECT_EQ(drain(file), c.bytes);
    ASSERT_EQ(log_->events.size(), events_before + 1);
    EXPECT_EQ(std::get<events::log_streaming::StorageApiBandwidth>(log_->events.back().payload)
                  .egress_bytes,
              c.bytes.size());
  }
  // Range reads are counted as "get range" calls with egress tagged "get range".
  EXPECT_EQ(usage_->recorded->calls.back().rfind("get range ", 0), 0u);
  EXPECT_EQ(std::get<1>(usage_->recorded->traffic.back()), "get range");
}

TEST_F(FilesTest, UnknownFiles) {
  const auto id = store("abc");
  auto tx = begin();
  const std::string missing_uuid = "6d9b3e4c-1b7a-4c8e-9f00-0123456789ab";
  auto unknown = errors::testing::catch_error([&] {
    (void)run(
        files::get_file(*access_, ComponentId::root(), FileStorageId::from_str(missing_uuid)));
  });
  EXPECT_EQ(unknown.tag, "FileNotFound");
  EXPECT_EQ(unknown.message, "File " + missing_uuid + " not found");

  const auto nowhere = ComponentId::child(10001, std::array<uint8_t, 16>{7});
  auto no_component = errors::testing::catch_error([&] {
    (void)run(files::get_file(*access_, nowhere, FileStorageId::from_str(missing_uuid)));
  });
  EXPECT_EQ(no_component.tag, "FileNotFound");
  EXPECT_EQ(no_component.message,
            "Component " + common::components::debug_string(nowhere) + " not found");

  // The record stays while its object is gone: an internal error names the key.
  auto entry = run(model::file_storage::FileStorageModel(tx, value::TableNamespace::global())
                       .get_file(FileStorageId(id)));
  run(files_->delete_object(entry->value().storage_key));
  auto gone = errors::testing::catch_error([&] {
    (void)run(files::get_file_range(*access_, ComponentId::root(), FileStorageId(id),
                                    {RangeBound::included(0), RangeBound::unbounded()}));
  });
  EXPECT_FALSE(gone.tag.has_value());
  EXPECT_EQ(gone.message,
            "object " + storage::debug_string(entry->value().storage_key) + " not found");
}

}  // namespace files_test
}  // namespace
}  // namespace quorva::application::files
