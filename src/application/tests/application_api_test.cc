// The application API over a whole application (SQLite, a real in-process function runner with
// isolates, local directory storages): function entries with their caller, component and
// timestamp rules, any-kind calls, and the file operations with upload tokens.
#include "application/api/application_api.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "application/api/subscriptions.h"
#include "application/tests/application_fixture.h"
#include "common/http/request_destination.h"
#include "common/http/resolved_hostname.h"
#include "errors/testing.h"
#include "file_storage/transactional_file_storage.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "keybroker/tokens.h"

namespace quorva::application::api {
namespace {
namespace application_api_test {

using isolate::testing::export_fn;
using isolate::testing::module;
using model::testing::Driver;

const common::http::ResolvedHostname kHost{"quorva-test",
                                           common::http::RequestDestination::QuorvaCloud};

sync_types::SerializedArgs call_args(std::string_view object = "{}") {
  return sync_types::SerializedArgs::from_slice("[" + std::string(object) + "]");
}
RequestContext request() { return RequestContext{RequestId::from_str("req-1"), {}}; }
FunctionCaller http_api() {
  return FunctionCaller::HttpApi{common::version::ClientVersion::unknown()};
}
Identity user() {
  return Identity(Identity::User{common::identity::UserIdentity{
      std::make_shared<const sync_types::UserIdentityAttributes>()}});
}

class ApplicationApiTest : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    push({module("q.js", "import { call } from './syscalls';\n" +
                             export_fn("echo", "query", "return args.x;") +
                             export_fn("add", "mutation",
                                       "await call('1.0/insert', { table: 'notes', value: {} }); "
                                       "return 'added';"))});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    ApplicationStorage storage = storages();
    auto files = std::make_shared<file_storage::TransactionalFileStorage>(
        od_->rt, storage.files, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"});
    ApplicationInputs in = inputs(std::move(storage), std::move(files));
    api_ = std::make_shared<ApplicationApiImpl>(run(Application::create(std::move(in))));
  }
  void TearDown() override {
    shut_down(api_);
    ApplicationFixture::TearDown();
  }

  static std::string value_of(const FunctionOutcome& outcome) {
    if (const auto* ok = std::get_if<FunctionReturn>(&outcome))
      return std::string(ok->value.as_str());
    return "error: " + std::get<FunctionError>(outcome).error.error().message;
  }

