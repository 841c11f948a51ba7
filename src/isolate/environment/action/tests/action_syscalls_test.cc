// The system calls of actions against the real server side: the application function runner over
// a database on SQLite runs the nested queries and mutations (real isolates), schedules, cancels,
// stores and looks up files and makes function handles. A thin recorder in front of it keeps the
// requests a test needs to look at.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/application_function_runner/tests/callbacks_fixture.h"
#include "base/log/log.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/tests/database_test_util.h"
#include "errors/testing.h"
#include "file_storage/transactional_file_storage.h"
#include "isolate/environment/action/task_executor.h"
#include "isolate/environment/action/tests/action_test_fixture.h"
#include "isolate/environment/action/tests/http_app_bundle.h"
#include "keybroker/broker.h"
#include "keybroker/tokens.h"
#include "metrics/registry.h"
#include "model/tests/file_storage_test_util.h"

namespace quorva::isolate::action {
namespace {
namespace action_syscalls_test {

using application::application_function_runner::testing::CallbacksFixture;
using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentId;
using common::components::ComponentPath;
using common::components::Reference;
using common::identity::Identity;
using errors::testing::catch_error;
using isolate::testing::export_fn;
using isolate::testing::module;

CanonicalizedComponentFunctionPath root_fn(std::string_view path) {
  return {ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str(path)};
}

Identity user(std::string token = "token-text") {
  auto attributes = std::make_shared<sync_types::UserIdentityAttributes>(
      sync_types::UserIdentifier("https://issuer.quorva.test|user-1"));
  attributes->name = "Ada";
  common::identity::UserIdentity u{std::move(attributes)};
  u.raw_token = common::identity::RawToken(std::move(token));
  return Identity::User{std::move(u)};
}

Identity admin() {
  return Identity::InstanceAdmin{common::identity::AdminIdentity{
      "quorva-test",
      {common::identity::AdminIdentityPrincipal::Member{common::types::MemberId{1}}},
      {}}};
}

ComponentId child_component() {
  std::array<uint8_t, 16> b{};
  b[0] = 0xC0;
  b[15] = 7;
  return ComponentId::child(10001, b);
}

// The sample count of "udf_async_syscall_seconds" for `syscall` with `status`.
uint64_t samples(std::string_view syscall, std::string_view status) {
  std::istringstream text(::quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text());
  std::string line;
  const std::string a = "syscall=\"" + std::string(syscall) + "\"";
  const std::string b = "status=\"" + std::string(status) + "\"";
  while (std::getline(text, line)) {
    if (line.find("udf_async_syscall_seconds_count{") != std::string::npos &&
        line.find(a) != std::string::npos && line.find(b) != std::string::npos) {
      return std::stoull(line.substr(line.rfind(' ') + 1));
    }
  }
  return 0;
}

template <typename V, typename T, size_t I = 0>
constexpr size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
    return I;
  } else {
    return variant_index<V, T, I + 1>();
  }
}

// Forwards to the real server side; keeps what vector searches were asked.
class Recorder final : public udf::ActionCallbacks {
 public:
  explicit Recorder(std::shared_ptr<udf::ActionCallbacks> inner) : inner_(std::move(inner)) {}

