// The file endpoints through the main router over a loopback listener, against a whole
// application on SQLite with a local files store: an upload through the URL a function is given,
// with and without digest and type; whole and ranged downloads with their headers; the refusals
// in their order; the headers that keep an uploaded page from running on the API origin. The
// upload limit runs in a process of its own with a small MAX_FILE_UPLOAD_BYTES (StorageApiLimit).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "keybroker/tokens.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "local_backend/storage/storage.h"
#include "model/file_storage/file_storage.h"
#include "model/modules/module_model.h"
#include "runtime/set_clock.h"
#include "storage/local.h"
#include "storage/tests/storage_test_util.h"
#include "value/sha256.h"

namespace quorva::local_backend {
namespace {
namespace storage_api_test {

using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;
using common::http::testing::fetch;
using storage::RangeBound;
using storage_api::RangeRequest;

std::string digest_header(std::string_view body) {
  return "Digest: sha-256=" + value::Sha256::hash(body).as_base64();
}

class StorageApiTest : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    files_ = storage::LocalDirStorage::for_use_case(od_->rt, storage_root(),
                                                    storage::StorageUseCase::Files);
    file_storage_ = std::make_shared<file_storage::TransactionalFileStorage>(
        od_->rt, files_, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"});
    // The application reads the wall clock through `clock_`: the real one until a test fixes it.
    clock_ = std::make_shared<runtime::testing::SetClockRuntime>(od_->rt);
    application::ApplicationInputs in = inputs(storages(), file_storage_);
    in.runtime = clock_;
    state_.emplace(LocalAppState{run(application::Application::create(std::move(in))),
                                 "http://127.0.0.1:3210", "http://127.0.0.1:3211", "app-test",
                                 ShutdownBroadcast()});
    server_.emplace(router(*state_));
  }
  void TearDown() override {
    server_.reset();
    if (state_) {
      try {
        run(state_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    state_.reset();
    ApplicationFixture::TearDown();
  }

  // The URL a function is handed, on the test server's origin.
  std::string upload_url() {
    const std::string origin = server_->url("");
    return file_storage_->generate_upload_url_with_origin(
        origin.substr(0, origin.size() - (origin.ends_with("/") ? 1 : 0)),
        broker_.function_runner_keybroker(), od_->rt->unix_timestamp(),
        common::components::ComponentId::root());
  }

  ClientResponse upload(const std::string& body, std::vector<std::string> headers = {},
                        std::optional<std::string> url = std::nullopt) {
    ClientRequest req;
    req.method = "POST";
    req.body = body;
    req.headers = std::move(headers);
    return fetch(url.value_or(upload_url()), req);
  }

  // The download path of a stored file, from its public id.
  std::string download_path(const std::string& storage_id) {
    database::Transaction tx = begin();
    auto entry =
        run(model::file_storage::FileStorageModel(
                tx, model::modules::component_namespace(common::components::ComponentId::root()))
                .get_file(value::DeveloperDocumentId::from_str(storage_id)));
    EXPECT_TRUE(entry.has_value());
    return "/api/storage/" + entry->value().storage_id.to_string();
  }

  std::string stored(const std::string& body, std::vector<std::string> headers = {}) {
    ClientResponse res = upload(body, std::move(headers));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type"), "application/json");
    return download_path(std::string(json::parse(res.body).find("storageId")->as_string()));
  }

  ClientResponse get(const std::string& path, std::vector<std::string> headers = {},
                     bool head = false) {
    ClientRequest req;
    req.headers = std::move(headers);
    req.head = head;
    return fetch(server_->url(path), req);
  }

  size_t stored_objects() { return run(files_->list_objects("")).size(); }

  std::shared_ptr<runtime::testing::SetClockRuntime> clock_;
  std::shared_ptr<storage::LocalDirStorage> files_;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage_;
  std::optional<LocalAppState> state_;
  std::optional<common::http::testing::TestServer> server_;
};

std::string error_code(const ClientResponse& res) {
  return std::string(json::parse(res.body).find("code")->as_string());
}
std::string error_message(const ClientResponse& res) {
  return std::string(json::parse(res.body).find("message")->as_string());
}

TEST_P(StorageApiTest, UploadWithDigestThenWholeDownload) {
  const std::string body = "hello quorva";
  const std::string path =
      stored(body, {"Content-Type: text/plain; charset=utf-8", digest_header(body)});
  const ClientResponse res = get(path);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.header("digest"), "sha-256=" + value::Sha256::hash(body).as_base64());
  EXPECT_EQ(res.header("digest").size(), 8u + 44u);
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("content-length"), "12");
  EXPECT_EQ(res.header("cache-control"), "private, max-age=2592000");
  EXPECT_EQ(res.header("accept-ranges"), "bytes");
  EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
  EXPECT_FALSE(res.has_header("content-security-policy"));

  // HEAD answers the same head and no body.
  const ClientResponse head = get(path, {}, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "12");
  EXPECT_EQ(head.body, "");

  // Several MiB stream through in parts, unheld.
  const std::string big = storage::testing::pattern_bytes(6 * storage::testing::kMiB + 3);
  const ClientResponse whole = get(stored(big, {digest_header(big)}));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big);
}

TEST_P(StorageApiTest, RangedDownloads) {
  const std::string body = "0123456789ab";
  const std::string path = stored(body, {"Content-Type: text/plain"});
  struct Case {
    std::string range;
    long status;
    std::string content_range;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"bytes=0-4", 206, "bytes 0-4/12", "01234"},
           {"bytes=10-", 206, "bytes 10-11/12", "ab"},
           {"bytes=5-1000", 206, "bytes 5-11/12", "56789ab"},
           {"bytes=-3", 206, "bytes 9-11/12", "9ab"},   // the last 3 bytes
           {"bytes=-100", 206, "bytes 0-11/12", body},  // more than the file: all of it
           {"bytes=0-4,6-8", 416, "", ""},              // two ranges are never served
           {"bytes=12-", 416, "", ""},                  // a start past the end
           {"bytes=-0", 416, "", ""},
           {"bytes=x-y", 416, "", ""},  // no parsable range
           {"bytes=5-4", 416, "", ""},
           {"items=0-4", 200, "", body},  // another unit: the whole file
       }) {
    SCOPED_TRACE(c.range);
    const ClientResponse res = get(path, {"Range: " + c.range});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.header("content-range"), c.content_range);
    EXPECT_EQ(res.body, c.body);
    if (c.status == 206) {
      EXPECT_EQ(res.header("content-length"), std::to_string(c.body.size()));
      EXPECT_FALSE(res.has_header("digest"));
      EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
    }
  }
  // An empty file has no content range: its ranged answer is 200.
  const ClientResponse empty = get(stored(""), {"Range: bytes=0-9"});
  // A range that runs past the end of a short file is served to the end.
  const ClientResponse short_file = get(path, {"Range: bytes=0-99"});
  EXPECT_EQ(short_file.status, 206);
  EXPECT_EQ(short_file.header("content-length"), "12");
  EXPECT_EQ(empty.status, 200);
  EXPECT_FALSE(empty.has_header("content-range"));
  EXPECT_EQ(empty.header("content-length"), "0");
}