  std::shared_ptr<ApplicationApiImpl> api_;
};

TEST_P(ApplicationApiTest, FunctionEntries) {
  const ExportPath echo = ExportPath::from_str("q.js:echo");
  const auto query = [&](FunctionCaller caller, QueryTimestamp ts) {
    return run(api_->execute_public_query(kHost, request(), user(), echo, call_args(R"({"x": 7})"),
                                          std::move(caller), ts, std::nullopt, std::nullopt));
  };
  const RedactedQueryReturn latest = query(http_api(), QueryTimestamp::latest());
  ASSERT_TRUE(std::holds_alternative<value::JsonPackedValue<value::QuorvaValue>>(latest.result));
  EXPECT_EQ(std::get<value::JsonPackedValue<value::QuorvaValue>>(latest.result).as_str(), "7.0");

  // A given timestamp is read as it is, also an older one; one beyond the latest is refused.
  const auto now = run(api_->latest_timestamp(kHost, RequestId::from_str("r")));
  EXPECT_EQ(latest.token.ts(), now.ts());
  auto mutated =
      run(api_->execute_public_mutation(kHost, request(), user(), ExportPath::from_str("q.js:add"),
                                        call_args(), http_api(), std::nullopt, std::nullopt));
  ASSERT_TRUE(std::holds_alternative<RedactedMutationReturn>(mutated));
  EXPECT_GT(run(api_->latest_timestamp(kHost, RequestId::from_str("r"))).ts(), now.ts());
  EXPECT_EQ(query(http_api(), QueryTimestamp::at_ts(now.ts())).token.ts(), now.ts());
  const auto future = errors::testing::catch_error([&] {
    (void)query(http_api(),
                QueryTimestamp::at_ts(
                    run(api_->latest_timestamp(kHost, RequestId::from_str("r"))).ts().succ()));
  });
  EXPECT_TRUE(future.thrown);

  // Internal callers never reach the public entries.
  const auto scheduler = errors::testing::catch_error(
      [&] { (void)query(FunctionCaller::Cron{}, QueryTimestamp::latest()); });
  EXPECT_EQ(scheduler.message, "This method should not be used by internal callers.");

  // A child component is refused before it is looked for.
  const auto child = errors::testing::catch_error([&] {
    (void)run(api_->execute_admin_query(
        kHost, request(), user(),
        CanonicalizedComponentFunctionPath{common::components::ComponentPath::from_str("chat"),
                                           sync_types::CanonicalizedUdfPath::from_str("q.js:echo")},
        call_args(), http_api(), QueryTimestamp::latest(), std::nullopt, std::nullopt));
  });
  EXPECT_EQ(child.message,
            "Only admin or system users can call functions on non-root components directly");

  EXPECT_EQ(api_->partition_id(), 0u);
  EXPECT_NE(api_->subscription_client(), nullptr);
}

TEST_P(ApplicationApiTest, AnyFunctionRunsByKind) {
  const auto any = [&](std::string path, std::string args = "{}") {
    return run(api_->execute_any_function(
        kHost, request(), user(),
        CanonicalizedComponentFunctionPath{common::components::ComponentPath(),
                                           sync_types::CanonicalizedUdfPath::from_str(path)},
        call_args(args), http_api()));
  };
  EXPECT_EQ(value_of(any("q.js:echo", R"({"x": "hi"})")), "\"hi\"");
  EXPECT_EQ(value_of(any("q.js:add")), "\"added\"");
  const auto missing = errors::testing::catch_error([&] { (void)any("q.js:nope"); });
  EXPECT_EQ(missing.tag, "FunctionNotFound");
  const auto no_module = errors::testing::catch_error([&] { (void)any("gone.js:f"); });
  EXPECT_EQ(no_module.tag, "ModuleNotFound");
}

TEST_P(ApplicationApiTest, FilesWithUploadTokens) {
  const auto root = common::components::ComponentId::root();
  const std::string token =
      keybroker::issue_store_file_authorization(broker_.function_runner_keybroker(), *od_->rt,
                                                od_->rt->unix_timestamp(), root)
          .token;
  EXPECT_EQ(run(api_->check_store_file_authorization(kHost, RequestId::from_str("r"), token,
                                                     std::chrono::seconds(3600))),
            root);
  EXPECT_TRUE(errors::testing::catch_error([&] {
                (void)run(api_->check_store_file_authorization(
                    kHost, RequestId::from_str("r"), "nonsense", std::chrono::seconds(3600)));
              }).thrown);

  std::vector<storage::StreamItem> chunks;
  chunks.emplace_back(storage::Bytes(std::string("file bytes")));
  const value::DeveloperDocumentId id = run(api_->store_file(
      kHost, RequestId::from_str("r"), "127.0.0.1:3210", root, 10, "text/plain",
      value::Sha256::hash(std::string_view("file bytes")), storage::stream_of(std::move(chunks))));
  file_storage::FileStream file =
      run(api_->get_file(kHost, RequestId::from_str("r"), "127.0.0.1:3210", root,
                         model::file_storage::types::FileStorageId::from_str(id.encode())));
  EXPECT_EQ(file.content_type()->text(), "text/plain");
  storage::StorageGetStream whole{file.content_length(), file.take_stream()};
  EXPECT_EQ(run(std::move(whole).collect()), "file bytes");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ApplicationApiTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace application_api_test
}  // namespace
}  // namespace quorva::application::api