  runtime::Future<udf::FunctionResult> execute_query(
      Identity identity, common::components::PublicFunctionPath path,
      sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context) override {
    query_identities.push_back(identity.variant().index());
    return inner_->execute_query(std::move(identity), std::move(path), std::move(args),
                                 std::move(context));
  }
  runtime::Future<udf::FunctionResult> execute_mutation(
      Identity identity, common::components::PublicFunctionPath path,
      sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context) override {
    return inner_->execute_mutation(std::move(identity), std::move(path), std::move(args),
                                    std::move(context));
  }
  runtime::Future<udf::FunctionResult> execute_action(
      Identity identity, common::components::PublicFunctionPath path,
      sync_types::SerializedArgs args,
      common::execution_context::ExecutionContext context) override {
    return inner_->execute_action(std::move(identity), std::move(path), std::move(args),
                                  std::move(context));
  }
  runtime::Future<std::optional<std::string>> storage_get_url(
      Identity identity, ComponentId component,
      model::file_storage::types::FileStorageId id) override {
    return inner_->storage_get_url(std::move(identity), std::move(component), std::move(id));
  }
  runtime::Future<void> storage_delete(Identity identity, ComponentId component,
                                       model::file_storage::types::FileStorageId id) override {
    return inner_->storage_delete(std::move(identity), std::move(component), std::move(id));
  }
  runtime::Future<std::optional<udf::ComponentFileEntry>> storage_get_file_entry(
      Identity identity, ComponentId component,
      model::file_storage::types::FileStorageId id) override {
    return inner_->storage_get_file_entry(std::move(identity), std::move(component), std::move(id));
  }
  runtime::Future<value::DeveloperDocumentId> storage_store_file_entry(
      Identity identity, ComponentId component,
      model::file_storage::types::FileStorageEntry entry) override {
    return inner_->storage_store_file_entry(std::move(identity), std::move(component),
                                            std::move(entry));
  }
  runtime::Future<value::DeveloperDocumentId> schedule_job(
      Identity identity, ComponentId component, CanonicalizedComponentFunctionPath path,
      sync_types::SerializedArgs args, runtime::UnixTimestamp ts,
      common::execution_context::ExecutionContext context) override {
    return inner_->schedule_job(std::move(identity), std::move(component), std::move(path),
                                std::move(args), ts, std::move(context));
  }
  runtime::Future<void> cancel_job(Identity identity, value::DeveloperDocumentId id) override {
    return inner_->cancel_job(std::move(identity), std::move(id));
  }
  runtime::Future<udf::VectorSearchResponse> vector_search(Identity identity,
                                                           json::Value request) override {
    vector_requests.push_back(json::to_string(request));
    return inner_->vector_search(std::move(identity), std::move(request));
  }
  runtime::Future<CanonicalizedComponentFunctionPath> lookup_function_handle(
      Identity identity, common::components::FunctionHandle handle) override {
    return inner_->lookup_function_handle(std::move(identity), std::move(handle));
  }
  runtime::Future<common::components::FunctionHandle> create_function_handle(
      Identity identity, CanonicalizedComponentFunctionPath path) override {
    return inner_->create_function_handle(std::move(identity), std::move(path));
  }

  std::vector<std::string> vector_requests;
  // The kind of identity each query was called with (the index in `Identity::Variant`).
  std::vector<size_t> query_identities;

 private:
  std::shared_ptr<udf::ActionCallbacks> inner_;
};

constexpr std::string_view kModule = R"(import { call } from './syscalls';
export const positional = { isQuery: true, invokeQuery: async (argsJson) => argsJson };
)";

// The functions the actions call.
std::string msgs_module() {
  return std::string(kModule) +
         export_fn("add", "mutation",
                   "const { _id } = await call('1.0/insert', { table: 'msgs', value: { n: args.n "
                   "} }); return _id;") +
         export_fn("get", "query",
                   "const d = await call('1.0/get', { id: args.id }); return d === null ? null : "
                   "d.n;") +
         export_fn("boom", "query", "throw new Error('boom ' + args.n);") +
         export_fn("who", "query", "return await call('1.0/getUserIdentity', {});") +
         export_fn("job", "query",
                   "const d = await call('1.0/get', { id: args.id, isSystem: true, version: "
                   "'1.50.0' }); return d === null ? null : d.state.kind;") +
         export_fn("later", "mutation", "return null;");
}

class ActionSyscallsTest : public CallbacksFixture {
 protected:
  void SetUp() override {
    CallbacksFixture::SetUp();
    push({module("msgs.js", msgs_module())});
    set_udf_config(runtime::UnixTimestamp::from_secs(1));
    record_handles("msgs.js", {"get"});
    recorder_ = std::make_shared<Recorder>(app_);
    files_ = std::make_shared<file_storage::TransactionalFileStorage>(
        od_->rt, store_,
        file_storage::QuorvaOrigin{
            std::string(application::application_function_runner::testing::kOrigin)});
  }

  // Runs the action `path` in the runner's isolate pool, its callbacks the real server side.
  testing::ActionRan run_action(std::string_view path, std::string args = "{}") {
    function_runner::RunFunctionArgs a =
        this->args(common::functions::UdfType::Action, od_->db->now_ts_for_reads(),
                   RunnerFixture::call(path, std::move(args)));
    auto [sender, receiver] = runtime::unbounded_channel<events::log_lines::LogLine>();
    a.log_sender.emplace(std::move(sender));
    function_runner::FunctionRunResult r = run(runner_->run_function(std::move(a)));
    auto* action = std::get_if<function_runner::FunctionOutcome::Action>(&r.outcome.v);
    if (action == nullptr) throw errors::Error("not an action outcome");
    return testing::ActionRan{std::move(action->outcome), {}};
  }

