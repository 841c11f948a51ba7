// The S3 store against a real S3-compatible store on loopback (our test store, or an interop peer
// named by QUORVA_S3_PEER): the storage case table every backend runs, then what only S3 does:
// one AbortMultipartUpload for an abandoned upload, a GET cut short and resumed, 5xx answers
// retried, CRC32 checks, the part-number limit, parallel parts that fail, the completion order,
// paginated listings, presigned uploads, the range prefetch's Content-Range and the application's
// S3 storage factory. Run once per setting of the S3 switches (see CMakeLists.txt).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <string>
#include <vector>

#include "application/application.h"
#include "aws_s3/storage.h"
#include "aws_s3/tests/s3_test_util.h"
#include "aws_utils/config.h"
#include "errors/testing.h"
#include "metrics/reporting.h"
#include "storage/storage_ext.h"
#include "storage/tests/storage_case_table.h"

namespace quorva::aws_s3 {
namespace {

using storage::StorageGetStream;
using storage::StreamItem;
using storage::testing::kMiB;
using storage::testing::OpenedStore;
using storage::testing::pattern_bytes;
using storage::testing::StorageCaseTable;
using storage::testing::StoreUnderTest;
namespace t = testing;

const auto* const kS3Environment = ::testing::AddGlobalTestEnvironment(new t::S3StoreEnvironment);

// The prefix of an S3 store's keys, for the request log.
std::string prefix_of(const storage::StoragePtr& store) {
  return std::get<storage::StorageTypeProto::S3>(store->storage_type_proto().v).prefix;
}

// A sample count of the process registry ("name_count{labels} n"), 0 when not there yet.
double metric_count(const std::string& series) {
  const std::string text = metrics::QUORVA_METRICS_REGISTRY->gather_text();
  const std::string needle = series + " ";
  const size_t at = text.find(needle);
  return at == std::string::npos ? 0.0 : std::stod(text.substr(at + needle.size()));
}

StoreUnderTest s3_store() {
  StoreUnderTest s;
  s.name = "S3";
  s.open = [](runtime::RuntimePtr rt) {
    auto prod = std::dynamic_pointer_cast<runtime::ProdRuntime>(rt);
    std::shared_ptr<S3Storage> store = t::open_store(prod);
    return OpenedStore{store, [prod, store] {
                         try {
                           prod->block_on("test", t::empty_store(store));
                         } catch (const std::exception& e) {
                           ADD_FAILURE() << "emptying the store: " << e.what();
                         }
                       }};
  };
  s.fetch = [](const std::string& url) -> std::optional<std::string> {
    static auto rt = runtime::ProdRuntime::make(storage::testing::shared_executor());
    t::HttpResult r = rt->block_on("test", t::http_call("GET", url, std::nullopt));
    if (r.status != 200) return std::nullopt;
    return r.body;
  };
  // s3rver takes any signature, expired or not.
  s.signed_urls_expire = t::has_admin();
  s.checks_part_numbers = true;
  if (t::has_admin()) {
    s.after_abandon = [](const storage::StoragePtr& store) {
      static auto rt = runtime::ProdRuntime::make(storage::testing::shared_executor());
      const std::string prefix = prefix_of(store);
      EXPECT_TRUE(t::eventually(
          *rt, [&] { return !t::requests(*rt, "AbortMultipartUpload", prefix).empty(); }));
      rt->block_on("test", rt->wait(std::chrono::milliseconds(300)));
      EXPECT_EQ(t::requests(*rt, "AbortMultipartUpload", prefix).size(), 1u);
      EXPECT_EQ(t::open_uploads(*rt, prefix), 0u);
    };
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(S3, StorageCaseTable, ::testing::Values(s3_store()),
                         storage::testing::store_name);

class S3Test : public ::testing::Test {
 protected:
  S3Test() : rt_(runtime::ProdRuntime::make(storage::testing::shared_executor())) {
    store_ = t::open_store(rt_);
    prefix_ = store_->key_prefix();
  }
  ~S3Test() override {
    try {
      run(t::empty_store(store_));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "emptying the store: " << e.what();
    }
  }
  void SetUp() override {
    if (!t::has_admin()) GTEST_SKIP() << "needs the admin calls of our test store";
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  template <typename T>
  errors::testing::Caught caught(runtime::Future<T> f) {
    return errors::testing::catch_error([&] { (void)run(std::move(f)); });
  }
  std::vector<t::LoggedRequest> logged(std::string_view op, std::string_view part = "") {
    return t::requests(*rt_, op, prefix_ + std::string(part));
  }
  // The key given, with a fault rule limited to it.
  void fault(const std::string& rule) { t::add_fault(*rt_, rule); }

  std::string read(const ObjectKey& key) {
    std::optional<StorageGetStream> s = run(storage::get(store_, key));
    if (!s.has_value()) return "<missing>";
    return run(std::move(*s).collect());
  }

  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<S3Storage> store_;
  std::string prefix_;
};

// Opens an upload of `store`, writes `chunks` as parts and leaves it to its caller.
runtime::Future<std::unique_ptr<S3Upload>> open_with_parts(std::shared_ptr<S3Storage> store,
                                                           std::string key,
                                                           std::vector<std::string> chunks) {
  ObjectKey k = ObjectKey::try_from(key);
  std::unique_ptr<S3Upload> up = co_await store->start_upload_with_key(std::move(k));
  for (std::string& c : chunks) {
    Bytes b(std::move(c));
    co_await up->write(std::move(b));
  }
  co_return up;
}

runtime::Future<void> drop_after(runtime::Future<std::unique_ptr<S3Upload>> opening, bool complete,
                                 bool abort) {
  std::unique_ptr<S3Upload> up = co_await std::move(opening);
  if (complete) (void)co_await up->complete();
  if (abort) co_await up->abort();
}

TEST_F(S3Test, AbortsOnDropExactlyOnce) {
  struct Case {
    const char* name;
    bool complete;
    bool abort;
    const char* fault;  // a rule for this key, or none
    size_t aborts;      // AbortMultipartUpload requests in the end
    bool open_after;    // the multipart upload is still open on S3
  };
  const std::vector<Case> cases = {
      {"completed", true, false, nullptr, 0, false},
      {"aborted", false, true, nullptr, 1, false},
      {"dropped", false, false, nullptr, 1, false},
      // A failed completion leaves the drop's background abort.
      {"failed-complete", true, false,
       R"({"op":"CompleteMultipartUpload","kind":"status","status":400,"code":"InvalidPart"})", 1,
       false},
      // A failed abort is followed by one more from the background.
      {"failed-abort", false, true,
       R"({"op":"AbortMultipartUpload","kind":"status","status":403,"code":"AccessDenied"})", 2,
       false},
      // When that one fails too, nothing is tried again.
      {"failed-twice", false, true,
       R"({"op":"AbortMultipartUpload","kind":"status","status":403,"code":"AccessDenied","times":2})",
       2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("abort/") + c.name;
    if (c.fault != nullptr) {
      std::string rule = c.fault;
      rule.insert(1, "\"key\":\"" + prefix_ + key + "\",");
      fault(rule);
    }
    std::vector<std::string> parts{pattern_bytes(5 * kMiB)};
    auto opening = open_with_parts(store_, key, std::move(parts));
    errors::testing::Caught failure = caught(drop_after(std::move(opening), c.complete, c.abort));
    EXPECT_EQ(failure.thrown, c.fault != nullptr) << failure.message;
    if (c.aborts > 0) {
      EXPECT_TRUE(t::eventually(
          *rt_, [&] { return logged("AbortMultipartUpload", key).size() >= c.aborts; }));
    }
    run(rt_->wait(std::chrono::milliseconds(300)));
    EXPECT_EQ(logged("AbortMultipartUpload", key).size(), c.aborts);
    EXPECT_EQ(t::open_uploads(*rt_, prefix_ + key), c.open_after ? 1u : 0u);
    EXPECT_EQ(read(ObjectKey::try_from(key)) != "<missing>", c.complete && c.fault == nullptr);
  }
  // Leave nothing open for the next tests.
  const json::Value uploads = t::admin(*rt_, "GET", "uploads");
  for (const json::Value& u : uploads.as_array()) {
    const std::string k = u.find("key")->as_string();
    if (k.starts_with(prefix_)) {
      run(S3Upload::abort_request(store_->client(), store_->bucket(), k,
                                  u.find("uploadId")->as_string()));
    }
  }
}

TEST_F(S3Test, CutGetResumesAtTheFirstMissingByte) {
  const std::string five = pattern_bytes(5 * kMiB, 9);
  const ObjectKey key = ObjectKey::try_from("cut/five");
  run(store_->put_object(key, Bytes(five)));
  fault(R"({"op":"GetObject","key":")" + prefix_ + R"(cut/five","kind":"cut","bytes":3145728})");
  EXPECT_TRUE(read(key) == five) << "bytes differ";
  std::vector<std::string> ranges;
  for (const t::LoggedRequest& r : logged("GetObject", "cut/five")) {
    ranges.push_back(r.header("range").value_or("<none>"));
  }
  const std::string first = store_->offers_small_range_and_total_size()
                                ? "bytes=0-8388607"  // the prefetch asks for a whole first piece
                                : "bytes=0-5242879";
  EXPECT_EQ(ranges, (std::vector<std::string>{first, "bytes=3145728-5242879"}));
}

TEST_F(S3Test, ServerErrorsAreRetriedThreeTimesAtMost) {
  const std::string rule = R"({"op":"UploadPart","key":")" + prefix_ +
                           R"(retry/","kind":"status","status":503,"code":"SlowDown","times":)";
  fault(rule + "2}");
  run(store_->put_object(ObjectKey::try_from("retry/two"), Bytes(std::string("after two"))));
  EXPECT_EQ(read(ObjectKey::try_from("retry/two")), "after two");
  EXPECT_EQ(logged("UploadPart", "retry/two").size(), 3u);

  fault(rule + "3}");
  errors::testing::Caught c =
      caught(store_->put_object(ObjectKey::try_from("retry/three"), Bytes(std::string("never"))));
  EXPECT_TRUE(c.thrown);
  EXPECT_NE(c.chain.find("SlowDown"), std::string::npos) << c.chain;
  EXPECT_EQ(logged("UploadPart", "retry/three").size(), 3u);
  EXPECT_EQ(read(ObjectKey::try_from("retry/three")), "<missing>");
  // The failed write's upload aborts itself.
  EXPECT_TRUE(t::eventually(
      *rt_, [&] { return logged("AbortMultipartUpload", "retry/three").size() == 1; }));
}

TEST_F(S3Test, Crc32OfEveryPartIsSentAndChecked) {
  if (aws_utils::are_checksums_disabled()) GTEST_SKIP() << "checksums are off";
  const std::string data = "checked bytes";
  const storage::ClientDrivenUploadToken token = run(store_->start_client_driven_upload());
  const ObjectPart part =
      ObjectPart::from_token(run(store_->upload_part(token, 1, Bytes(std::string(data)))));
  const auto span = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(part.checksum, aws_utils::crc32_base64(span));
  const std::vector<t::LoggedRequest> parts = logged("UploadPart");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].header("x-amz-checksum-crc32"), part.checksum);

  // A part whose bytes do not match the CRC32 sent with them is refused by S3.
  const ClientDrivenUpload upload = ClientDrivenUpload::from_token(token);
  aws_utils::S3Request bad;
  bad.method = "PUT";
  bad.bucket = store_->bucket();
  bad.key = prefix_ + upload.object_key.as_str();
  bad.query = {{"partNumber", "2"}, {"uploadId", upload.upload_id.text}};
  bad.headers = {{"x-amz-checksum-crc32", aws_utils::crc32_base64(span)}};
  bad.body = Bytes(std::string("other bytes"));
  errors::testing::Caught refused = caught(store_->client()->send(std::move(bad)));
  EXPECT_TRUE(refused.thrown);
  EXPECT_NE(refused.chain.find("BadDigest"), std::string::npos) << refused.chain;
  const ObjectKey key = run(store_->finish_client_driven_upload(token, {part.to_token()}));
  EXPECT_EQ(read(key), data);
}

TEST_F(S3Test, SwitchesShapeTheRequests) {
  const storage::ClientDrivenUploadToken token = run(store_->start_client_driven_upload());
  const ObjectKey key = run(store_->finish_client_driven_upload(token, {}));
  EXPECT_EQ(read(key), "");
  // With checksums off a part's checksum reads "disabled".
  const storage::ClientDrivenUploadToken other = run(store_->start_client_driven_upload());
  const ObjectPart part =
      ObjectPart::from_token(run(store_->upload_part(other, 1, Bytes(std::string("x")))));
  EXPECT_EQ(part.checksum == "disabled", aws_utils::are_checksums_disabled()) << part.checksum;
  (void)run(store_->finish_client_driven_upload(other, {part.to_token()}));
  const std::vector<t::LoggedRequest> created = logged("CreateMultipartUpload");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].header("x-amz-checksum-algorithm").has_value(),
            !aws_utils::are_checksums_disabled());
  EXPECT_EQ(created[0].header("x-amz-server-side-encryption").has_value(),
            !aws_utils::is_sse_disabled());
  // The empty finish uploaded one empty part 1.
  const std::vector<t::LoggedRequest> parts =
      logged("UploadPart", ClientDrivenUpload::from_token(token).object_key.as_str());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_NE(parts[0].query.find("partNumber=1"), std::string::npos) << parts[0].query;
  EXPECT_EQ(parts[0].header("x-amz-checksum-crc32").has_value(),
            !aws_utils::are_checksums_disabled());
}

