// The storage interface on the local directory store, in a temporary directory: uploads through
// the buffered upload (part cutting, hashing, the channel writer), the file layout and its modes,
// keys refused before any file call, attributes, ranges and listings, client-driven upload
// tokens, and reads through `StorageExt` (whole objects, bounds, exact ranges in pieces, resumed
// reads after a broken stream).
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include <atomic>
#include <sys/stat.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/tracing/span.h"
#include "storage/buffered_upload.h"
#include "storage/local.h"
#include "storage/storage_ext.h"
#include "storage/tests/storage_case_table.h"
#include "storage/tests/storage_test_util.h"
#include "value/sha256.h"

namespace quorva::storage {
namespace {
namespace storage_test {

namespace fs = std::filesystem;
using testing::BreakingStore;
using testing::StorageCaseTable;
using testing::StorageTest;

constexpr uint64_t MiB = 1024 * 1024;

Bytes bytes_of(std::string_view s) { return Bytes(std::string(s)); }

std::string pattern(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Uploads `chunks` and gives the new key with the size and digest the upload measured.
runtime::Future<std::tuple<ObjectKey, uint64_t, value::Sha256Digest>> upload(
    std::shared_ptr<LocalDirStorage> store, std::vector<std::string> chunks) {
  BufferedUpload up = co_await store->start_upload();
  std::vector<StreamItem> items;
  for (auto& c : chunks) items.emplace_back(Bytes(std::move(c)));
  ByteStreamPtr stream = stream_of(std::move(items));
  auto [size, digest] = co_await try_write_parallel_and_hash(up, *stream);
  ObjectKey key = co_await up.complete();
  co_return std::make_tuple(std::move(key), size, digest);
}

TEST(StorageUseCases, TextForms) {
  EXPECT_EQ(to_string(StorageUseCase::Exports), "exports");
  EXPECT_EQ(to_string(StorageUseCase::SnapshotImports), "snapshot_imports");
  EXPECT_EQ(to_string(StorageUseCase::Modules), "modules");
  EXPECT_EQ(to_string(StorageUseCase::Files), "files");
  EXPECT_EQ(to_string(StorageUseCase::SearchIndexes), "search");
  EXPECT_EQ(InvalidGetRangeError().display(), "Requested get range exceeds object's size");
}

TEST(ClientDrivenTokens, RoundTripAndRefusals) {
  ClientDrivenUpload u{ObjectKey::try_from("k/1"), "/r/modules/k/1.blob"};
  ClientDrivenUploadToken t = u.to_token();
  EXPECT_EQ(t.text, R"({"objectKey":"k/1","filepath":"/r/modules/k/1.blob"})");
  ClientDrivenUpload back = ClientDrivenUpload::from_token(t);
  EXPECT_EQ(back.object_key, u.object_key);
  EXPECT_EQ(back.filepath, u.filepath);
  struct Case {
    std::string token;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", "missing objectKey"},
           {"[]", "missing objectKey"},
           {R"({"objectKey":1})", "objectKey should be str"},
           {R"({"objectKey":"k"})", "missing filepath"},
           {R"({"objectKey":"k","filepath":1})", "filepath should be str"},
           {R"({"objectKey":"a b","filepath":"p"})",
            "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
       }) {
    try {
      (void)ClientDrivenUpload::from_token({c.token});
      ADD_FAILURE() << c.token;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.message) << c.token;
    }
  }
  EXPECT_ANY_THROW((void)ClientDrivenUpload::from_token({"not json"}));
}

// Client-driven parts are kept by number: sent out of order or again, the object is the parts
// the finishing tokens name, in their order, and no part file outlives the finish.
TEST_F(StorageTest, ClientDrivenPartsJoinInTokenOrder) {
  const ClientDrivenUploadToken token = run(store_->start_client_driven_upload());
  const std::string a = pattern(3000, 1), b = pattern(5, 2), c = pattern(70000, 3);
  const ClientDrivenUploadPartToken t3 = run(store_->upload_part(token, 3, bytes_of(c)));
  const ClientDrivenUploadPartToken t1 = run(store_->upload_part(token, 1, bytes_of("stale")));
  const ClientDrivenUploadPartToken t2 = run(store_->upload_part(token, 2, bytes_of(b)));
  // Sent again: the later bytes replace the earlier.
  const ClientDrivenUploadPartToken t1_again = run(store_->upload_part(token, 1, bytes_of(a)));
  EXPECT_EQ(t1.text, t1_again.text);
  // A part never named at finish is not joined; part files are never listed as objects.
  (void)run(store_->upload_part(token, 9, bytes_of("unused")));
  EXPECT_EQ(run(store_->list_objects("")).size(), 1u);

  EXPECT_EQ(run_error(store_->finish_client_driven_upload(token, {t1, {"4"}})),
            "Part 4 of the upload was never stored");
  EXPECT_EQ(run_error(store_->finish_client_driven_upload(token, {t1, t1})),
            "Part 1 is listed twice");
  EXPECT_EQ(run_error(store_->finish_client_driven_upload(token, {{"x"}})),
            "Invalid part token \"x\"");
  const ObjectKey key = run(store_->finish_client_driven_upload(token, {t1, t2, t3}));
  EXPECT_EQ(file_text(store_->fully_qualified_key(key).as_str()), a + b + c);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store_->dir())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{key.as_str() + ".blob"});