  // The recorder holds the runner: it goes first, so that the isolate workers can be joined.
  void TearDown() override {
    recorder_.reset();
    CallbacksFixture::TearDown();
  }

  std::shared_ptr<TaskExecutor> state(Identity identity = Identity::system(),
                                      ComponentId component = ComponentId::root()) {
    ActionServices services{.function_path = root_fn("acts.js:run")};
    services.identity = std::move(identity);
    services.component = component;
    services.context = common::execution_context::ExecutionContext::new_context(
        *od_->rt, common::execution_context::RequestId::from_str("quorva-request"), {},
        common::functions::FunctionCaller(common::functions::FunctionCaller::Action{}));
    services.file_storage = files_;
    services.action_callbacks = recorder_;
    services.usage_tracker = usage_;
    services.key_broker =
        std::make_shared<keybroker::FunctionRunnerKeyBroker>(broker_.function_runner_keybroker());
    services.deployment_name = "quorva-test";
    services.deployment_region = "local";
    services.deployment_class = "s16";
    auto resources = std::make_shared<SharedResources>();
    for (std::string_view f : {"msgs.js:add", "msgs.js:get", "msgs.js:boom", "msgs.js:who",
                               "msgs.js:job", "msgs.js:later", "msgs.js:positional"}) {
      resources->resources.emplace(
          Reference(Reference::Function{sync_types::CanonicalizedUdfPath::from_str(f)}),
          common::components::Resource(root_fn(f)));
    }
    resources->resources.emplace(Reference::from_str("_reference/componentArgument/limit"),
                                 common::components::Resource(value::QuorvaValue::float64(5)));
    auto [sender, receiver] = runtime::unbounded_spsc<TaskResponse>();
    receivers_.push_back(std::move(receiver));
    return std::make_shared<TaskExecutor>(
        od_->rt, std::move(services), std::make_shared<TaskOrder>(),
        std::make_shared<SharedSyscallTrace>(), std::move(resources),
        std::make_shared<SharedOriginOverride>(), std::make_shared<RouteCell>(), std::move(sender));
  }

  std::string call(TaskExecutor& s, std::string name, std::string_view args) {
    json::Value parsed = json::parse(args);
    return run(s.run_async_syscall(std::move(name), std::move(parsed)));
  }
  errors::testing::Caught fails(TaskExecutor& s, std::string name, std::string_view args) {
    return catch_error([&] { (void)call(s, std::move(name), args); });
  }

  keybroker::KeyBroker broker_{"quorva-test", keybroker::Secret({})};
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<file_storage::TransactionalFileStorage> files_;
  std::vector<runtime::UnboundedReceiver<TaskResponse>> receivers_;
  std::shared_ptr<database::UsageStatsTracker> usage_ =
      std::make_shared<database::UsageStatsTracker>();
};

TEST_P(ActionSyscallsTest, NestedQueriesAndMutations) {
  auto s = state();
  // A mutation commits before the action goes on: the next query sees its write.
  const std::string id =
      call(*s, "1.0/actions/mutation", R"({"name":"msgs.js:add","args":{"n":7}})");
  ASSERT_EQ(id.front(), '"');
  EXPECT_EQ(call(*s, "1.0/actions/query", R"({"name":"msgs:get","args":{"id":)" + id + "}}"),
            "7.0");
  // The array form of the record, and positional arguments passed on unchanged.
  EXPECT_EQ(call(*s, "1.0/actions/query", R"(["msgs.js:positional",null,null,[1,2]])"),
            "[1.0,2.0]");
  EXPECT_EQ(call(*s, "1.0/actions/query", R"({"name":"msgs.js:positional","args":{"a":1}})"),
            R"([{"a":1.0}])");
  // The nested function's own error, as the script would see it thrown.
  auto thrown = fails(*s, "1.0/actions/query", R"({"name":"msgs.js:boom","args":{"n":3}})");
  EXPECT_TRUE(thrown.thrown);
  EXPECT_NE(thrown.message.find("boom 3"), std::string::npos) << thrown.message;
  // The trace counts each call under its name, the failure as an error.
  const udf::SyscallTrace trace = s->syscall_trace().copy();
  ASSERT_TRUE(trace.calls().contains("1.0/actions/query"));
  EXPECT_EQ(trace.calls().at("1.0/actions/query").invocations, 4u);
  EXPECT_EQ(trace.calls().at("1.0/actions/query").errors, 1u);
  EXPECT_EQ(trace.calls().at("1.0/actions/mutation").invocations, 1u);
}

