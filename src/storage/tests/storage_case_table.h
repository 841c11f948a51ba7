#pragma once
// One table of storage cases that every backend runs. A backend's test file includes this header
// (in one translation unit of its test executable), describes how to open a fresh, empty store
// and fetch a signed URL, and instantiates the suite:
//
//   INSTANTIATE_TEST_SUITE_P(Local, StorageCaseTable, ::testing::Values(local_store()),
//                            quorva::storage::testing::store_name);
//
// The cases: uploads of 0 B, 3, 5 and 30 MiB in odd chunks with the parts they are cut into;
// range bounds; a 20 MiB exact range delivered in order while its later pieces finish first;
// listing and deletion; signed URLs (an expired one refused where the backend signs with a
// lifetime); client-driven uploads (part numbers 9,999, 10,000 and 0, finishing with no parts);
// a read resumed after its stream broke at 3 of 5 MiB; an abandoned upload cleaned up once.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/buffered_upload.h"
#include "storage/storage.h"
#include "storage/storage_ext.h"
#include "storage/tests/forwarding_store.h"
#include "storage/tests/storage_test_util.h"
#include "value/sha256.h"

namespace quorva::storage::testing {

// A store opened for one test, and what closes it (removes its directory, empties its bucket).
struct OpenedStore {
  StoragePtr store;
  std::function<void()> close;
};

// How the table reaches one backend.
struct StoreUnderTest {
  std::string name;
  // A fresh, empty store on `runtime`.
  std::function<OpenedStore(runtime::RuntimePtr runtime)> open;
  // The bytes behind a signed URL, or none when the backend refuses it (expired, bad signature).
  std::function<std::optional<std::string>(const std::string& url)> fetch;
  // Whether a signed URL stops working after its lifetime (the local store's file URLs do not).
  bool signed_urls_expire = false;
  // Whether client-driven uploads refuse part numbers outside 1..9,999 (the local store appends
  // parts in arrival order and ignores their numbers).
  bool checks_part_numbers = false;
  // Called after an upload with a part written was dropped without completing: the backend's own
  // evidence that it cleaned up exactly once (S3: one abort request). May be empty.
  std::function<void(const StoragePtr& store)> after_abandon;
};

inline std::string store_name(const ::testing::TestParamInfo<StoreUnderTest>& info) {
  return info.param.name;
}

// The streams of `get_small_range` broken after `cut` bytes for the first `breaks` reads.
class BreakingStore final : public ForwardingStore {
 public:
  BreakingStore(StoragePtr inner, uint64_t cut, int breaks)
      : ForwardingStore(std::move(inner)), cut_(cut), breaks_(breaks) {}
  int calls = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;

  runtime::Future<StorageGetStream> get_small_range(const FullyQualifiedObjectKey& key,
                                                    uint64_t start, uint64_t end) override {
    ++calls;
    ranges.emplace_back(start, end);
    StorageGetStream s = co_await inner_->get_small_range(key, start, end);
    if (breaks_ <= 0) co_return s;
    --breaks_;
    std::string text = co_await std::move(s).collect();
    std::vector<StreamItem> items;
    items.emplace_back(Bytes(text.substr(0, std::min<uint64_t>(cut_, text.size()))));
    items.emplace_back(errors::Error("connection reset"));
    co_return StorageGetStream{static_cast<int64_t>(end - start), stream_of(std::move(items))};
  }

 private:
  uint64_t cut_;
  int breaks_;
};

// Reads that start earlier take longer: the last piece of a range finishes first.
class DelayingStore final : public ForwardingStore {
 public:
  DelayingStore(StoragePtr inner, runtime::RuntimePtr rt, uint64_t range_end)
      : ForwardingStore(std::move(inner)), rt_(std::move(rt)), range_end_(range_end) {}
  std::vector<uint64_t> finished;  // the start of each read, in the order the reads finished

  runtime::Future<StorageGetStream> get_small_range(const FullyQualifiedObjectKey& key,
                                                    uint64_t start, uint64_t end) override {
    const auto delay = std::chrono::milliseconds(40 * ((range_end_ - start) / kReadPieceSize));
    co_await rt_->wait(delay);
    StorageGetStream s = co_await inner_->get_small_range(key, start, end);
    finished.push_back(start);
    co_return s;
  }