  // No parts make an empty object; a token naming a file outside the store is refused.
  const ClientDrivenUploadToken empty = run(store_->start_client_driven_upload());
  const ObjectKey empty_key = run(store_->finish_client_driven_upload(empty, {}));
  EXPECT_EQ(file_text(store_->fully_qualified_key(empty_key).as_str()), "");
  const ClientDrivenUploadToken foreign =
      ClientDrivenUpload{ObjectKey::try_from("k"), "/elsewhere/k.blob"}.to_token();
  EXPECT_FALSE(run_error(store_->upload_part(foreign, 0, bytes_of("x"))).empty());
}

TEST_F(StorageTest, LayoutModesAndKeys) {
  const std::string d = dir_.path() + "/modules";
  EXPECT_EQ(store_->dir(), d);
  EXPECT_EQ(mode_of(d), 0700u);
  run(store_->put_object(ObjectKey::try_from("a/b"), bytes_of("hello")));
  EXPECT_EQ(file_text(d + "/a/b.blob"), "hello");
  EXPECT_EQ(mode_of(d + "/a"), 0700u);
  EXPECT_EQ(mode_of(d + "/a/b.blob"), 0600u);
  EXPECT_EQ(store_->fully_qualified_key(ObjectKey::try_from("a/b")).as_str(), d + "/a/b.blob");
  EXPECT_EQ(store_->test_only_decompose_fully_qualified_key(
                store_->fully_qualified_key(ObjectKey::try_from("a/b"))),
            ObjectKey::try_from("a/b"));
  EXPECT_EQ(store_->debug_string(), "LocalDirStorage { dir: \"" + d + "\" }");
  EXPECT_EQ(run(store_->signed_url(ObjectKey::try_from("a/b"), std::chrono::seconds(1))),
            "file://" + d + "/a/b.blob");

  // Keys that would leave the directory (or name a file twice) are refused before any file call.
  for (std::string_view bad : {"../x", "a/../../x", "./x", "/etc/passwd", "a//b", "a/.", "a/"}) {
    ObjectKey key = ObjectKey::try_from(bad);
    EXPECT_TRUE(run_error(store_->put_object(key, bytes_of("x"))).starts_with("Invalid object key"))
        << bad;
    EXPECT_TRUE(run_error(store_->get_object_attributes(key)).starts_with("Invalid object key"))
        << bad;
    EXPECT_TRUE(run_error(store_->delete_object(key)).starts_with("Invalid object key")) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/x.blob"));
  EXPECT_EQ(
      run_error(store_->get_fq_object_attributes(FullyQualifiedObjectKey(d + "/../elsewhere.blob")))
          .substr(0, 14),
      "Invalid object");
  EXPECT_EQ(run_error(store_->get_fq_object_attributes(FullyQualifiedObjectKey("/etc/passwd"))),
            "\"/etc/passwd\" is not inside \"" + d + "\"");
  EXPECT_EQ(run_error(store_->get_fq_object_attributes(FullyQualifiedObjectKey(d + "/a/b"))),
            "Doesn't end with .blob");

  // A relative root is taken from the working directory.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  auto relative = LocalDirStorage::for_use_case(rt_, "rel", StorageUseCase::Files);
  fs::current_path(cwd);
  EXPECT_EQ(relative->dir(), dir_.path() + "/rel/files");
  EXPECT_ANY_THROW(LocalDirStorage::for_use_case(rt_, "", StorageUseCase::Files));
}

TEST_F(StorageTest, ObjectsAttributesRangesAndListing) {
  const std::string d = store_->dir();
  EXPECT_FALSE(run(store_->get_object_attributes(ObjectKey::try_from("missing"))).has_value());
  EXPECT_FALSE(run_error(store_->delete_object(ObjectKey::try_from("missing"))).empty());
  run(store_->put_object(ObjectKey::try_from("f"), bytes_of(pattern(15))));
  EXPECT_EQ(run(store_->get_object_attributes(ObjectKey::try_from("f")))->size, 15u);
  FullyQualifiedObjectKey f = store_->fully_qualified_key(ObjectKey::try_from("f"));
  EXPECT_FALSE(run_error(store_->get_small_range(f, 10, 20)).empty());
  StorageGetStream empty = run(store_->get_small_range(f, 3, 3));
  EXPECT_EQ(empty.content_length, 0);
  EXPECT_EQ(run(std::move(empty).collect()), "");
  EXPECT_EQ(run(run(store_->get_small_range(f, 3, 9)).collect()), pattern(15).substr(3, 6));

  run(store_->put_object(ObjectKey::try_from("dir/g"), bytes_of("g")));
  { std::ofstream(d + "/not-an-object.txt") << "x"; }
  auto keys = [&](std::string prefix) {
    std::set<std::string> out;
    for (const auto& l : run(store_->list_objects(std::move(prefix)))) out.insert(l.key.as_str());
    return out;
  };
  EXPECT_EQ(keys(""), (std::set<std::string>{"f", "dir/g"}));
  EXPECT_EQ(keys("dir/"), (std::set<std::string>{"dir/g"}));
  run(store_->delete_object(ObjectKey::try_from("f")));
  EXPECT_EQ(keys(""), (std::set<std::string>{"dir/g"}));
  { std::ofstream(d + "/.blob") << "x"; }
  EXPECT_FALSE(run_error(store_->list_objects("")).empty());
  fs::remove_all(d);
  EXPECT_TRUE(keys("").empty());
}

// Objects and folders removed while a listing walks the directory are left out, not an error.
TEST_F(StorageTest, ListingWhileObjectsComeAndGo) {
  const std::string d = store_->dir();
  run(store_->put_object(ObjectKey::try_from("kept"), bytes_of("k")));
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      const std::string folder = d + "/churn" + std::to_string(i % 4);
      fs::create_directories(folder);
      for (int j = 0; j < 8; ++j) std::ofstream(folder + "/o" + std::to_string(j) + ".blob") << "x";
      fs::remove_all(folder);
    }
  });
  int listed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<ObjectListing> objects;
    try {
      objects = run(store_->list_objects(""));
    } catch (const errors::Error& e) {
      ADD_FAILURE() << "listing " << i << " failed: " << e.display();
      break;
    }
    listed += std::count_if(objects.begin(), objects.end(),
                            [](const ObjectListing& l) { return l.key.as_str() == "kept"; });
  }
  stop = true;
  churn.join();
  EXPECT_EQ(listed, 3000);
}

