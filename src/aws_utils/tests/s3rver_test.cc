// The S3 client against a second S3-compatible store, s3rver (fixture s3rver): the requests the
// S3 storage sends, without checksums (s3rver keeps none).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "aws_utils/s3_client.h"
#include "aws_utils/testing/test_store.h"
#include "runtime/prod.h"

namespace quorva::aws_utils {
namespace {
namespace s3rver_test {

template <typename T>
T run(runtime::Future<T> f) {
  static auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  return rt->block_on("s3rver_test", std::move(f));
}

S3ClientConfig s3rver_config() {
  const char* file = std::getenv("QUORVA_TEST_S3RVER_URL_FILE");
  if (file == nullptr)
    throw errors::Error("QUORVA_TEST_S3RVER_URL_FILE is not set: run under ctest");
  std::ifstream in(file);
  std::string url;
  in >> url;
  S3ClientConfig c;
  c.region = "us-east-1";
  c.endpoint_url = url;
  c.force_path_style = true;
  c.credentials = static_credentials({"S3RVER", "S3RVER", std::nullopt, std::nullopt});
  return c;
}

runtime::Future<std::string> read_all(storage::ByteStream& s) {
  std::string out;
  while (true) {
    std::optional<storage::StreamItem> item = co_await s.next();
    if (!item) break;
    if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
    const auto& b = std::get<storage::Bytes>(*item);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  co_return out;
}

TEST(S3rver, TheStorageRequests) {
  S3Client client(s3rver_config());
  const std::string bucket = "quorva-files";
  const std::string prefix = testing::unique_bucket("run") + "/";
  const std::string part1(5 * 1024 * 1024, 'a');
  CreateMultipartUploadOutput created =
      run(client.create_multipart_upload({bucket, prefix + "multi", std::nullopt, std::nullopt}));
  ASSERT_TRUE(created.upload_id);
  UploadPartOutput p1 = run(client.upload_part(
      {bucket, prefix + "multi", *created.upload_id, 1, storage::Bytes(part1), std::nullopt}));
  UploadPartOutput p2 =
      run(client.upload_part({bucket, prefix + "multi", *created.upload_id, 2,
                              storage::Bytes(std::string("tail")), std::nullopt}));
  ASSERT_TRUE(p1.etag && p2.etag);
  run(client.complete_multipart_upload(
      {bucket,
       prefix + "multi",
       *created.upload_id,
       {{1, *p1.etag, std::nullopt}, {2, *p2.etag, std::nullopt}}}));
  EXPECT_EQ(run(client.head_object({bucket, prefix + "multi"})).content_length,
            static_cast<int64_t>(part1.size() + 4));
  GetObjectOutput range =
      run(client.get_object({bucket, prefix + "multi", "bytes=5242878-5242881"}));
  EXPECT_EQ(range.content_range, "bytes 5242878-5242881/5242884");
  EXPECT_EQ(run(read_all(*range.body)), "aata");

  for (int i = 0; i < 3; ++i) {
    run(client.put_object({bucket, prefix + "p/" + std::to_string(i),
                           storage::Bytes(std::string("x")), std::nullopt, std::nullopt,
                           std::nullopt}));
  }
  std::vector<std::string> keys;
  std::optional<std::string> token;
  do {
    ListObjectsV2Output page = run(client.list_objects_v2({bucket, prefix + "p/", token, 2}));
    for (const auto& o : page.contents) keys.push_back(o.key.value_or(""));
    token = page.is_truncated ? page.next_continuation_token : std::nullopt;
  } while (token);
  EXPECT_EQ(keys, (std::vector<std::string>{prefix + "p/0", prefix + "p/1", prefix + "p/2"}));

  run(client.delete_object({bucket, prefix + "multi"}));
  try {
    run(client.get_object({bucket, prefix + "multi", std::nullopt}));
    ADD_FAILURE() << "a deleted object was read";
  } catch (const errors::Error& e) {
    EXPECT_EQ(s3_error_code(e), "NoSuchKey") << e.chain();
  }
}

}  // namespace s3rver_test
}  // namespace
}  // namespace quorva::aws_utils