 private:
  runtime::RuntimePtr rt_;
  uint64_t range_end_;
};

class StorageCaseTable : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  StorageCaseTable() : rt_(runtime::ProdRuntime::make(shared_executor())) {
    opened_ = GetParam().open(rt_);
    store_ = opened_.store;
  }
  ~StorageCaseTable() override {
    if (opened_.close) opened_.close();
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
    return "<no error>";
  }

  std::string read_all(const ObjectKey& key) {
    std::optional<StorageGetStream> s = run(get(store_, key));
    if (!s.has_value()) return "<missing>";
    const int64_t length = s->content_length;
    std::string text = run(std::move(*s).collect());
    EXPECT_EQ(static_cast<int64_t>(text.size()), length);
    return text;
  }

  std::shared_ptr<runtime::ProdRuntime> rt_;
  OpenedStore opened_;
  StoragePtr store_;
};

namespace case_table_detail {

struct UploadResult {
  ObjectKey key;
  uint64_t size = 0;
  value::Sha256Digest digest;
  uint64_t part_size_after_stream = 0;
  size_t buffered_after_stream = 0;
};

inline runtime::Future<UploadResult> upload_chunks(StoragePtr store,
                                                   std::vector<std::string> chunks) {
  BufferedUpload up = co_await store->start_upload();
  std::vector<StreamItem> items;
  for (auto& c : chunks) items.emplace_back(Bytes(std::move(c)));
  ByteStreamPtr stream = stream_of(std::move(items));
  auto [size, digest] = co_await try_write_parallel_and_hash(up, *stream);
  const uint64_t part_size = up.part_size();
  const size_t buffered = up.buffered();
  ObjectKey key = co_await up.complete();
  co_return UploadResult{std::move(key), size, digest, part_size, buffered};
}

// Writes one 6 MiB part and drops the upload without completing it (or aborts it).
inline runtime::Future<void> abandon_upload(StoragePtr store, bool abort) {
  BufferedUpload up = co_await store->start_upload();
  std::vector<StreamItem> items;
  items.emplace_back(Bytes(pattern_bytes(6 * kMiB)));
  ByteStreamPtr stream = stream_of(std::move(items));
  co_await up.try_write_parallel(*stream);
  if (abort) co_await up.abort();
}

inline runtime::Future<ObjectKey> client_driven(
    StoragePtr store, std::vector<std::pair<uint16_t, std::string>> parts) {
  ClientDrivenUploadToken token = co_await store->start_client_driven_upload();
  std::vector<ClientDrivenUploadPartToken> part_tokens;
  for (auto& [number, text] : parts) {
    part_tokens.push_back(co_await store->upload_part(token, number, Bytes(std::move(text))));
  }
  co_return co_await store->finish_client_driven_upload(token, std::move(part_tokens));
}

inline runtime::Future<void> one_part(StoragePtr store, uint16_t number) {
  ClientDrivenUploadToken token = co_await store->start_client_driven_upload();
  (void)co_await store->upload_part(token, number, Bytes(std::string("x")));
}

}  // namespace case_table_detail

// The parts the buffered upload cuts from chunks of `chunk` bytes making `total` bytes, with a
// largest part above 30 MiB: the target in force after the stream and what stays buffered for
// `complete`.
inline std::pair<uint64_t, uint64_t> expected_cutting(uint64_t total, uint64_t chunk) {
  uint64_t target = kInitialPartSize;
  uint64_t buffered = 0;
  for (uint64_t sent = 0; sent < total; sent += chunk) {
    const uint64_t n = std::min(chunk, total - sent);
    if (buffered == 0 && n >= target) {
      target *= 2;
      continue;
    }
    buffered += n;
    if (buffered >= target) {
      target *= 2;
      buffered = 0;
    }
  }
  return {target, buffered};
}

