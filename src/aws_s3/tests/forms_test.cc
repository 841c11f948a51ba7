// What the S3 store decides without S3: part numbers, the part and upload tokens that clients
// carry between the calls of a client-driven upload, the total size read from Content-Range, the
// key forms of the object layout, and the refusals that come before any request.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "aws_s3/part.h"
#include "aws_s3/storage.h"
#include "aws_s3/upload.h"
#include "errors/testing.h"
#include "runtime/prod.h"

namespace quorva::aws_s3 {
namespace {
namespace forms_test {

using errors::testing::catch_error;
using storage::ClientDrivenUploadPartToken;
using storage::ClientDrivenUploadToken;

TEST(PartNumbers, OneToTenThousand) {
  for (uint16_t n : {0, 10001, 65535}) {
    EXPECT_EQ(catch_error([&] { (void)PartNumber::try_from(n); }).message,
              "Object part number cannot exceed 10,000 or be 0.")
        << n;
  }
  EXPECT_EQ(PartNumber::try_from(1).value(), 1);
  EXPECT_EQ(PartNumber::try_from(10000).value(), 10000);
}

TEST(PartTokens, TextFormAndRoundTrip) {
  ObjectPart part{PartNumber::try_from(9999), "\"etag-1\"", "disabled", 5242880};
  ClientDrivenUploadPartToken token = part.to_token();
  EXPECT_EQ(token.text,
            R"({"partNumber":9999,"etag":"\"etag-1\"","checksum":"disabled","size":5242880})");
  ObjectPart back = ObjectPart::from_token(token);
  EXPECT_EQ(back.part_number, part.part_number);
  EXPECT_EQ(back.etag, part.etag);
  EXPECT_EQ(back.checksum, part.checksum);
  EXPECT_EQ(back.size, part.size);
  // Members not listed are ignored, and the order of members does not matter when reading.
  ObjectPart other = ObjectPart::from_token(
      {R"({"size":0,"x":[1],"checksum":"AAAAAA==","etag":"e","partNumber":10000})"});
  EXPECT_EQ(other.part_number.value(), 10000);
  EXPECT_EQ(other.size, 0u);
}

TEST(PartTokens, Refusals) {
  const std::string rest = R"(,"etag":"e","checksum":"c","size":1})";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[1]", "missing partNumber"},
      {R"("text")", "missing partNumber"},
      {R"({"etag":"e"})", "missing partNumber"},
      {R"({"partNumber":65537)" + rest, "partNumber should be u16"},
      {R"({"partNumber":-1)" + rest, "partNumber should be u16"},
      {R"({"partNumber":1.5)" + rest, "partNumber should be u16"},
      {R"({"partNumber":"1")" + rest, "partNumber should be u16"},
      {R"({"partNumber":0)" + rest, "Object part number cannot exceed 10,000 or be 0."},
      {R"({"partNumber":10001)" + rest, "Object part number cannot exceed 10,000 or be 0."},
      {R"({"partNumber":1,"checksum":"c","size":1})", "missing etag"},
      {R"({"partNumber":1,"etag":7,"checksum":"c","size":1})", "etag should be str"},
      {R"({"partNumber":1,"etag":"e","size":1})", "missing checksum"},
      {R"({"partNumber":1,"etag":"e","checksum":null,"size":1})", "checksum should be str"},
      {R"({"partNumber":1,"etag":"e","checksum":"c"})", "missing size"},
      {R"({"partNumber":1,"etag":"e","checksum":"c","size":-3})", "size should be u64"},
  };
  for (const Case& c : cases) {
    auto caught = catch_error([&] { (void)ObjectPart::from_token({c.text}); });
    EXPECT_TRUE(caught.thrown) << c.text;
    EXPECT_EQ(caught.message, c.error) << c.text;
    EXPECT_FALSE(caught.tag.has_value()) << c.text;
  }
  // Not JSON: the reader's own error.
  auto not_json = catch_error([] { (void)ObjectPart::from_token({"{partNumber"}); });
  EXPECT_TRUE(not_json.thrown);
  EXPECT_NE(not_json.message.find("line 1"), std::string::npos) << not_json.message;
}

TEST(UploadTokens, TextFormRoundTripAndRefusals) {
  ClientDrivenUpload upload{ObjectKey::try_from("0b6f6a4e-2d35-4c39-9f6b-3f3c6f0f1a2b"),
                            UploadId{"up/1+x="}};
  ClientDrivenUploadToken token = upload.to_token();
  EXPECT_EQ(token.text,
            R"({"objectKey":"0b6f6a4e-2d35-4c39-9f6b-3f3c6f0f1a2b","uploadId":"up/1+x="})");
  ClientDrivenUpload back = ClientDrivenUpload::from_token(token);
  EXPECT_EQ(back.object_key, upload.object_key);
  EXPECT_EQ(back.upload_id.text, "up/1+x=");

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[]", "missing objectKey"},
      {R"("k")", "missing objectKey"},
      {"{}", "missing objectKey"},
      {R"({"objectKey":1,"uploadId":"u"})", "objectKey should be str"},
      {R"({"objectKey":"a b","uploadId":"u"})",
       "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      {R"({"objectKey":"k"})", "missing uploadId"},
      {R"({"objectKey":"k","uploadId":false})", "uploadId should be str"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catch_error([&] { (void)ClientDrivenUpload::from_token({c.text}); }).message, c.error)
        << c.text;
  }
}

TEST(ContentRange, TotalSize) {
  EXPECT_EQ(total_size_from_content_range("bytes 0-9/1234"), 1234u);
  EXPECT_EQ(total_size_from_content_range("bytes 0-9/+1234"), 1234u);
  EXPECT_EQ(total_size_from_content_range("bytes 0-0/18446744073709551615"),
            18446744073709551615ull);
  const std::string tail =
      ". If your S3-compatible storage provider doesn't return this header, set "
      "AWS_S3_DISABLE_RANGE_PREFETCH=true";
  EXPECT_EQ(catch_error([] { (void)total_size_from_content_range(std::nullopt); }).message,
            "invalid Content-Range header: None" + tail);
  for (const char* bad :
       {"bytes 0-9/*", "bytes 0-9", "items 0-9/1234", "bytes", "bytes 0-9/", "bytes 0-9/-5",
        "bytes 0-9/12 ", "bytes 0-9/18446744073709551616", "bytes 0-9/++1", "Bytes 0-9/12"}) {
    EXPECT_EQ(catch_error([&] { (void)total_size_from_content_range(std::string(bad)); }).message,
              "invalid Content-Range header: Some(\"" + std::string(bad) + "\")" + tail)
        << bad;
  }
}

class S3StorageForms : public ::testing::Test {
 protected:
  static std::shared_ptr<runtime::Executor> executor() {
    static auto e = runtime::init_executor();
    return e;
  }
  S3StorageForms()
      : rt_(runtime::ProdRuntime::make(executor())),
        // No client: none of these forms may reach S3.
        store_(std::make_shared<S3Storage>(rt_, "b", "p-1/", nullptr)) {}

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }

  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<S3Storage> store_;
};