TEST_P(StorageApiTest, UploadRefusalsInTheirOrder) {
  const std::string url = upload_url();
  const std::string base = url.substr(0, url.find('?'));
  struct Case {
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string code;
    std::string message;  // empty: not checked
  };
  const std::string wrong = value::Sha256::hash(std::string_view("other")).as_base64();
  const std::string short_digest = "sha-256=" + std::string(40, 'A') + "==";  // 31 bytes
  for (const Case& c : std::vector<Case>{
           {base,
            {},
            "x",
            400,
            "BadQueryArgs",
            "Failed to deserialize query string: missing field `token`"},
           {base + "?token=nonsense",
            {"Content-Type: not a type"},
            "x",
            401,
            "StorageTokenInvalid",
            ""},
           {url + "&token=again", {}, "x", 400, "BadQueryArgs", ""},
           {url,
            {"Content-Type: not a type"},
            "x",
            400,
            "BadHeader",
            "Bad header for content-type: invalid HTTP header"},
           {url,
            {"Digest: SHA-256=" + value::Sha256::hash(std::string_view("x")).as_base64()},
            "x",
            400,
            "BadHeader",
            "Bad header for digest: invalid HTTP header"},
           {url,
            {"Digest: " + short_digest},
            "x",
            400,
            "BadHeader",
            "Bad header for digest: invalid HTTP header"},
           {url,
            {"Digest: sha-256=" + wrong},
            "x",
            400,
            "Sha256Mismatch",
            "Sha256 mismatch. Expected: " + wrong +
                " Actual: " + value::Sha256::hash(std::string_view("x")).as_base64()},
       }) {
    SCOPED_TRACE(c.url + " " + (c.headers.empty() ? "" : c.headers.front()));
    const size_t before = stored_objects();
    const ClientResponse res = upload(c.body, c.headers, c.url);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(error_code(res), c.code) << res.body;
      if (!c.message.empty()) {
        EXPECT_EQ(error_message(res), c.message);
      }
      // A refused upload leaves no object behind.
      EXPECT_EQ(stored_objects(), before);
    }
  }
  // No type, length or digest at all: stored without them.
  const ClientResponse plain = get(stored("bare", {"Content-Type:"}));  // curl sends none
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.has_header("content-type"));
  EXPECT_EQ(plain.header("digest"),
            "sha-256=" + value::Sha256::hash(std::string_view("bare")).as_base64());
}