TEST_P(StorageCaseTable, UploadsInOddChunks) {
  struct Case {
    uint64_t total;
    uint64_t chunk;
    uint64_t target_after;  // part target after the stream
  };
  // 777,777-byte chunks: no size is a multiple of them, so parts end inside a chunk.
  for (const Case& c : {Case{0, 777777, 5 * kMiB}, Case{3 * kMiB, 777777, 5 * kMiB},
                        Case{5 * kMiB, 777777, 10 * kMiB}, Case{30 * kMiB, 777777, 20 * kMiB},
                        Case{30 * kMiB, 5 * kMiB, 20 * kMiB}}) {
    SCOPED_TRACE(::testing::Message() << c.total << " bytes in chunks of " << c.chunk);
    std::vector<std::string> chunks;
    std::string all = pattern_bytes(c.total, static_cast<uint32_t>(c.total + 1));
    for (uint64_t at = 0; at < c.total; at += c.chunk) chunks.push_back(all.substr(at, c.chunk));
    case_table_detail::UploadResult r = run(case_table_detail::upload_chunks(store_, chunks));
    const auto [target, buffered] = expected_cutting(c.total, c.chunk);
    EXPECT_EQ(target, c.target_after);
    EXPECT_EQ(r.part_size_after_stream, target);
    EXPECT_EQ(r.buffered_after_stream, buffered);
    EXPECT_EQ(r.size, c.total);
    EXPECT_EQ(r.digest, value::Sha256::hash(std::string_view(all)));
    std::optional<ObjectAttributes> attrs = run(store_->get_object_attributes(r.key));
    ASSERT_TRUE(attrs.has_value());
    EXPECT_EQ(attrs->size, c.total);
    EXPECT_TRUE(read_all(r.key) == all) << "object bytes differ";
  }
}

TEST_P(StorageCaseTable, RangeBounds) {
  const std::string hundred = pattern_bytes(100);
  const ObjectKey key = ObjectKey::try_from("ranges/hundred");
  run(store_->put_object(key, Bytes(hundred)));
  using B = RangeBound;
  struct Case {
    B start, end;
    std::string expected;
  };
  for (const Case& c : {
           Case{B::included(0), B::included(9), hundred.substr(0, 10)},
           Case{B::included(0), B::excluded(9), hundred.substr(0, 9)},
           Case{B::excluded(9), B::unbounded(), hundred.substr(10)},
           Case{B::unbounded(), B::unbounded(), hundred},
           Case{B::included(99), B::included(1000), hundred.substr(99)},
           Case{B::included(100), B::unbounded(), ""},
           Case{B::included(5000), B::included(6000), ""},
           Case{B::included(7), B::excluded(7), ""},
       }) {
    std::optional<StorageGetStream> s = run(get_range(store_, key, c.start, c.end));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->content_length, static_cast<int64_t>(c.expected.size()));
    EXPECT_TRUE(run(std::move(*s).collect()) == c.expected)
        << "start " << c.start.offset << " end " << c.end.offset;
  }
  EXPECT_FALSE(
      run(get_range(store_, ObjectKey::try_from("ranges/none"), B::included(0), B::included(9)))
          .has_value());
  EXPECT_FALSE(run(store_->get_object_attributes(ObjectKey::try_from("ranges/none"))).has_value());
}

TEST_P(StorageCaseTable, ExactRangeInOrderWhileLaterPiecesFinishFirst) {
  const std::string data = pattern_bytes(20 * kMiB + 11);
  const ObjectKey key = ObjectKey::try_from("exact");
  run(store_->put_object(key, Bytes(data)));
  auto delaying = std::make_shared<DelayingStore>(store_, rt_, 20 * kMiB);
  StoragePtr s = delaying;
  StorageGetStream stream =
      get_fq_object_exact_range(s, store_->fully_qualified_key(key), 0, 20 * kMiB);
  EXPECT_EQ(stream.content_length, static_cast<int64_t>(20 * kMiB));
  EXPECT_TRUE(run(std::move(stream).collect()) == data.substr(0, 20 * kMiB));
  // Three pieces of 8, 8 and 4 MiB, the last one back first.
  EXPECT_EQ(delaying->finished, (std::vector<uint64_t>{16 * kMiB, 8 * kMiB, 0}));
}

