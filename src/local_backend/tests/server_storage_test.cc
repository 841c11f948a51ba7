// The file endpoints through the `quorva-backend` binary (one server process for the file, on
// free loopback ports with a temp data dir and MAX_FILE_UPLOAD_BYTES=4096): an upload with a
// token issued with the instance's secret lands in the files directory, owner-only, and comes back
// through the download path; the refusals a client of the main port sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "local_backend/tests/storage_server.h"
#include "value/sha256.h"

namespace quorva::local_backend {
namespace {
namespace server_storage_test {

using testing::BackendOptions;
using testing::fetch;
using testing::Reply;

class ServerStorageTest : public testing::StorageServerTest {
 protected:
  static void SetUpTestSuite() {
    BackendOptions options;
    options.env = {{"MAX_FILE_UPLOAD_BYTES", "4096"}};
    start(std::move(options));
  }
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(ServerStorageTest, UploadLandsOwnerOnly) {
  const std::string body = "stored through the binary";
  const Reply r = upload(body, {"Content-Type: text/plain",
                                "Digest: sha-256=" + value::Sha256::hash(body).as_base64()});
  const std::string id = storage_id_of(r);
  // The object is one file of the files directory, readable by the server's user only.
  const std::filesystem::path files = server_->data_dir() + "/storage/files";
  EXPECT_EQ(mode_of(files), 0700u);
  std::vector<std::filesystem::path> blobs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(files)) {
    if (e.path().extension() == ".blob") blobs.push_back(e.path());
  }
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(mode_of(blobs[0]), 0600u);
  std::ifstream in(blobs[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  EXPECT_EQ(download(download_path(id)).body, body);
}

TEST_F(ServerStorageTest, RefusalsAtTheFrontDoor) {
  const Reply large = upload(std::string(5000, 'x'));
  EXPECT_EQ(large.status, 413) << large.body;
  EXPECT_EQ(code_of(large), "FileTooLarge");
  const Reply no_token = fetch(server_->port(), "POST", "/api/storage/upload", {}, "x");
  EXPECT_EQ(no_token.status, 400);
  EXPECT_EQ(code_of(no_token), "BadQueryArgs");
  const Reply bad_id = fetch(server_->port(), "GET", "/api/storage/not-a-uuid");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(code_of(bad_id), "InvalidStoragePath");
  const Reply unknown =
      fetch(server_->port(), "GET", "/api/storage/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(code_of(unknown), "FileNotFound");
  EXPECT_EQ(fetch(server_->port(), "GET", "/api/storage/upload").status, 405);
}

}  // namespace server_storage_test
}  // namespace
}  // namespace quorva::local_backend