TEST_F(S3Test, PartNumberLimit) {
  // Part 9,999 is the last an upload takes; the next write fails without a request.
  const ClientDrivenUpload opened =
      ClientDrivenUpload::from_token(run(store_->start_client_driven_upload()));
  const ObjectKey key = opened.object_key;
  std::unique_ptr<S3Upload> up =
      S3Upload::resume(store_->client(), store_->bucket(), opened.upload_id, key,
                       prefix_ + key.as_str(), {}, PartNumber::try_from(9999), rt_);
  const double sizes_before = metric_count("aws_s3_part_upload_size_bytes_count");
  run(up->write(Bytes(std::string("last"))));
  EXPECT_EQ(up->parts().back().part_number.value(), 9999);
  errors::testing::Caught c = caught(up->write(Bytes(std::string("one too many"))));
  EXPECT_EQ(c.message, "Object part number cannot exceed 10,000 or be 0.");
  // Neither sent nor counted.
  EXPECT_EQ(logged("UploadPart").size(), 1u);
  EXPECT_EQ(metric_count("aws_s3_part_upload_size_bytes_count"), sizes_before + 1);
  EXPECT_EQ(run(up->complete()), key);
  EXPECT_EQ(read(key), "last");
}

// A stream of chunks, with an error item after `error_after` chunks (none when negative).
storage::ByteStreamPtr chunks(size_t n, size_t size, int error_after = -1) {
  std::vector<StreamItem> items;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<int>(i) == error_after) items.emplace_back(errors::Error("producer failed"));
    items.emplace_back(Bytes(pattern_bytes(size, static_cast<uint32_t>(i + 1))));
  }
  return storage::stream_of(std::move(items));
}