TEST_P(ActionSyscallsTest, NestedCallsSeeTheCallerOnlyFromTheRoot) {
  const std::string claims =
      R"({"name":"Ada","tokenIdentifier":"https://issuer.quorva.test|user-1"})";
  struct Case {
    std::string what;
    Identity identity;
    ComponentId component;
    std::string expected;
    size_t passed;  // the kind of identity the query gets
  };
  std::vector<Case> cases;
  using V = Identity::Variant;
  const size_t as_user = variant_index<V, Identity::User>();
  const size_t as_unknown = variant_index<V, Identity::Unknown>();
  cases.push_back({"user in root", user(), ComponentId::root(), claims, as_user});
  cases.push_back({"user in a child", user(), child_component(), "null", as_unknown});
  cases.push_back({"system in a child", Identity::system(), child_component(), "null", as_unknown});
  // An instance admin passes into any component.
  cases.push_back({"admin in a child", admin(), child_component(), "null",
                   variant_index<V, Identity::InstanceAdmin>()});
  // Each case with its own arguments: a cached result would hide whom the query saw.
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = state(std::move(c.identity), c.component);
    EXPECT_EQ(call(*s, "1.0/actions/query",
                   R"({"name":"msgs.js:who","args":{"case":)" + std::to_string(n++) + "}}"),
              c.expected);
    EXPECT_EQ(recorder_->query_identities.back(), c.passed);
  }
}

TEST_P(ActionSyscallsTest, ReferencesAndFunctionHandles) {
  auto s = state();
  // By reference; a name given too wins (the malformed reference is never parsed).
  const std::string id = call(*s, "1.0/actions/mutation",
                              R"({"reference":"_reference/function/msgs.js:add","args":{"n":1}})");
  EXPECT_EQ(call(*s, "1.0/actions/query",
                 R"({"name":"msgs.js:get","reference":"garbage","args":{"id":)" + id + "}}"),
            "1.0");
  // A handle made by name runs the same function; a given handle text comes back unchanged.
  const std::string handle = call(*s, "1.0/createFunctionHandle", R"({"name":"msgs.js:get"})");
  ASSERT_EQ(handle.rfind("\"function://", 0), 0u) << handle;
  EXPECT_EQ(call(*s, "1.0/actions/query",
                 R"({"functionHandle":)" + handle + R"(,"name":"not a path::","args":{"id":)" + id +
                     "}}"),
            "1.0");
  EXPECT_EQ(call(*s, "1.0/createFunctionHandle", R"({"functionHandle":"anything at all"})"),
            R"("anything at all")");

  struct Case {
    std::string name;
    std::string args;
    std::string tag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1.0/actions/query", R"({"name":"msgs.js:none","args":{}})", "InvalidReference",
       "Couldn't resolve api.msgs.none"},
      {"1.0/actions/action", R"({"reference":"_reference/componentArgument/limit","args":{}})",
       "InvalidFunction",
       "Resolved reference ctx.component.args.limit to " +
           value::QuorvaValue::float64(5).display() + ", not a function"},
      {"1.0/createFunctionHandle", R"({"reference":"_reference/childComponent/other/f"})",
       "InvalidReference", "Couldn't resolve other.f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto caught = fails(*s, c.name, c.args);
    EXPECT_TRUE(caught.bad_request);
    EXPECT_EQ(caught.tag, c.tag);
    EXPECT_EQ(caught.message, c.message);
  }
}

TEST_P(ActionSyscallsTest, ScheduleAndCancel) {
  auto s = state();
  const uint64_t at = clock_secs() + 3600;
  const std::string id =
      call(*s, "1.0/actions/schedule",
           R"({"name":"msgs.js:later","ts":)" + std::to_string(at) + R"(.5,"args":{}})");
  ASSERT_EQ(id.front(), '"');
  const std::string job = R"({"name":"msgs.js:job","args":{"id":)" + id + "}}";
  EXPECT_EQ(call(*s, "1.0/actions/query", job), R"("pending")");
  EXPECT_EQ(call(*s, "1.0/actions/cancel_job", R"({"id":)" + id + "}"), "null");
  EXPECT_EQ(call(*s, "1.0/actions/query", job), R"("canceled")");
}