TEST_P(StorageCaseTable, ListAndDelete) {
  for (const char* k : {"list/a/1", "list/a/2", "list/b/1", "other"}) {
    run(store_->put_object(ObjectKey::try_from(k), Bytes(std::string(k))));
  }
  auto keys = [&](std::string prefix) {
    std::vector<std::string> out;
    for (const ObjectListing& l : run(store_->list_objects(std::move(prefix)))) {
      out.push_back(l.key.as_str());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys(""), (std::vector<std::string>{"list/a/1", "list/a/2", "list/b/1", "other"}));
  EXPECT_EQ(keys("list/a"), (std::vector<std::string>{"list/a/1", "list/a/2"}));
  EXPECT_EQ(keys("nothing"), std::vector<std::string>{});
  run(store_->delete_object(ObjectKey::try_from("list/a/1")));
  EXPECT_EQ(keys("list/"), (std::vector<std::string>{"list/a/2", "list/b/1"}));
  EXPECT_EQ(read_all(ObjectKey::try_from("list/a/1")), "<missing>");
  // put_object replaces.
  run(store_->put_object(ObjectKey::try_from("other"), Bytes(std::string("new"))));
  EXPECT_EQ(read_all(ObjectKey::try_from("other")), "new");
}

TEST_P(StorageCaseTable, SignedUrls) {
  const ObjectKey key = ObjectKey::try_from("signed");
  run(store_->put_object(key, Bytes(std::string("signed bytes"))));
  const std::string url = run(store_->signed_url(key, std::chrono::hours(1)));
  EXPECT_EQ(GetParam().fetch(url), std::optional<std::string>("signed bytes"));
  if (GetParam().signed_urls_expire) {
    const std::string short_lived = run(store_->signed_url(key, std::chrono::seconds(1)));
    run(rt_->wait(std::chrono::milliseconds(2200)));
    EXPECT_EQ(GetParam().fetch(short_lived), std::nullopt);
  }
  auto [fresh, upload_url] = run(store_->presigned_upload_url(std::chrono::hours(1)));
  EXPECT_FALSE(upload_url.empty());
  EXPECT_EQ(read_all(fresh), "<missing>");
}

TEST_P(StorageCaseTable, ClientDrivenUploads) {
  using case_table_detail::client_driven;
  // S3 takes no part under 5 MiB but the last.
  const std::string first = pattern_bytes(5 * kMiB, 9);
  const ObjectKey two = run(client_driven(store_, {{1, first}, {2, "second"}}));
  EXPECT_TRUE(read_all(two) == first + "second");
  const ObjectKey last = run(client_driven(store_, {{9999, "the last part"}}));
  EXPECT_EQ(read_all(last), "the last part");
  // No parts: an empty object.
  const ObjectKey empty = run(client_driven(store_, {}));
  EXPECT_EQ(read_all(empty), "");
  for (uint16_t refused : {uint16_t{10000}, uint16_t{0}}) {
    SCOPED_TRACE(refused);
    const std::string error = run_error(case_table_detail::one_part(store_, refused));
    if (GetParam().checks_part_numbers) {
      EXPECT_EQ(error, "Object part number cannot exceed 10,000 or be 0.");
    } else {
      EXPECT_EQ(error, "<no error>");
    }
  }
}

TEST_P(StorageCaseTable, ReadResumesAfterCutAtThreeOfFiveMiB) {
  const std::string five = pattern_bytes(5 * kMiB, 5);
  const ObjectKey key = ObjectKey::try_from("resume");
  run(store_->put_object(key, Bytes(five)));
  auto breaking = std::make_shared<BreakingStore>(store_, 3 * kMiB, 1);
  StoragePtr s = breaking;
  std::optional<StorageGetStream> stream = run(get(s, key));
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(run(std::move(*stream).collect()) == five);
  // The retry asks for exactly the 2 MiB not yet delivered.
  EXPECT_EQ(breaking->ranges,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5 * kMiB}, {3 * kMiB, 5 * kMiB}}));
}

TEST_P(StorageCaseTable, AbandonedUploadsLeaveNothing) {
  run(case_table_detail::abandon_upload(store_, /*abort=*/false));
  if (GetParam().after_abandon) GetParam().after_abandon(store_);
  run(case_table_detail::abandon_upload(store_, /*abort=*/true));
  run(rt_->wait(std::chrono::milliseconds(200)));  // a backend may clean up in the background
  EXPECT_TRUE(run(store_->list_objects("")).empty());
}

}  // namespace quorva::storage::testing