TEST_F(S3Test, ParallelWritesThatFailKeepNoneOfTheirParts) {
  const ObjectKey key = ObjectKey::try_from("parallel/object");
  std::unique_ptr<S3Upload> up = run(store_->start_upload_with_key(key));
  // An error item after two chunks: the call fails, the numbers it handed out stay used.
  storage::ByteStreamPtr first = chunks(4, 5 * kMiB, 2);
  EXPECT_EQ(caught(up->try_write_parallel(*first)).message, "producer failed");
  EXPECT_TRUE(up->parts().empty());
  // A part that S3 refuses fails the call the same way.
  fault(R"({"op":"UploadPart","key":")" + prefix_ +
        R"(parallel/","kind":"status","status":400,"code":"InvalidArgument"})");
  storage::ByteStreamPtr second = chunks(5, 5 * kMiB);
  EXPECT_TRUE(caught(up->try_write_parallel(*second)).thrown);
  EXPECT_TRUE(up->parts().empty());
  // The next parts are numbered after all of those, and 12 parts finish in any order but are
  // completed in ascending order.
  storage::ByteStreamPtr third = chunks(12, 5 * kMiB + 1);
  run(up->try_write_parallel(*third));
  std::vector<uint16_t> numbers;
  for (const ObjectPart& p : up->parts()) numbers.push_back(p.part_number.value());
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), 12u);
  EXPECT_EQ(numbers.front(), 8);  // 2 + 5 numbers used before
  EXPECT_EQ(numbers.back(), 19);
  EXPECT_EQ(run(up->complete()), key);
  std::string expected;
  for (size_t i = 0; i < 12; ++i)
    expected += pattern_bytes(5 * kMiB + 1, static_cast<uint32_t>(i + 1));
  EXPECT_TRUE(read(key) == expected) << "object bytes differ";
}

