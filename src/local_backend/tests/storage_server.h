#pragma once
// The fixture of the file endpoint tests through the `quorva-backend` binary: one server process
// per test suite, started by the suite's `SetUpTestSuite` with its options, and what a client of
// the main port does with it: upload with a token issued with the instance's secret, learn a
// stored file's download path the way an action does (the "storage_get_url" callback), download.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "keybroker/broker.h"
#include "keybroker/tokens.h"
#include "local_backend/node_action_callbacks.h"
#include "local_backend/tests/backend_server.h"
#include "runtime/prod.h"

namespace quorva::local_backend::testing {

class StorageServerTest : public ::testing::Test {
 protected:
  static void start(BackendOptions options) {
    server_ = std::make_unique<BackendServer>(std::move(options));
  }
  static void TearDownTestSuite() { server_.reset(); }

  static keybroker::KeyBroker broker() {
    return keybroker::KeyBroker(std::string(kInstanceName),
                                keybroker::Secret::try_from(server_->secret()));
  }
  static runtime::Runtime& runtime() {
    static auto executor = runtime::init_executor();
    static auto rt = runtime::ProdRuntime::make(executor);
    return *rt;
  }
  static std::string upload_token() {
    return keybroker::issue_store_file_authorization(broker().function_runner_keybroker(),
                                                     runtime(), runtime().unix_timestamp(),
                                                     common::components::ComponentId::root())
        .token;
  }
  static Reply upload(const std::string& body, std::vector<std::string> headers = {}) {
    return fetch(server_->port(), "POST", "/api/storage/upload?token=" + upload_token(), headers,
                 body);
  }
  // The storage id an accepted upload answers.
  static std::string storage_id_of(const Reply& uploaded) {
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    return std::string(json::parse(uploaded.body).find("storageId")->as_string());
  }
  // "/api/storage/{uuid}" of the stored file `storage_id`, from the URL the server hands an action.
  static std::string download_path(const std::string& storage_id) {
    const std::string token =
        keybroker::issue_action_token(broker(), runtime(), common::components::ComponentId::root());
    // A storage id is letters and digits (a document id) or a UUID: nothing to escape.
    const std::string request = R"({"storageId":")" + storage_id + R"("})";
    const Reply r = fetch(server_->port(), "POST", "/api/actions/storage_get_url",
                          {std::string(kActionCallbackTokenHeader) + ": " + token,
                           "Content-Type: application/json", "Quorva-Client: actions-1.0.0"},
                          request);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string url(json::parse(r.body).find("url")->as_string());
    const size_t at = url.find("/api/storage/");
    EXPECT_NE(at, std::string::npos) << url;
    return at == std::string::npos ? url : url.substr(at);
  }
  static Reply download(const std::string& path, std::vector<std::string> headers = {}) {
    return fetch(server_->port(), "GET", path, headers);
  }
  static std::string code_of(const Reply& r) {
    return std::string(json::parse(r.body).find("code")->as_string());
  }

  inline static std::unique_ptr<BackendServer> server_;
};

}  // namespace quorva::local_backend::testing