TEST_F(S3StorageForms, KeyForms) {
  const ObjectKey k = ObjectKey::try_from("dir/k.zip");
  EXPECT_EQ(store_->fully_qualified_key(k).as_str(), "b/p-1/dir/k.zip");
  EXPECT_EQ(store_->cache_key(k).text, "p-1/dir/k.zip");
  EXPECT_EQ(store_->test_only_decompose_fully_qualified_key(store_->fully_qualified_key(k)), k);
  EXPECT_TRUE(catch_error([&] {
                (void)store_->test_only_decompose_fully_qualified_key(
                    FullyQualifiedObjectKey("other/p-1/dir/k.zip"));
              }).thrown);
  auto [bucket, s3_key] = split_fully_qualified_key(store_->fully_qualified_key(k));
  EXPECT_EQ(bucket, "b");
  EXPECT_EQ(s3_key, "p-1/dir/k.zip");
  EXPECT_EQ(store_->debug_string(), R"(S3Storage { bucket: "b", key_prefix: "p-1/" })");
  auto proto = std::get<storage::StorageTypeProto::S3>(store_->storage_type_proto().v);
  EXPECT_EQ(proto.prefix, "p-1/");
  EXPECT_EQ(proto.bucket, "b");
}

TEST_F(S3StorageForms, RefusedBeforeAnyRequest) {
  // An empty range is an empty stream, whatever the key.
  storage::StorageGetStream empty =
      run(store_->get_small_range(FullyQualifiedObjectKey("no-slash"), 7, 7));
  EXPECT_EQ(empty.content_length, 0);
  EXPECT_EQ(run(std::move(empty).collect()), "");

  auto message = [&](auto f) {
    try {
      (void)run(std::move(f));
    } catch (const errors::Error& e) {
      return e.display();
    }
    return std::string("no error");
  };
  const FullyQualifiedObjectKey no_slash("no-slash");
  EXPECT_EQ(message(store_->get_small_range(no_slash, 0, 1)),
            R"(Invalid fully qualified S3 key FullyQualifiedObjectKey("no-slash"))");
  EXPECT_EQ(message(store_->get_fq_object_attributes(no_slash)),
            R"(Invalid fully qualified S3 key FullyQualifiedObjectKey("no-slash"))");
  if (store_->offers_small_range_and_total_size()) {
    EXPECT_EQ(message(store_->get_small_range_and_total_size(FullyQualifiedObjectKey("b/k"), 5, 5)),
              "Condition failed: `bytes_range.start < bytes_range.end` (5 vs 5)");
  }

  const ClientDrivenUploadToken token =
      ClientDrivenUpload{ObjectKey::try_from("k"), UploadId{"u"}}.to_token();
  for (uint16_t n : {10000, 65535}) {
    auto caught = catch_error([&] { (void)run(store_->upload_part(token, n, Bytes())); });
    EXPECT_EQ(caught.message, "Object part number cannot exceed 10,000 or be 0.") << n;
    EXPECT_EQ(caught.tag, "Invalid part number") << n;
    EXPECT_TRUE(caught.bad_request) << n;
  }
  auto zero = catch_error([&] { (void)run(store_->upload_part(token, 0, Bytes())); });
  EXPECT_EQ(zero.message, "Object part number cannot exceed 10,000 or be 0.");
  EXPECT_FALSE(zero.tag.has_value());
  EXPECT_EQ(message(store_->upload_part({"[]"}, 1, Bytes())), "missing objectKey");
  EXPECT_EQ(message(store_->finish_client_driven_upload(
                token, {ClientDrivenUploadPartToken{R"({"partNumber":65537})"}})),
            "partNumber should be u16");
}

