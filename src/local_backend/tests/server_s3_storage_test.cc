// The server with its storages in S3 (`--s3-storage`), through the `quorva-backend` binary and
// our S3 test store (fixture `s3_store`): start-up records the deployment's key prefix, and a file
// uploaded through the file endpoint becomes an object of the files bucket under that prefix.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "local_backend/tests/storage_server.h"
#include "storage/tests/storage_test_util.h"
#include "value/sha256.h"

namespace quorva::local_backend {
namespace {
namespace server_s3_storage_test {

using testing::BackendOptions;
using testing::fetch;
using testing::Reply;

std::string store_url() {
  const char* file = std::getenv("QUORVA_TEST_S3_URL_FILE");
  if (file == nullptr) throw errors::Error("QUORVA_TEST_S3_URL_FILE is not set: run under ctest");
  std::ifstream in(file);
  std::string url;
  in >> url;
  return url;
}

// The request log of our test store for one bucket.
json::Value store_requests(const std::string& bucket) {
  const std::string url = store_url();
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const Reply r = fetch(port, "GET", "/_admin/requests?bucket=" + bucket);
  if (r.status != 200) throw errors::Error("the store's log: " + r.body);
  return json::parse(r.body);
}

class ServerS3StorageTest : public testing::StorageServerTest {
 protected:
  static void SetUpTestSuite() {
    BackendOptions options;
    options.s3_storage = true;
    // Buckets of this test alone: the store makes them when they are first named.
    const std::string run = testing::random_hex(4);
    options.env = {{"AWS_REGION", "us-east-1"},
                   {"AWS_ACCESS_KEY_ID", "quorva-test-key"},
                   {"AWS_SECRET_ACCESS_KEY", "quorva-test-secret"},
                   {"AWS_EC2_METADATA_DISABLED", "true"},
                   {"S3_ENDPOINT_URL", store_url()},
                   {"AWS_S3_FORCE_PATH_STYLE", "true"}};
    for (const char* use : {"EXPORTS", "SNAPSHOT_IMPORTS", "MODULES", "FILES", "SEARCH"}) {
      std::string bucket = "quorva-" + run + "-" + std::string(use);
      for (char& c : bucket) c = c == '_' ? '-' : static_cast<char>(std::tolower(c));
      options.env.emplace_back("S3_STORAGE_" + std::string(use) + "_BUCKET", bucket);
    }
    files_bucket_ = "quorva-" + run + "-files";
    start(std::move(options));
  }

  inline static std::string files_bucket_;
};

TEST_F(ServerS3StorageTest, FilesLiveInTheFilesBucket) {
  const std::string body = "stored in S3 through the binary";
  const Reply r = upload(body, {"Content-Type: text/plain",
                                "Digest: sha-256=" + value::Sha256::hash(body).as_base64()});
  ASSERT_EQ(r.status, 200) << r.body;

  // One multipart upload into the files bucket, under the prefix "{instance}-{uuid}/".
  const json::Value log = store_requests(files_bucket_);
  size_t completed = 0;
  for (const json::Value& e : log.as_array()) {
    if (e.find("op")->as_string() != "CompleteMultipartUpload") continue;
    ++completed;
    const std::string& path = e.find("path")->as_string();
    EXPECT_TRUE(
        path.starts_with("/" + files_bucket_ + "/" + std::string(testing::kInstanceName) + "-"))
        << path;
  }
  EXPECT_EQ(completed, 1u);

  // The object holds the uploaded bytes.
  const std::string url = store_url();
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const Reply objects = fetch(port, "GET", "/_admin/objects?bucket=" + files_bucket_);
  ASSERT_EQ(objects.status, 200) << objects.body;
  const json::Value listed = json::parse(objects.body);
  ASSERT_EQ(listed.as_array().size(), 1u) << objects.body;
  EXPECT_EQ(listed.as_array()[0].find("size")->as_number().as_u64(), body.size()) << objects.body;
  EXPECT_EQ(listed.as_array()[0].find("sse")->as_string(), "AES256") << objects.body;
}

// A download reads the object back from the files bucket: whole (its first 8 MiB with the size in
// one ranged GET, the rest in a second) and as one byte range.
TEST_F(ServerS3StorageTest, DownloadsReadTheBucket) {
  const std::string body = storage::testing::pattern_bytes(9 * storage::testing::kMiB + 5, 7);
  const std::string path = download_path(
      storage_id_of(upload(body, {"Content-Type: application/octet-stream",
                                  "Digest: sha-256=" + value::Sha256::hash(body).as_base64()})));

  auto gets = [&] {
    std::vector<std::string> ranges;
    const json::Value log = store_requests(files_bucket_);
    for (const json::Value& e : log.as_array()) {
      if (e.find("op")->as_string() != "GetObject") continue;
      const json::Value* range = e.find("headers")->find("range");
      ranges.emplace_back(range == nullptr ? "" : std::string(range->as_string()));
    }
    return ranges;
  };
  const size_t before = gets().size();
  const Reply whole = download(path);
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_TRUE(whole.body == body) << whole.body.size();
  EXPECT_EQ(whole.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(whole.header("digest"), "sha-256=" + value::Sha256::hash(body).as_base64());
  std::vector<std::string> ranges = gets();
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-9437188"}));

  const Reply part = download(path, {"Range: bytes=8388600-8388615"});
  EXPECT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.header("content-range"), "bytes 8388600-8388615/" + std::to_string(body.size()));
  EXPECT_EQ(part.body, body.substr(8388600, 16));
}

}  // namespace server_s3_storage_test
}  // namespace
}  // namespace quorva::local_backend
