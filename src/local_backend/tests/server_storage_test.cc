// The file endpoints through the `quorva-backend` binary (one server process for the file, on
// free loopback ports with a temp data dir and MAX_FILE_UPLOAD_BYTES=4096): an upload with a
// token issued with the instance's secret lands in the files directory, owner-only; the refusals
// a client of the main port sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "keybroker/broker.h"
#include "keybroker/tokens.h"
#include "local_backend/tests/backend_server.h"
#include "runtime/prod.h"
#include "value/sha256.h"

namespace quorva::local_backend {
namespace {

using testing::BackendOptions;
using testing::BackendServer;
using testing::fetch;
using testing::Reply;

class ServerStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BackendOptions options;
    options.env = {{"MAX_FILE_UPLOAD_BYTES", "4096"}};
    server_ = std::make_unique<BackendServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string token() {
    static auto executor = runtime::init_executor();
    auto rt = runtime::ProdRuntime::make(executor);
    keybroker::KeyBroker broker(std::string(testing::kInstanceName),
                                keybroker::Secret::try_from(server_->secret()));
    return keybroker::issue_store_file_authorization(broker.function_runner_keybroker(), *rt,
                                                     rt->unix_timestamp(),
                                                     common::components::ComponentId::root())
        .token;
  }
  static Reply upload(const std::string& body, std::vector<std::string> headers = {}) {
    return fetch(server_->port(), "POST", "/api/storage/upload?token=" + token(), headers, body);
  }
  static std::string code_of(const Reply& r) {
    return std::string(json::parse(r.body).find("code")->as_string());
  }

  static std::unique_ptr<BackendServer> server_;
};
std::unique_ptr<BackendServer> ServerStorageTest::server_;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(ServerStorageTest, UploadLandsOwnerOnly) {
  const std::string body = "stored through the binary";
  const Reply r = upload(body, {"Content-Type: text/plain",
                                "Digest: sha-256=" + value::Sha256::hash(body).as_base64()});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(json::parse(r.body).find("storageId")->as_string().empty());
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

}  // namespace
}  // namespace quorva::local_backend