TEST_F(S3Test, ClientDrivenPartsInAnyOrder) {
  const storage::ClientDrivenUploadToken token = run(store_->start_client_driven_upload());
  const ClientDrivenUpload upload = ClientDrivenUpload::from_token(token);
  EXPECT_EQ(upload.object_key.as_str().size(), 36u);
  EXPECT_TRUE(token.text.starts_with(R"({"objectKey":")")) << token.text;
  const std::string one = pattern_bytes(5 * kMiB, 1);
  // Parts 2 and 1 uploaded at once, their tokens handed back in the other order.
  auto both = [&]() -> runtime::Future<std::vector<storage::ClientDrivenUploadPartToken>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, e2, t2, e1, t1] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, store_->upload_part(token, 2, Bytes(std::string("two"))),
                                  boost::asio::deferred),
            boost::asio::co_spawn(ex, store_->upload_part(token, 1, Bytes(std::string(one))),
                                  boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::deferred);
    if (e2) std::rethrow_exception(e2);
    if (e1) std::rethrow_exception(e1);
    co_return std::vector<storage::ClientDrivenUploadPartToken>{t2, t1};
  };
  std::vector<storage::ClientDrivenUploadPartToken> tokens = run(both());
  const ObjectKey key = run(store_->finish_client_driven_upload(token, tokens));
  EXPECT_EQ(key, upload.object_key);
  EXPECT_TRUE(read(key) == one + "two");
}