TEST_P(ActionSyscallsTest, ArgumentErrorsNameTheCall) {
  auto s = state();
  struct Case {
    std::string name;
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1.0/actions/schedule", R"({"ts":1,"args":{}})",
       "Invalid arguments for `scheduler`: Missing required argument 'name'"},
      {"1.0/actions/query", R"({"args":{}})",
       "Invalid arguments for `runQuery`: Missing required argument 'name'"},
      {"1.0/actions/mutation", R"({"name":"msgs.js:add"})",
       "Invalid arguments for `runMutation`: missing field `args`"},
      {"1.0/actions/action", R"(["msgs.js:add",null])",
       "Invalid arguments for `runAction`: invalid length 2, expected struct RunActionArgs with 4 "
       "elements"},
      {"1.0/actions/query", "7",
       "Invalid arguments for `runQuery`: invalid type: integer `7`, expected struct RunQueryArgs"},
      {"1.0/actions/query", R"({"name":5,"args":{}})",
       "Invalid arguments for `runQuery`: invalid type: integer `5`, expected a string"},
      {"1.0/actions/schedule", R"({"name":"msgs.js:later","ts":-1,"args":{}})",
       "Invalid arguments for `ts`: cannot convert float seconds to Duration: value is negative"},
      // The reference is resolved before the time is read.
      {"1.0/actions/schedule", R"({"name":"msgs.js:none","ts":-1,"args":{}})",
       "Couldn't resolve api.msgs.none"},
      {"1.0/actions/cancel_job", R"({"id":"nope"})",
       "Invalid argument `id` for `db.cancel_job`: Unable to decode ID: Invalid ID length 4"},
      {"1.0/storageGetUrl", R"({"storageId":1})",
       "Invalid arguments for `storage.getUrl`: invalid type: integer `1`, expected a string"},
      {"1.0/storageDelete", "{}",
       "Invalid arguments for `storage.delete`: missing field `storageId`"},
      {"1.0/createFunctionHandle", "{}",
       "Invalid arguments for `createFunctionHandle`: Missing required argument 'name'"},
      {"1.0/actions/query", R"({"functionHandle":"nope","args":{}})",
       "Invalid arguments for `runQuery`: Invalid function handle nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto caught = fails(*s, c.name, c.args);
    EXPECT_TRUE(caught.bad_request);
    EXPECT_EQ(caught.message, c.message);
  }
}

TEST_P(ActionSyscallsTest, UnknownNamesAreRefusedUntraced) {
  auto s = state();
  for (std::string name : {"1.0/actions/Query", "1.0/actions/query ", "1.0/runUdf", ""}) {
    SCOPED_TRACE(name);
    const uint64_t before = samples(name, "error");
    auto caught = fails(*s, name, "{}");
    EXPECT_EQ(caught.tag, "UnknownAsyncOperation");
    EXPECT_EQ(caught.message, "Unknown async operation " + name);
    EXPECT_EQ(samples(name, "error"), before + 1);
  }
  auto audit = fails(*s, "1.0/auditLog", "{}");
  EXPECT_TRUE(audit.bad_request);
  EXPECT_EQ(audit.tag, "AuditLogNotSupportedInAction");
  EXPECT_EQ(audit.message, "Audit logging is not yet supported in actions");
  EXPECT_TRUE(s->syscall_trace().copy().calls().empty());
  // A known name is timed with its outcome.
  const uint64_t ok = samples("1.0/getDeploymentMetadata", "success");
  (void)call(*s, "1.0/getDeploymentMetadata", "{}");
  EXPECT_EQ(samples("1.0/getDeploymentMetadata", "success"), ok + 1);
}

TEST_P(ActionSyscallsTest, StoredFiles) {
  auto s = state();
  const model::file_storage::FileStorageEntry stored =
      model::file_storage::testing::entry(1, 11, std::nullopt);
  (void)run(app_->storage_store_file_entry(Identity::system(), ComponentId::root(), stored));
  const std::string uuid = stored.storage_id.to_string();
  const std::string arg = R"({"storageId":")" + uuid + R"("})";
  EXPECT_EQ(call(*s, "1.0/storageGetMetadata", arg),
            R"({"storageId":")" + uuid + R"(","sha256":")" + stored.sha256.as_hex() +
                R"(","size":11,"contentType":null})");
  EXPECT_EQ(call(*s, "1.0/storageGetUrl", arg),
            "\"" + std::string(application::application_function_runner::testing::kOrigin) +
                "/api/storage/" + uuid + "\"");
  EXPECT_EQ(call(*s, "1.0/storageDelete", arg), "null");
  EXPECT_EQ(call(*s, "1.0/storageGetMetadata", arg), "null");
  EXPECT_EQ(call(*s, "1.0/storageGetUrl", arg), "null");
}