// An upload URL serves for an hour from the second it was issued: its token is accepted 3599 s
// later and refused from 3600 s on.
TEST_P(StorageApiTest, UploadTokenLastsAnHour) {
  const runtime::SystemTime issued(std::chrono::duration_cast<runtime::SystemTime::duration>(
      std::chrono::seconds(od_->rt->unix_timestamp().seconds())));
  clock_->set(issued);
  const std::string url = upload_url();
  struct Case {
    std::chrono::seconds age;
    long status;
    std::string code;  // empty: stored
  };
  for (const Case& c :
       std::vector<Case>{{std::chrono::seconds(3599), 200, ""},
                         {std::chrono::seconds(3600), 401, "StorageTokenExpired"},
                         {std::chrono::seconds(7200), 401, "StorageTokenExpired"}}) {
    SCOPED_TRACE(c.age.count());
    clock_->set(issued + c.age);
    const size_t before = stored_objects();
    const ClientResponse res = upload("within the hour", {}, url);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.code.empty()) {
      EXPECT_EQ(stored_objects(), before + 1);
    } else {
      EXPECT_EQ(error_code(res), c.code) << res.body;
      EXPECT_EQ(error_message(res), "Store File Authorization expired");
      EXPECT_EQ(stored_objects(), before);
    }
  }
}