TEST_F(StorageTest, UploadsMeasureAndConcatenate) {
  for (std::vector<size_t> sizes : std::vector<std::vector<size_t>>{{},
                                                                    {3},
                                                                    {1, 2},
                                                                    {3 * MiB + 7},
                                                                    {5 * MiB},
                                                                    {2 * MiB, 2 * MiB, 2 * MiB + 5},
                                                                    {12 * MiB + 1, 1}}) {
    std::vector<std::string> chunks;
    std::string all;
    for (size_t i = 0; i < sizes.size(); ++i) {
      chunks.push_back(pattern(sizes[i], static_cast<uint32_t>(i + 1)));
      all += chunks.back();
    }
    auto [key, size, digest] = run(upload(store_, chunks));
    EXPECT_EQ(size, all.size());
    EXPECT_EQ(digest, value::Sha256::hash(std::string_view(all)));
    EXPECT_EQ(file_text(store_->fully_qualified_key(key).as_str()), all);
    EXPECT_EQ(mode_of(store_->fully_qualified_key(key).as_str()), 0600u);
  }
  auto [key, size, digest] = run(upload(store_, {"ab", "c"}));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(digest, value::Sha256::hash(std::string_view("abc")));

  // An error item in the stream fails the upload with it.
  auto failing = [](std::shared_ptr<LocalDirStorage> store) -> runtime::Future<void> {
    BufferedUpload up = co_await store->start_upload();
    std::vector<StreamItem> items;
    items.emplace_back(Bytes(pattern(6 * MiB)));
    items.emplace_back(errors::Error("source broke"));
    ByteStreamPtr stream = stream_of(std::move(items));
    (void)co_await try_write_parallel_and_hash(up, *stream);
  };
  EXPECT_EQ(run_error(failing(store_)), "source broke");
}

