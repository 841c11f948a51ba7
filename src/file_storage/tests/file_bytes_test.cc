// Uploads and downloads of stored files' bytes over a local directory store: digest and length
// checks, range content ranges, the egress of delivered chunks and the completion callbacks.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "errors/testing.h"
#include "file_storage/tests/recording_usage.h"
#include "file_storage/transactional_file_storage.h"
#include "storage/tests/storage_test_util.h"

namespace quorva::file_storage {
namespace {
namespace file_bytes_test {

using common::components::ComponentPath;
using storage::RangeBound;
using testing::RecordingUsage;

storage::ByteStreamPtr body_of(std::vector<std::string> chunks) {
  std::vector<storage::StreamItem> items;
  for (auto& c : chunks) items.emplace_back(storage::Bytes(std::move(c)));
  return storage::stream_of(std::move(items));
}

value::Sha256Digest digest_of(std::string_view text) { return value::Sha256::hash(text); }

class FileBytesTest : public storage::testing::StorageTest {
 protected:
  FileBytesTest() {
    files_ =
        storage::LocalDirStorage::for_use_case(rt_, dir_.path(), storage::StorageUseCase::Files);
    fs_ = std::make_shared<TransactionalFileStorage>(rt_, files_,
                                                     QuorvaOrigin{"http://127.0.0.1:3210"});
  }

  model::file_storage::FileStorageEntry upload(std::vector<std::string> chunks,
                                               std::optional<value::Sha256Digest> expected = {},
                                               std::optional<uint64_t> length = {},
                                               std::optional<ContentType> type = {}) {
    auto body = body_of(std::move(chunks));
    return run(fs_->upload_file(length, std::move(type), *body, expected));
  }