TEST_P(ActionSyscallsTest, UploadUrlsOnTheOverrideOrigin) {
  auto s = state(Identity::system(), child_component());
  const auto token_of = [](const std::string& url, std::string_view origin) {
    const std::string prefix = "\"" + std::string(origin) + "/api/storage/upload?token=";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return url.substr(prefix.size(), url.size() - prefix.size() - 1);
  };
  // The argument is not read, whatever it is.
  const std::string plain = call(*s, "1.0/storageGenerateUploadUrl", "[1,2,3]");
  const std::string token =
      token_of(plain, application::application_function_runner::testing::kOrigin);
  EXPECT_EQ(keybroker::check_store_file_authorization(broker_, *od_->rt, token,
                                                      std::chrono::seconds(3600)),
            child_component());
  {
    std::lock_guard lock(s->origin_override().mu);
    s->origin_override().url = "https://api.quorva.test";
  }
  (void)token_of(call(*s, "1.0/storageGenerateUploadUrl", "null"), "https://api.quorva.test");
}

TEST_P(ActionSyscallsTest, VectorSearchRunsInTheActionsComponent) {
  auto s = state();
  auto caught = fails(
      *s, "1.0/actions/vectorSearch",
      R"({"query":{"indexName":"msgs.by_v","componentId":"elsewhere","limit":3,"vector":[1,2],"expressions":[]}})");
  // No such index on the server: its error comes back unchanged.
  EXPECT_TRUE(caught.thrown);
  ASSERT_EQ(recorder_->vector_requests.size(), 1u);
  EXPECT_EQ(recorder_->vector_requests[0].find("elsewhere"), std::string::npos)
      << recorder_->vector_requests[0];
  EXPECT_NE(recorder_->vector_requests[0].find(R"("componentId":null)"), std::string::npos)
      << recorder_->vector_requests[0];
  // A request that is not an object is the reader's own error, not an argument error.
  auto bad = fails(*s, "1.0/actions/vectorSearch", "5");
  EXPECT_FALSE(bad.bad_request);
  EXPECT_NE(bad.message.find("expected struct VectorSearchRequest"), std::string::npos)
      << bad.message;
  EXPECT_EQ(recorder_->vector_requests.size(), 1u);
}

TEST_P(ActionSyscallsTest, Metadata) {
  auto s = state(user("tok-1"));
  EXPECT_EQ(call(*s, "1.0/getRequestMetadata", "[]"),
            R"({"ip":null,"userAgent":null,"requestId":"quorva-request",)"
            R"("scheduledFunctionId":null,"authToken":"tok-1"})");
  EXPECT_EQ(call(*s, "1.0/getFunctionMetadata", "7"), R"({"name":"acts:run","componentPath":""})");
  EXPECT_EQ(call(*s, "1.0/getDeploymentMetadata", "{}"),
            R"({"name":"quorva-test","region":"local","class":"s16"})");
}