TEST_F(StorageTest, LocalUploadLimits) {
  auto parts = [](std::shared_ptr<LocalDirStorage> store) -> runtime::Future<std::string> {
    ObjectKey key = ObjectKey::try_from("limits");
    const std::string path = store->fully_qualified_key(key).as_str();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    LocalDirUpload up(key, fd);
    co_await up.write(Bytes());  // a 0-byte part counts
    for (int i = 1; i < 10000; ++i) co_await up.write(Bytes(std::string("x")));
    try {
      co_await up.write(Bytes(std::string("x")));
    } catch (const errors::Error& e) {
      co_return e.display();
    }
    co_return "";
  };
  EXPECT_EQ(run(parts(store_)),
            "Condition failed: `__self.num_parts < MAX_NUM_PARTS` (10000 vs 10000)");
}

TEST(PartCutting, TargetsDoubleAndLargeChunksPass) {
  struct Case {
    uint64_t max_part;
    std::vector<uint64_t> chunks;
    std::vector<uint64_t> parts;  // cut while writing
    uint64_t final_part_size;
    uint64_t left;  // buffered for `complete`
  };
  const std::vector<Case> cases = {
      {kLocalDirMaxPartSize, {3 * MiB}, {}, 10 * MiB / 2, 3 * MiB},
      {kLocalDirMaxPartSize, {5 * MiB, 12 * MiB, 1 * MiB}, {5 * MiB, 12 * MiB}, 20 * MiB, 1 * MiB},
      {8 * MiB, {20 * MiB}, {8 * MiB}, 8 * MiB, 12 * MiB},
      {kLocalDirMaxPartSize, {2 * MiB, 2 * MiB, 2 * MiB}, {6 * MiB}, 10 * MiB, 0},
  };
  for (const Case& c : cases) {
    BufferedUpload up(nullptr, kInitialPartSize, c.max_part);
    std::vector<uint64_t> parts;
    for (uint64_t n : c.chunks) {
      std::optional<Bytes> part = up.update_buffer_and_get_next(Bytes(std::vector<uint8_t>(n)));
      if (part) parts.push_back(part->size());
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(up.part_size(), c.final_part_size);
    EXPECT_EQ(up.buffered(), c.left);
  }
  // A chunk that alone fills a part is passed on, not copied.
  BufferedUpload up(nullptr, kInitialPartSize, kLocalDirMaxPartSize);
  Bytes big(std::vector<uint8_t>(5 * MiB));
  std::optional<Bytes> part = up.update_buffer_and_get_next(big);
  ASSERT_TRUE(part.has_value());
  EXPECT_TRUE(part->shares_storage_with(big));
}

TEST_F(StorageTest, ChannelWriterChunks) {
  auto body = [](bool drop_receiver) -> runtime::Future<std::vector<std::string>> {
    auto [tx, rx] = runtime::bounded_channel<Bytes>(8);
    ChannelWriter w(std::move(tx), 4);
    std::vector<std::string> out;
    const std::string data = "abcdef";
    size_t first = co_await w.write(std::span(reinterpret_cast<const uint8_t*>(data.data()), 3));
    size_t second =
        co_await w.write(std::span(reinterpret_cast<const uint8_t*>(data.data()) + 3, 3));
    out.push_back(std::to_string(first) + "," + std::to_string(second));
    if (drop_receiver) {
      { auto gone = std::move(rx); }
      try {
        co_await w.write_all(std::span(reinterpret_cast<const uint8_t*>(data.data()), 6));
      } catch (const errors::Error& e) {
        out.push_back(e.display());
      }
      co_return out;
    }
    co_await w.write_all(std::span(reinterpret_cast<const uint8_t*>(data.data()) + 4, 2));
    co_await w.shutdown();
    { ChannelWriter closed = std::move(w); }
    while (auto chunk = co_await rx.recv()) {
      out.emplace_back(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    co_return out;
  };
  EXPECT_EQ(run(body(false)), (std::vector<std::string>{"3,1", "abcd", "ef"}));
  EXPECT_EQ(run(body(true)), (std::vector<std::string>{"3,1", "Channel closed"}));
}

TEST_F(StorageTest, ReadsThroughStorageExt) {
  StoragePtr store = store_;
  const std::string hundred = pattern(100);
  run(store->put_object(ObjectKey::try_from("h"), bytes_of(hundred)));
  EXPECT_FALSE(run(get(store, ObjectKey::try_from("none"))).has_value());
  auto range = [&](RangeBound a, RangeBound b) {
    std::optional<StorageGetStream> s = run(get_range(store, ObjectKey::try_from("h"), a, b));
    EXPECT_TRUE(s.has_value());
    int64_t length = s->content_length;
    std::string text = run(std::move(*s).collect());
    EXPECT_EQ(static_cast<int64_t>(text.size()), length);
    return text;
  };
  EXPECT_EQ(range(RangeBound::included(0), RangeBound::included(9)), hundred.substr(0, 10));
  EXPECT_EQ(range(RangeBound::included(0), RangeBound::excluded(9)), hundred.substr(0, 9));
  EXPECT_EQ(range(RangeBound::excluded(9), RangeBound::unbounded()), hundred.substr(10));
  EXPECT_EQ(range(RangeBound::unbounded(), RangeBound::unbounded()), hundred);
  EXPECT_EQ(range(RangeBound::included(200), RangeBound::unbounded()), "");

  const std::string big = pattern(20 * MiB + 3);
  run(store->put_object(ObjectKey::try_from("big"), bytes_of(big)));
  FullyQualifiedObjectKey fq = store->fully_qualified_key(ObjectKey::try_from("big"));
  for (uint64_t end : {uint64_t{20 * MiB + 3}, uint64_t{16 * MiB}, uint64_t{1}}) {
    StorageGetStream s = get_fq_object_exact_range(store, fq, 0, end);
    EXPECT_EQ(s.content_length, static_cast<int64_t>(end));
    EXPECT_EQ(run(std::move(s).collect()), big.substr(0, end));
  }
  EXPECT_EQ(get_fq_object_exact_range(store, fq, 5, 5).content_length, 0);
  // No lookup is made: a missing object shows when the stream is read.
  StorageGetStream missing = get_fq_object_exact_range(
      store, store->fully_qualified_key(ObjectKey::try_from("gone")), 0, 10);
  EXPECT_FALSE(run_error(std::move(missing).collect()).empty());
}

TEST_F(StorageTest, BrokenReadsResumeWhereTheyBroke) {
  const std::string five = pattern(5 * MiB);
  run(store_->put_object(ObjectKey::try_from("five"), bytes_of(five)));
  FullyQualifiedObjectKey fq = store_->fully_qualified_key(ObjectKey::try_from("five"));

  auto once = std::make_shared<BreakingStore>(store_, 3 * MiB, 1);
  StorageGetStream s = run(get_small_range_with_retries(once, fq, 0, 5 * MiB));
  EXPECT_EQ(run(std::move(s).collect()), five);
  EXPECT_EQ(once->calls, 2);

  // Six breaks in a row: five retries, then the sixth error ends the stream.
  auto always = std::make_shared<BreakingStore>(store_, 1, 6);
  StorageGetStream broken = run(get_small_range_with_retries(always, fq, 0, 5 * MiB));
  EXPECT_EQ(run_error(std::move(broken).collect()), "connection reset");
  EXPECT_EQ(always->calls, 6);
}

struct SpanRecorder final : common::tracing::SpanReporter {
  void report(std::vector<common::tracing::SpanRecord> spans) override {
    std::lock_guard lock(mu);
    for (auto& s : spans) records.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<common::tracing::SpanRecord> records;
};

// The pieces of an exact range are read on other tasks; their spans, and the span of a read
// resumed after a break, still sit beneath the range's span in the caller's trace.
TEST_F(StorageTest, ReadSpansNestBeneathTheRange) {
  const std::string object = pattern(20 * MiB);
  run(store_->put_object(ObjectKey::try_from("twenty"), bytes_of(object)));
  auto breaking = std::make_shared<BreakingStore>(store_, 3 * MiB, 1);
  const FullyQualifiedObjectKey fq = store_->fully_qualified_key(ObjectKey::try_from("twenty"));

  auto recorder = std::make_shared<SpanRecorder>();
  common::tracing::set_span_reporter(recorder);
  {
    common::tracing::Span root = common::tracing::Span::new_root("request");
    std::optional<StorageGetStream> s;
    {
      common::tracing::LocalParentGuard guard(root);
      s = get_fq_object_exact_range(breaking, fq, 0, 20 * MiB);
    }
    EXPECT_EQ(run(std::move(*s).collect()), object);
  }
  common::tracing::set_span_reporter(nullptr);

  std::map<std::string, std::vector<const common::tracing::SpanRecord*>> by_name;
  std::map<uint64_t, std::string> names;
  for (const auto& r : recorder->records) {
    by_name[r.name].push_back(&r);
    names[r.span_id] = r.name;
  }
  auto parents = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto* r : by_name[name]) out.push_back(names[r->parent_span_id]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(parents("storage::get_fq_object_exact_range"), V{"request"});
  EXPECT_EQ(parents("storage::read_piece"), V(3, "storage::get_fq_object_exact_range"));
  EXPECT_EQ(parents("storage::stream_object_with_retries"), V(3, "storage::read_piece"));
  EXPECT_EQ(parents("storage::resume_read"), V{"storage::stream_object_with_retries"});
  ASSERT_EQ(by_name["storage::resume_read"].size(), 1u);
  EXPECT_EQ(by_name["storage::resume_read"][0]->properties,
            (std::vector<std::pair<std::string, std::string>>{{"attempts_remaining", "5"}}));
}

// The shared case table on the local directory store: each test in a temporary directory of its
// own; signed URLs are file URLs, read from the disk.
testing::StoreUnderTest local_store() {
  testing::StoreUnderTest t;
  t.name = "LocalDir";
  t.open = [](runtime::RuntimePtr rt) {
    auto dir = std::make_shared<testing::TempDir>();
    testing::OpenedStore opened;
    opened.store = LocalDirStorage::for_use_case(std::move(rt), dir->path(), StorageUseCase::Files);
    opened.close = [dir]() mutable { dir.reset(); };
    return opened;
  };
  t.fetch = [](const std::string& url) -> std::optional<std::string> {
    if (!url.starts_with("file://")) return std::nullopt;
    std::string path;
    for (size_t i = 7; i < url.size(); ++i) {
      if (url[i] == '%' && i + 2 < url.size()) {
        path.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        path.push_back(url[i]);
      }
    }
    if (!fs::exists(path)) return std::nullopt;
    return file_text(path);
  };
  return t;
}

INSTANTIATE_TEST_SUITE_P(Local, StorageCaseTable, ::testing::Values(local_store()),
                         testing::store_name);

}  // namespace storage_test
}  // namespace
}  // namespace quorva::storage