TEST_P(StorageApiTest, DownloadRefusals) {
  const std::string path = stored("kept");
  const std::string uuid = path.substr(std::string("/api/storage/").size());
  ClientResponse bad = get("/api/storage/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_code(bad), "InvalidStoragePath");
  EXPECT_EQ(error_message(bad),
            "Invalid storage path: \"not-a-uuid\". Please use `storage.getUrl(storageId: "
            "Id<\"_storage\">)` to generate a valid URL to retrieve files.");
  const ClientResponse unknown = get("/api/storage/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_code(unknown), "FileNotFound");
  // The simple UUID form names the same file.
  std::string simple = uuid;
  std::erase(simple, '-');
  EXPECT_EQ(get("/api/storage/" + simple).body, "kept");
  EXPECT_EQ(get(path + "?component=nonsense").status, 500);
  EXPECT_EQ(get(path + "?component=a&component=b").status, 400);
  // The fixed upload path wins over the id pattern.
  EXPECT_EQ(get("/api/storage/upload").status, 405);
}

TEST_P(StorageApiTest, ScriptableTypesAreSandboxed) {
  for (const auto& [type, sandboxed] : std::vector<std::pair<std::string, bool>>{
           {"text/html", true},
           {"Text/HTML; charset=utf-8", true},
           {"application/xhtml+xml", true},
           {"image/svg+xml", true},
           {"text/xml", true},
           {"application/xml", true},
           {"", true},  // no stored type
           {"image/png", false},
           {"application/json", false},
       }) {
    SCOPED_TRACE(type);
    std::vector<std::string> headers;
    headers.push_back("Content-Type:" + (type.empty() ? "" : " " + type));
    const std::string path = stored("<script>alert(1)</script>", headers);
    for (const std::string& range : {std::string(), std::string("Range: bytes=0-3")}) {
      const ClientResponse res =
          get(path, range.empty() ? std::vector<std::string>{} : std::vector<std::string>{range});
      EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(res.header("content-security-policy"), sandboxed ? "sandbox" : "");
    }
  }
}

TEST(StorageApiRangeHeader, Parsing) {
  using K = RangeRequest::Kind;
  EXPECT_EQ(storage_api::parse_range_header(std::nullopt).kind, K::Whole);
  EXPECT_EQ(storage_api::parse_range_header("items=0-1").kind, K::Whole);
  EXPECT_EQ(storage_api::parse_range_header("bytes=0-1\x01").kind, K::Whole);
  const RangeRequest spaced = storage_api::parse_range_header("bytes= 1-2 , x");
  ASSERT_EQ(spaced.kind, K::One);  // the unparsable spec is dropped
  EXPECT_EQ(spaced.range.start.offset, 1u);
  EXPECT_EQ(spaced.range.end.kind, RangeBound::Kind::Included);
  EXPECT_EQ(spaced.range.end.offset, 2u);
  const RangeRequest suffix = storage_api::parse_range_header("bytes=-18446744073709551615");
  ASSERT_EQ(suffix.kind, K::One);
  EXPECT_EQ(suffix.range.suffix_length, std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(storage_api::parse_range_header("bytes=").kind, K::Unsatisfiable);
  EXPECT_EQ(storage_api::parse_range_header("bytes=99999999999999999999-").kind, K::Unsatisfiable);
}

// With MAX_FILE_UPLOAD_BYTES=1000 (ctest entry local_backend_storage_api_test_limit).
using StorageApiLimit = StorageApiTest;

TEST_P(StorageApiLimit, LargerUploadsAreRefusedOrCut) {
  ASSERT_EQ(file_storage_->max_upload_bytes(), 1000u) << "run with MAX_FILE_UPLOAD_BYTES=1000";
  const std::string exact(1000, 'q');
  EXPECT_EQ(get(stored(exact)).body, exact);
  const size_t before = stored_objects();
  // Declared too large: refused before the body is read.
  const ClientResponse declared = upload(std::string(1001, 'q'));
  EXPECT_EQ(declared.status, 413) << declared.body;
  EXPECT_EQ(error_code(declared), "FileTooLarge");
  EXPECT_EQ(error_message(declared), "The file is larger than the upload limit of 1000 bytes");
  // Sent without a length: cut once it passes the limit, and its partial file removed.
  const ClientResponse chunked =
      upload(std::string(64 * 1024, 'q'), {"Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 413) << chunked.body;
  EXPECT_EQ(error_code(chunked), "FileTooLarge");
  EXPECT_EQ(stored_objects(), before);
  std::error_code ec;
  size_t blobs = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(storage_root() + "/files", ec)) {
    if (e.path().extension() == ".blob") ++blobs;
  }
  EXPECT_EQ(blobs, before);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StorageApiTest, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);
INSTANTIATE_TEST_SUITE_P(Sqlite, StorageApiLimit, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace storage_api_test
}  // namespace
}  // namespace quorva::local_backend