TEST_P(ActionSyscallsTest, UserIdentityByKind) {
  const std::string claims =
      R"({"tokenIdentifier":"https://issuer.quorva.test|user-1","name":"Ada"})";
  common::identity::Identity::ActingUser acting{
      std::get<Identity::InstanceAdmin>(admin().variant()).admin,
      std::get<Identity::User>(user().variant()).user.attributes};
  struct Case {
    std::string what;
    Identity identity;
    std::string identity_json;
    std::string auth_token;
  };
  std::vector<Case> cases;
  cases.push_back({"user", user("tok-2"), claims, R"("tok-2")"});
  cases.push_back({"admin acting as a user", acting, claims, "null"});
  cases.push_back({"admin", admin(), "null", "null"});
  cases.push_back({"system", Identity::system(), "null", "null"});
  cases.push_back({"no credential", Identity::unknown(), "null", "null"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = state(std::move(c.identity));
    EXPECT_EQ(call(*s, "1.0/getUserIdentity", "{}"), c.identity_json);
    const std::string request = call(*s, "1.0/getRequestMetadata", "{}");
    EXPECT_NE(request.find(R"("authToken":)" + c.auth_token + "}"), std::string::npos) << request;
  }

  // A credential that failed: its error, counted and logged at each call.
  auto s = state(Identity::unknown(
      errors::ErrorMetadata::unauthenticated("InvalidAuthHeader", "Could not parse the token")));
  log::CapturedLogs logs;
  const auto count = [] {
    std::istringstream text(::quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text());
    std::string line;
    while (std::getline(text, line)) {
      if (line[0] != '#' &&
          line.find("_http_action_with_unknown_identity_total ") != std::string::npos) {
        return std::stod(line.substr(line.rfind(' ') + 1));
      }
    }
    return 0.0;
  };
  const double before = count();
  for (int i = 0; i < 2; ++i) {
    auto caught = fails(*s, "1.0/getUserIdentity", "{}");
    EXPECT_EQ(caught.tag, "InvalidAuthHeader");
    EXPECT_EQ(caught.message, "Could not parse the token");
    EXPECT_FALSE(caught.bad_request);
  }
  EXPECT_EQ(count(), before + 2);
  EXPECT_TRUE(logs.contains(log::Level::info,
                            "Http Action called getUserIdentity with unknown identity: "
                            "InvalidAuthHeader"));
  EXPECT_NE(call(*s, "1.0/getRequestMetadata", "{}").find(R"("authToken":null)"),
            std::string::npos);
  EXPECT_EQ(s->syscall_trace().copy().calls().at("1.0/getUserIdentity").errors, 2u);
}

// The same calls from a script in a real isolate, through the action environment's executor.
TEST_P(ActionSyscallsTest, FromAnActionInItsIsolate) {
  using testing::action_fn;
  push({module("msgs.js", msgs_module()),
        module("acts.js",
               "import { call } from './syscalls';\n" +
                   action_fn("nested",
                             "const id = await call('1.0/actions/mutation', { name: 'msgs:add', "
                             "args: { n: 4 } }); return await call('1.0/actions/query', { name: "
                             "'msgs:get', args: { id } });") +
                   action_fn("caught",
                             "try { await call('1.0/actions/query', { name: 'msgs:boom', args: { "
                             "n: 2 } }); return 'no'; } catch (e) { return e.message; }") +
                   action_fn("jobs",
                             "const id = await call('1.0/actions/schedule', { name: 'msgs:later', "
                             "ts: Date.now() / 1000 + 3600, args: {} }); const job = { name: "
                             "'msgs:job', args: { id } }; const before = await "
                             "call('1.0/actions/query', job); await call('1.0/actions/cancel_job', "
                             "{ id }); return [before, await call('1.0/actions/query', job)];") +
                   action_fn("meta",
                             "return [await call('1.0/getFunctionMetadata', {}), await "
                             "call('1.0/getDeploymentMetadata', []), await "
                             "call('1.0/getUserIdentity', {})];") +
                   action_fn("nestedAction",
                             "return await call('1.0/actions/action', { name: 'acts:meta', args: "
                             "{} });") +
                   action_fn("refused",
                             "try { await call('1.0/actions/Query', {}); } catch (e) { return "
                             "e.message; }"))});
  const std::string meta =
      R"([{"componentPath":"","name":"acts:meta"},{"class":"s16","name":"quorva-test","region":null},null])";
  struct Case {
    const char* path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"acts.js:nested", "4.0"},
      // The nested function's error as the script sees it (the error's display text).
      {"acts.js:caught", R"("Uncaught Error: boom 2\n")"},
      {"acts.js:jobs", R"(["pending","canceled"])"},
      {"acts.js:meta", meta},
      {"acts.js:nestedAction", meta},
      {"acts.js:refused", R"("Unknown async operation 1.0/actions/Query")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_action(c.path).value(), c.expected) << c.path;
  }
}

using ::quorva::isolate::testing::http_app_bundle;

// A vector index of the database, searched from an action through our server library's action
// context. The index is enabled without a disk segment, so the documents written after it live
// in its memory part.
TEST_P(ActionSyscallsTest, VectorSearchFromTheActionContextFindsIndexedDocuments) {
  namespace cbm = common::bootstrap_model;
  namespace si = common::search_index;
  using common::functions::UdfType;
  model::modules::AnalyzeResults analysis;
  analysis.emplace(sync_types::CanonicalizedModulePath::from_str("msgs.js"),
                   analyze(msgs_module()));
  model::modules::AnalyzedModule calls;
  for (const auto& [name, kind] :
       {std::pair{"nearest", UdfType::Action}, std::pair{"authorOf", UdfType::Query}}) {
    calls.functions.push(model::modules::AnalyzedFunction::make(
        sync_types::FunctionName::from_str(name), std::nullopt, kind,
        model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
        model::modules::ReturnsValidator::unvalidated()));
  }
  analysis.emplace(sync_types::CanonicalizedModulePath::from_str("calls.js"), std::move(calls));
  push({module("msgs.js", msgs_module()),
        model::config::ModuleConfig{sync_types::ModulePath::from_str("calls.js"),
                                    model::modules::ModuleSource(http_app_bundle("calls.js")),
                                    http_app_bundle("calls.js.map"),
                                    common::functions::ModuleEnvironment::Isolate}},
       std::move(analysis));

  const value::TableNamespace global = value::TableNamespace::global();
  const si::VectorIndexSpec spec{si::VectorDimensions::try_from(3),
                                 value::FieldPath::from_str("embedding"),
                                 {value::FieldPath::from_str("author")}};
  // Where the index's disk segments would be kept; it holds none here.
  od_->db->set_search_storage(storage::LocalDirStorage::for_use_case(
      od_->rt, storage_dir_.path(), storage::StorageUseCase::SearchIndexes));
  run(database::testing::create_table(*od_->db, "docs"));
  std::optional<value::ResolvedDocumentId> index_doc;
  {
    database::Transaction tx = begin();
    index_doc = run(database::bootstrap_model::IndexModel(tx).add_application_index(
        global,
        cbm::DeveloperIndexMetadata{
            common::types::IndexName::create(value::TableName::from_str("docs"), "by_embedding"),
            cbm::IndexConfig{cbm::IndexConfig::Vector{
                spec, si::VectorIndexState{si::VectorIndexState::Backfilling{}}}}}));
    commit(std::move(tx));
  }
  od_->db->start_search_and_vector_bootstrap();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (od_->db->latest_snapshot().vector_indexes.is_bootstrapping()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the vector bootstrap did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The index's snapshot: a write after the bootstrap, a document the index leaves out.
  std::optional<sync_types::Timestamp> snapshot_ts;
  {
    database::Transaction tx = begin();
    (void)run(database::testing::insert_doc(
        tx, "docs", value::object_from_internal_json(json::parse(R"({"author":"unindexed"})"))));
    snapshot_ts = run(od_->db->commit_with_write_source(std::move(tx), "test"));
  }
  const si::VectorIndexSnapshot empty{si::VectorIndexSnapshotData::multi_segment({}), *snapshot_ts};
  for (si::VectorIndexState state :
       {si::VectorIndexState{si::VectorIndexState::Backfilled{empty, false}},
        si::VectorIndexState{si::VectorIndexState::SnapshottedAt{empty}}}) {
    database::Transaction tx = begin();
    cbm::IndexConfig config{cbm::IndexConfig::Vector{spec, std::move(state)}};
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"),
                   common::types::MaybeValue(config.to_value()));
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, global)
                  .patch(*index_doc, database::PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }
  {
    database::Transaction tx = begin();
    for (const char* doc :
         {R"({"author":"east","embedding":[1.0,0.0,0.0]})",
          R"({"author":"north","embedding":[0.0,1.0,0.0]})",
          R"({"author":"northeast","embedding":[0.6,0.8,0.0]})", R"({"author":"unindexed"})"}) {
      (void)run(database::testing::insert_doc(tx, "docs",
                                              value::object_from_internal_json(json::parse(doc))));
    }
    commit(std::move(tx));
  }

  struct Case {
    std::string args;
    std::vector<std::string> authors;
    std::vector<double> scores;
  };
  const std::vector<Case> cases = {
      // Best first, cut at the limit of two.
      {R"({"vector":[1.0,0.0,0.0]})", {"east", "northeast"}, {1.0, 0.6}},
      {R"({"vector":[0.0,2.0,0.0]})", {"north", "northeast"}, {1.0, 0.8}},
      // The filter field keeps one author's documents only.
      {R"({"vector":[1.0,0.0,0.0],"author":"north"})", {"north"}, {0.0}},
      {R"({"vector":[1.0,0.0,0.0],"author":"nobody"})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing::ActionRan ran = run_action("calls.js:nearest", c.args);
    ASSERT_FALSE(ran.outcome.is_error()) << ran.value();
    const json::Value hits = json::parse(ran.value());
    ASSERT_TRUE(hits.is_array()) << ran.value();
    ASSERT_EQ(hits.as_array().size(), c.authors.size()) << ran.value();
    for (size_t i = 0; i < c.authors.size(); ++i) {
      EXPECT_EQ(hits.as_array()[i].find("author")->as_string(), c.authors[i]);
      EXPECT_NEAR(hits.as_array()[i].find("score")->as_number().as_double(), c.scores[i], 1e-4);
    }
  }
}


INSTANTIATE_TEST_SUITE_P(Sqlite, ActionSyscallsTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace action_syscalls_test
}  // namespace
}  // namespace quorva::isolate::action