// The production runtime, counting the tasks it is asked to start; `refuse` makes it throw
// instead, as a runtime that no longer takes tasks may. What it is given never runs.
class CountingRuntime final : public runtime::Runtime {
 public:
  explicit CountingRuntime(runtime::RuntimePtr inner) : inner_(std::move(inner)) {}
  runtime::asio::any_io_executor executor() override { return inner_->executor(); }
  std::unique_ptr<runtime::SpawnHandle> spawn(runtime::TaskName name,
                                              runtime::Future<void>) override {
    if (refuse) throw errors::Error("no new tasks");
    names.emplace_back(name);
    return inner_->spawn(name, nothing());
  }
  using runtime::Runtime::spawn;
  std::unique_ptr<runtime::SpawnHandle> spawn_thread(
      std::string name, std::function<runtime::Future<void>()> make) override {
    return inner_->spawn_thread(std::move(name), std::move(make));
  }
  runtime::Future<void> wait(runtime::Duration d) override { return inner_->wait(d); }
  runtime::SystemTime system_time() override { return inner_->system_time(); }
  runtime::Instant monotonic_now() override { return inner_->monotonic_now(); }
  std::unique_ptr<runtime::Rng> rng() override { return inner_->rng(); }
  runtime::Future<void> settle() override { return inner_->settle(); }

  bool refuse = false;
  std::vector<std::string> names;

 private:
  static runtime::Future<void> nothing() { co_return; }
  runtime::RuntimePtr inner_;
};

void drop_upload(runtime::RuntimePtr rt) {
  S3Upload up(nullptr, "b", UploadId{"u-1"}, ObjectKey::try_from("k"), "p-1/k", std::move(rt));
}

// An abandoned upload asks for its background abort while the runtime runs; at shutdown (an
// executor that has stopped, a runtime that refuses new tasks) dropping it neither spawns a task
// that can never run nor lets the refusal escape its destructor.
TEST(AbandonedUpload, AbortsInTheBackgroundUnlessTheRuntimeStopped) {
  auto executor = runtime::init_executor();
  auto rt = std::make_shared<CountingRuntime>(runtime::ProdRuntime::make(executor));
  drop_upload(rt);
  EXPECT_EQ(rt->names, std::vector<std::string>{"abort_multipart_upload"});

  rt->refuse = true;
  drop_upload(rt);

  rt->refuse = false;
  executor->shutdown();
  drop_upload(rt);
  EXPECT_EQ(rt->names.size(), 1u);
}

}  // namespace forms_test
}  // namespace
}  // namespace quorva::aws_s3