// Writes objects "page/0" ... "page/{n-1}" of one byte each, one PutObject apiece.
runtime::Future<void> put_many(std::shared_ptr<S3Storage> store, int n) {
  for (int i = 0; i < n; ++i) {
    aws_utils::PutObjectInput input;
    input.bucket = store->bucket();
    input.key = store->key_prefix() + "page/" + std::to_string(i);
    input.body = Bytes(std::string("x"));
    (void)co_await store->client()->put_object(std::move(input));
  }
}

TEST_F(S3Test, ListingFollowsEveryPageAndChecksKeys) {
  // One more than S3's page of 1,000 keys.
  const int n = 1001;
  run(put_many(store_, n));
  std::vector<storage::ObjectListing> listed = run(store_->list_objects("page/"));
  std::vector<std::string> keys;
  for (const auto& l : listed) {
    keys.push_back(l.key.as_str());
    EXPECT_LT(std::chrono::abs(l.last_modified - std::chrono::system_clock::now()),
              std::chrono::minutes(5));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> expected;
  for (int i = 0; i < n; ++i) expected.push_back("page/" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  // The listing's prefix is in the query, "/" encoded.
  const std::string id = prefix_.substr(0, prefix_.size() - 1);
  EXPECT_EQ(t::requests(*rt_, "ListObjectsV2", id).size(), 2u);

  // A key that is no object key fails the whole listing.
  aws_utils::PutObjectInput odd;
  odd.bucket = store_->bucket();
  odd.key = prefix_ + "page/with space";
  odd.body = Bytes(std::string("x"));
  (void)run(store_->client()->put_object(std::move(odd)));
  EXPECT_EQ(caught(store_->list_objects("page/")).message,
            "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`");
  run(store_->client()->delete_object({store_->bucket(), prefix_ + "page/with space"}));

  fault(R"({"op":"ListObjectsV2","bucket":")" + store_->bucket() +
        R"(","kind":"status","status":403,"code":"AccessDenied"})");
  errors::testing::Caught c = caught(store_->list_objects("page/"));
  EXPECT_EQ(c.message, R"(Failed to list objects with prefix "page/")");
  EXPECT_NE(c.chain.find("AccessDenied"), std::string::npos) << c.chain;
}