  std::shared_ptr<storage::LocalDirStorage> files_;
  std::shared_ptr<TransactionalFileStorage> fs_;
};

TEST_F(FileBytesTest, UploadMeasuresAndStoresTheBytes) {
  const auto entry = upload({"hello ", "world"}, digest_of("hello world"), 11,
                            ContentType::parse("text/plain; charset=utf-8"));
  EXPECT_EQ(entry.size, 11);
  EXPECT_EQ(entry.sha256, digest_of("hello world"));
  EXPECT_EQ(entry.content_type, "text/plain; charset=utf-8");
  auto object = run(storage::get(files_, entry.storage_key));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(run(std::move(*object).collect()), "hello world");
  // Two uploads of the same bytes are two files.
  const auto again = upload({"hello world"});
  EXPECT_NE(again.storage_id, entry.storage_id);
  EXPECT_NE(again.storage_key, entry.storage_key);
  EXPECT_FALSE(again.content_type.has_value());
}

TEST_F(FileBytesTest, RefusedUploads) {
  const auto wrong = digest_of("something else");
  auto mismatch = errors::testing::catch_error([&] { upload({"hello"}, wrong); });
  EXPECT_EQ(mismatch.tag, "Sha256Mismatch");
  EXPECT_TRUE(mismatch.bad_request);
  EXPECT_EQ(mismatch.message, "Sha256 mismatch. Expected: " + wrong.as_base64() +
                                  " Actual: " + digest_of("hello").as_base64());

  auto length = errors::testing::catch_error([&] { upload({"hello"}, {}, 4); });
  EXPECT_EQ(length.tag, "ContentLengthMismatch");

  auto broken = errors::testing::catch_error([&] {
    std::vector<storage::StreamItem> items;
    items.emplace_back(storage::Bytes(std::vector<uint8_t>{'a'}));
    items.emplace_back(errors::Error("client went away"));
    auto body = storage::stream_of(std::move(items));
    (void)run(fs_->upload_file(std::nullopt, std::nullopt, *body, std::nullopt));
  });
  EXPECT_NE(broken.message.find("client went away"), std::string::npos) << broken.message;
}

TEST(ContentTypeTest, ParsesMediaTypesOnly) {
  EXPECT_EQ(ContentType::parse("image/png").text(), "image/png");
  auto bad = errors::testing::catch_error([] { (void)ContentType::parse("not a type"); });
  EXPECT_EQ(bad.message, "invalid media type: not a type");
}

TEST(ContentRangeTest, BoundsOfARange) {
  struct Case {
    RangeBound start, end;
    uint64_t size;
    std::optional<std::string> header;  // none: no content range; "!": refused
  };
  const std::vector<Case> cases = {
      {RangeBound::included(0), RangeBound::included(9), 100, "bytes 0-9/100"},
      {RangeBound::included(10), RangeBound::unbounded(), 100, "bytes 10-99/100"},
      {RangeBound::unbounded(), RangeBound::excluded(10), 100, "bytes 0-9/100"},
      {RangeBound::excluded(9), RangeBound::included(9), 100, "!"},
      {RangeBound::excluded(0), RangeBound::excluded(2), 100, "bytes 1-1/100"},
      {RangeBound::included(0), RangeBound::included(9), 0, std::nullopt},
      {RangeBound::included(100), RangeBound::unbounded(), 100, "!"},
      {RangeBound::included(0), RangeBound::included(100), 100, "bytes 0-99/100"},
      {RangeBound::included(90), RangeBound::excluded(5000), 100, "bytes 90-99/100"},
      {RangeBound::unbounded(), RangeBound::excluded(0), 100, "!"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    try {
      auto range = ContentRange::of(c.start, c.end, c.size);
      if (range.has_value()) got = range->header_value();
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "invalid content range");
      got = "!";
    }
    EXPECT_EQ(got, c.header) << (c.header ? *c.header : "none");
  }
}

TEST_F(FileBytesTest, DownloadCountsEgressAndReportsCompletionOnce) {
  const auto entry = upload({"0123456789"}, {}, {}, ContentType::parse("text/plain"));
  RecordingUsage usage;
  const ComponentPath root;
  FileStream file = run(fs_->get_file_stream(root, entry, usage));
  EXPECT_EQ(file.content_length(), 10);
  EXPECT_EQ(file.content_type()->text(), "text/plain");
  std::vector<uint64_t> reported;
  file.add_on_complete([&](uint64_t n) { reported.push_back(n); });
  file.add_on_complete([&](uint64_t n) { reported.push_back(n + 1000); });
  storage::ByteStreamPtr stream = file.take_stream();
  std::string got;
  while (auto item = run(stream->next())) {
    EXPECT_TRUE(reported.empty());
    auto& bytes = std::get<storage::Bytes>(*item);
    got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  EXPECT_FALSE(run(stream->next()).has_value());
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(reported, (std::vector<uint64_t>{10, 1010}));
  ASSERT_EQ(usage.recorded->calls.size(), 1u);
  EXPECT_EQ(usage.recorded->calls[0], "get range " + entry.storage_id.to_string() + " text/plain");
  uint64_t egress = 0;
  for (const auto& [kind, tag, bytes] : usage.recorded->traffic) {
    EXPECT_EQ(kind, "egress");
    EXPECT_EQ(tag, "get");
    egress += bytes;
  }
  EXPECT_EQ(egress, 10u);
}

TEST_F(FileBytesTest, DroppedDownloadReportsWhatWasSentOnce) {
  const std::string text(100 * 1024, 'x');
  const auto entry = upload({text});
  RecordingUsage usage;
  std::vector<uint64_t> reported;
  {
    FileStream file = run(fs_->get_file_stream(ComponentPath(), entry, usage));
    file.add_on_complete([&](uint64_t n) { reported.push_back(n); });
    storage::ByteStreamPtr stream = file.take_stream();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(stream->next()).has_value());
    EXPECT_EQ(file.bytes_sent(), 3u * 32768);
    EXPECT_TRUE(reported.empty());
  }
  EXPECT_EQ(reported, (std::vector<uint64_t>{3 * 32768}));
  // A stream never read reports 0 when dropped.
  {
    FileStream file = run(fs_->get_file_stream(ComponentPath(), entry, usage));
    file.add_on_complete([&](uint64_t n) { reported.push_back(n + 1); });
  }
  EXPECT_EQ(reported, (std::vector<uint64_t>{3 * 32768, 1}));
}

TEST_F(FileBytesTest, ChunksServedAtMost32KiBEachCounted) {
  // One 100 KiB storage chunk is served as 32, 32, 32 and 4 KiB, each one egress record.
  const std::string text = storage::testing::pattern_bytes(100 * 1024);
  const auto entry = upload({text});
  RecordingUsage usage;
  FileStream file = run(fs_->get_file_stream(ComponentPath(), entry, usage));
  storage::ByteStreamPtr stream = file.take_stream();
  std::vector<size_t> sizes;
  std::string got;
  while (auto item = run(stream->next())) {
    auto& bytes = std::get<storage::Bytes>(*item);
    sizes.push_back(bytes.size());
    got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 4096}));
  EXPECT_TRUE(got == text);
  std::vector<uint64_t> egress;
  for (const auto& [kind, tag, bytes] : usage.recorded->traffic) egress.push_back(bytes);
  EXPECT_EQ(egress, (std::vector<uint64_t>{32768, 32768, 32768, 4096}));
}

TEST_F(FileBytesTest, RangeStreamsCarryTheirRangeAndNoDigest) {
  const auto entry = upload({"0123456789"}, {}, {}, ContentType::parse("text/plain"));
  RecordingUsage usage;
  FileStream whole = run(fs_->get_file_stream(ComponentPath(), entry, usage));
  EXPECT_EQ(whole.content_range(), (ContentRange{0, 9, 10}));
  EXPECT_EQ(whole.sha256(), std::optional<value::Sha256Digest>(digest_of("0123456789")));
  FileStream part = run(fs_->get_file_range_stream(
      ComponentPath(), entry, usage, FileRange{RangeBound::included(2), RangeBound::included(4)}));
  EXPECT_EQ(part.content_length(), 3);
  EXPECT_EQ(part.content_range(), (ContentRange{2, 4, 10}));
  EXPECT_FALSE(part.sha256().has_value());
  EXPECT_EQ(run(storage::StorageGetStream{part.content_length(), part.take_stream()}.collect()),
            "234");
  const auto empty = upload({});
  EXPECT_EQ(empty.sha256, digest_of(""));
  FileStream nothing = run(fs_->get_file_stream(ComponentPath(), empty, usage));
  EXPECT_FALSE(nothing.content_range().has_value());
}

TEST_F(FileBytesTest, UploadsBeyondTheLimitAreCutAndLeaveNoObject) {
  fs_->set_max_upload_bytes(10);
  EXPECT_EQ(upload({"0123456789"}).size, 10);  // exactly the limit
  const size_t before = run(files_->list_objects("")).size();
  auto cut = errors::testing::catch_error([&] { upload({"01234", "56789", "a"}); });
  EXPECT_EQ(cut.tag, "FileTooLarge");
  EXPECT_EQ(cut.message, "The file is larger than the upload limit of 10 bytes");
  EXPECT_EQ(run(files_->list_objects("")).size(), before);
  // A digest mismatch aborts the upload too: nothing is left of it.
  (void)errors::testing::catch_error([&] { upload({"abc"}, digest_of("other")); });
  EXPECT_EQ(run(files_->list_objects("")).size(), before);
  fs_->set_max_upload_bytes(0);  // no limit
  EXPECT_EQ(upload({std::string(64, 'z')}).size, 64);
}

TEST_F(FileBytesTest, MissingObjectOrBadStoredTypeFails) {
  auto entry = upload({"abc"});
  RecordingUsage usage;
  auto key = entry.storage_key;
  run(files_->delete_object(key));
  auto missing = errors::testing::catch_error(
      [&] { (void)run(fs_->get_file_stream(ComponentPath(), entry, usage)); });
  EXPECT_EQ(missing.message, "object " + storage::debug_string(key) + " not found");
  entry.content_type = "no type";
  auto bad = errors::testing::catch_error(
      [&] { (void)run(fs_->get_file_stream(ComponentPath(), entry, usage)); });
  EXPECT_EQ(bad.message, "invalid media type: no type");
  EXPECT_TRUE(usage.recorded->calls.empty());
}

}  // namespace file_bytes_test
}  // namespace
}  // namespace quorva::file_storage