TEST_F(S3Test, PresignedUploadAndSignedUrlMetric) {
  auto [key, url] = run(store_->presigned_upload_url(std::chrono::minutes(5)));
  EXPECT_EQ(key.as_str().size(), 36u);
  EXPECT_NE(url.find(prefix_ + key.as_str()), std::string::npos) << url;
  EXPECT_EQ(url.find("x-amz-checksum"), std::string::npos) << url;
  t::HttpResult put = run(t::http_call("PUT", url, std::string("uploaded by a client")));
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(read(key), "uploaded by a client");

  // A lifetime above a week is refused and timed as an error.
  auto count = [](std::string_view status) {
    return metric_count("sign_url_seconds_count{status=\"" + std::string(status) + "\"}");
  };
  const double errors_before = count("error");
  const double success_before = count("success");
  EXPECT_TRUE(caught(store_->signed_url(key, std::chrono::hours(24 * 8))).thrown);
  (void)run(store_->signed_url(key, std::chrono::seconds(60)));
  EXPECT_EQ(count("error"), errors_before + 1);
  EXPECT_EQ(count("success"), success_before + 1);
}

TEST_F(S3Test, RangeReadsAndTheirTotalSize) {
  const std::string data = pattern_bytes(1234, 3);
  const ObjectKey key = ObjectKey::try_from("range/k");
  run(store_->put_object(key, Bytes(data)));
  const FullyQualifiedObjectKey fq = store_->fully_qualified_key(key);
  StorageGetStream partly = run(store_->get_small_range(fq, 1230, 2000));
  EXPECT_EQ(partly.content_length, 4);
  EXPECT_EQ(run(std::move(partly).collect()), data.substr(1230));
  EXPECT_EQ(logged("GetObject", "range/k").back().header("range"), "bytes=1230-1999");
  EXPECT_EQ(caught(store_->get_small_range(fq, 1234, 1300)).message,
            "Requested get range exceeds object's size");
  const FullyQualifiedObjectKey missing =
      store_->fully_qualified_key(ObjectKey::try_from("range/none"));
  EXPECT_EQ(caught(store_->get_small_range(missing, 0, 10)).message, "No such key");
  EXPECT_FALSE(run(store_->get_fq_object_attributes(missing)).has_value());
  EXPECT_EQ(run(store_->get_object_attributes(key))->size, 1234u);
  if (!store_->offers_small_range_and_total_size()) return;
  EXPECT_FALSE(run(store_->get_small_range_and_total_size(missing, 0, 10)).has_value());
  auto read = run(store_->get_small_range_and_total_size(fq, 0, 10));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->second, 1234u);
  EXPECT_EQ(run(std::move(read->first).collect()), data.substr(0, 10));
  fault(R"({"op":"GetObject","key":")" + prefix_ + R"(range/k","kind":"no-content-range"})");
  EXPECT_EQ(caught(store_->get_small_range_and_total_size(fq, 0, 10)).message,
            "invalid Content-Range header: None. If your S3-compatible storage provider doesn't "
            "return this header, set AWS_S3_DISABLE_RANGE_PREFETCH=true");
}

TEST_F(S3Test, ApplicationOpensS3Storage) {
  const migrations_model::StorageType type = migrations_model::StorageType::s3(prefix_);
  storage::StoragePtr files =
      run(application::create_storage(rt_, type, storage::StorageUseCase::Files));
  EXPECT_EQ(files->debug_string(),
            "S3Storage { bucket: \"" + t::test_bucket() + "\", key_prefix: \"" + prefix_ + "\" }");
  run(files->put_object(ObjectKey::try_from("app/file"), Bytes(std::string("through the app"))));
  EXPECT_EQ(read(ObjectKey::try_from("app/file")), "through the app");
  ::unsetenv("S3_STORAGE_MODULES_BUCKET");
  EXPECT_EQ(
      caught(application::create_storage(rt_, type, storage::StorageUseCase::Modules)).message,
      "S3_STORAGE_MODULES_BUCKET env variable is required when using S3 storage");
}

}  // namespace
}  // namespace quorva::aws_s3
