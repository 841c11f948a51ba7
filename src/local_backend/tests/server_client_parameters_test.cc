// What a client sends the `quorva-backend` binary that does not parse: every parameter a route
// reads (path, query, body, headers) answered with its 4xx and the route's tag, nothing written,
// no ERROR in the server's log and the server still serving. One table for the route table, one
// for the routes that take a time or a duration, where a value the server cannot hold in its
// signed 64-bit nanoseconds is refused before any conversion (a signed overflow ended the
// sanitizer server).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "keybroker/tokens.h"
#include "local_backend/tests/backend_server.h"
#include "runtime/testing.h"
#include "value/id_v6.h"

namespace quorva::local_backend {
namespace {
namespace server_client_parameters_test {

using testing::BackendServer;
using namespace std::chrono_literals;

// Every byte but letters and digits as %XX.
std::string percent_encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

struct Row {
  Row(std::string m, std::string t, std::optional<std::string> b, int s, std::string c,
      std::optional<std::vector<std::string>> h = std::nullopt)
      : method(std::move(m)), target(std::move(t)), body(std::move(b)), status(s),
        code(std::move(c)), headers(std::move(h)) {}
  std::string method;
  std::string target;
  std::optional<std::string> body;
  int status;
  std::string code;
  // Replaces the admin key's Authorization header (the action callbacks carry their own).
  std::optional<std::vector<std::string>> headers;
};

class ClientParametersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<BackendServer>();
    key_ = server_->admin_key();
    // A completed export, and the id of a `_storage` document that no export has.
    ASSERT_EQ(call("POST", "/api/export/request/zip").status, 200);
    const json::Value events = json::parse(call("GET", "/api/v1/list_audit_log_events?from=0").body);
    for (const json::Value& e : events.find("items")->as_array()) {
      if (e.find("action")->as_string() == "request_export") {
        export_id_ = e.find("metadata")->find("id")->as_string();
      }
    }
    ASSERT_FALSE(export_id_.empty());
    for (int i = 0; i < 600 && call("GET", "/api/export/zip/" + export_id_).status != 200; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(call("GET", "/api/export/zip/" + export_id_).status, 200) << server_->log();
    std::array<uint8_t, 16> bytes{};
    bytes.fill(7);
    storage_id_ =
        value::DeveloperDocumentId(value::TableNumber::try_from(540), value::InternalId(bytes))
            .encode();
    const testing::Reply upload = call("POST", "/api/import/start_upload");
    ASSERT_EQ(upload.status, 200) << upload.body;
    upload_token_ = json::parse(upload.body).find("uploadToken")->as_string();
  }
  static void TearDownTestSuite() { server_.reset(); }

  static testing::Reply call(const std::string& method, const std::string& target,
                             std::optional<std::string> body = std::nullopt,
                             std::optional<std::vector<std::string>> headers = std::nullopt) {
    std::vector<std::string> head =
        headers.value_or(std::vector<std::string>{"Authorization: Quorva " + key_});
    if (body) head.push_back("Content-Type: application/json");
    return testing::fetch(server_->port(), method, target, head, body);
  }

  static std::string code_of(const testing::Reply& reply) {
    try {
      const json::Value v = json::parse(reply.body);
      if (const json::Value* code = v.find("code")) return code->as_string();
    } catch (const errors::Error&) {
    }
    return "";
  }

  // The answers that break the rows, each row's own line.
  static std::string mismatches(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& row : rows) {
      const testing::Reply reply = call(row.method, row.target, row.body, row.headers);
      const std::string code = code_of(reply);
      if (reply.status != row.status || code != row.code) {
        out += row.method + " " + row.target + " " + row.body.value_or("") + "\n  want " +
               std::to_string(row.status) + " " + row.code + ", got " +
               std::to_string(reply.status) + " " + reply.body.substr(0, 300) + "\n";
      }
    }
    return out;
  }

  // What the rows may not change: the audit log (every administrative write records one) and the
  // user tables (imports write none).
  static std::string written_state() {
    return call("GET", "/api/v1/list_audit_log_events?from=0").body + "\n" +
           call("GET", "/api/shapes2").body;
  }

  // The server serves on, and logged no error since byte `from` of its log.
  static void expect_clean_log(size_t from) {
    EXPECT_FALSE(server_->exited());
    EXPECT_EQ(call("GET", "/instance_name", std::nullopt, std::vector<std::string>{}).status, 200);
    std::istringstream lines(server_->log().substr(from));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" ERROR ") != std::string::npos) ADD_FAILURE() << line;
    }
  }

  static std::unique_ptr<BackendServer> server_;
  static std::string key_;
  static std::string export_id_;
  static std::string storage_id_;
  static std::string upload_token_;
};
std::unique_ptr<BackendServer> ClientParametersTest::server_;
std::string ClientParametersTest::key_;
std::string ClientParametersTest::export_id_;
std::string ClientParametersTest::storage_id_;
std::string ClientParametersTest::upload_token_;

TEST_F(ClientParametersTest, EveryParsedParameterThatDoesNotParseIsTheClientsError) {
  const std::string window =
      "window=" + std::string(R"(%7B%22start%22:%7B%22secs_since_epoch%22:1,%22nanos_since_epoch%22:0%7D,)") +
      R"(%22end%22:%7B%22secs_since_epoch%22:61,%22nanos_since_epoch%22:0%7D,%22num_buckets%22:6%7D)";
  const std::string dotdot_token = R"({"objectKey":"../../etc/x","filepath":"/tmp/x"})";
  const auto stream = [](const std::string& streams, const std::string& messages) {
    return R"({"tables":)" + streams + R"(,"messages":)" + messages + "}";
  };
  const std::string good_stream = R"({"t":{"jsonSchema":{}}})";
  const std::string callback_token = [] {
    auto rt = runtime::TestRuntime::make(0, std::chrono::system_clock::now());
    keybroker::KeyBroker broker(std::string(testing::kInstanceName),
                                keybroker::Secret::try_from(server_->secret()));
    return keybroker::issue_action_token(broker, *rt, common::components::ComponentId::root());
  }();
  const std::vector<std::string> callback = {"Quorva-Action-Callback-Token: " + callback_token};
  const auto with = [](std::vector<std::string> headers, std::string more) {
    headers.push_back(std::move(more));
    return headers;
  };

  const std::string before = written_state();
  const size_t log_from = server_->log().size();
  const std::vector<Row> rows = {
      // Snapshot exports: ids that are no export, a `_storage` document's among them.
      {"POST", "/api/export/set_expiration/not-an-id", R"({"expirationTsNs":1})", 400,
       "BadSnapshotId"},
      {"POST", "/api/export/set_expiration/" + storage_id_, R"({"expirationTsNs":1})", 404,
       "ExportNotFound"},
      {"POST", "/api/export/cancel/not-an-id", std::nullopt, 400, "BadSnapshotId"},
      {"POST", "/api/export/cancel/" + storage_id_, std::nullopt, 404, "ExportNotFound"},
      {"POST", "/api/export/cancel/" + export_id_, std::nullopt, 400, "CannotCancelExport"},
      {"POST", "/api/export/request/zip?component=garbage", std::nullopt, 400,
       "InvalidComponentId"},
      {"POST", "/api/export/request/zip?component=" + storage_id_, std::nullopt, 404,
       "ComponentNotFound"},
      {"POST", "/api/export/request/zip?includeStorage=maybe", std::nullopt, 400, "BadQueryArgs"},
      // Snapshot imports: upload and part tokens the store never issued.
      {"POST", "/api/import/upload_part?uploadToken=garbage&partNumber=1", "x", 400,
       "InvalidUploadToken"},
      {"POST", "/api/import/upload_part?uploadToken=" + percent_encoded(dotdot_token) + "&partNumber=1",
       "x", 400, "InvalidUploadToken"},
      {"POST", "/api/import/upload_part?uploadToken=x&partNumber=65536", "x", 400,
       "BadQueryArgs"},
      {"POST", "/api/import/upload_part?uploadToken=" + percent_encoded(upload_token_) + "&partNumber=0",
       "x", 200, ""},
      {"POST", "/api/import/finish_upload",
       R"({"import":{"format":"zip"},"uploadToken":"garbage","partTokens":[]})", 400,
       "InvalidUploadToken"},
      {"POST", "/api/import/finish_upload",
       R"({"import":{"format":"zip"},"uploadToken":)" + json::to_string(json::Value(upload_token_)) +
           R"(,"partTokens":["7"]})",
       400, "InvalidPartToken"},
      {"POST", "/api/import/finish_upload",
       R"({"import":{"format":"zip"},"uploadToken":)" + json::to_string(json::Value(upload_token_)) +
           R"(,"partTokens":["x"]})",
       400, "InvalidPartToken"},
      {"POST", "/api/perform_import", R"({"importId":"garbage"})", 400, "InvalidImport"},
      {"POST", "/api/cancel_import", R"({"importId":"garbage"})", 400, "InvalidImport"},
      {"POST", "/api/import?format=csv&tableName=no%20table", "a\n1\n", 400, "ImportInvalidName"},
      // Application metrics: windows, metrics and function names that do not parse.
      {"GET", "/api/app_metrics/udf_rate?udfPath=m:f&metric=invocations&window=notjson", std::nullopt, 400,
       "BadQueryArgs"},
      {"GET", "/api/app_metrics/udf_rate?udfPath=m:f&metric=invocations&window=%7B%7D", std::nullopt, 400,
       "BadQueryArgs"},
      {"GET", "/api/app_metrics/udf_rate?udfPath=m:f&metric=nothing&" + window, std::nullopt, 400,
       "BadQueryArgs"},
      {"GET", "/api/app_metrics/udf_rate?udfPath=m:f&metric=invocations&udfType=Cron&" + window, {},
       400, "BadQueryArgs"},
      {"GET", "/api/app_metrics/udf_rate?udfPath=::&metric=invocations&" + window, std::nullopt, 400,
       "BadQueryArgs"},
      {"GET", "/api/app_metrics/function_call_count_top_k?window=notjson", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/app_metrics/function_call_count_top_k?k=0&" + window, std::nullopt, 400,
       "InvalidTopKParameter"},
      {"GET", "/api/app_metrics/failure_percentage_top_k?window=%7B%7D", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/app_metrics/table_rate?name=no%20table&metric=rowsRead&" + window, std::nullopt, 400,
       "BadQueryArgs"},
      {"GET", "/api/app_metrics/table_rate?name=t&metric=nothing&" + window, std::nullopt, 400,
       "BadQueryArgs"},
      {"GET", "/api/app_metrics/latency_percentiles?udfPath=m:f&percentiles=notjson&" + window, {},
       400, "BadQueryArgs"},
      {"GET", "/api/app_metrics/latency_percentiles?udfPath=m:f&percentiles=%5B1,2,3,4,5,6%5D&" +
                  window,
       std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/app_metrics/scheduled_job_lag?window=1", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/app_metrics/function_concurrency?window=%5B%5D", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/app_metrics/subscription_invalidations_top_k?udfPath=::&" + window, std::nullopt, 400,
       "BadQueryArgs"},
      // The dashboard's component ids and table names.
      {"GET", "/api/shapes2?component=garbage", std::nullopt, 400, "InvalidComponentId"},
      {"GET", "/api/get_indexes?componentId=garbage", std::nullopt, 400, "InvalidComponentId"},
      {"POST", "/api/delete_tables", R"({"tableNames":["no table"]})", 400, "InvalidTableName"},
      {"POST", "/api/delete_tables", R"({"tableNames":["_storage"]})", 400,
       "CannotDeleteSystemTable"},
      {"POST", "/api/delete_tables", R"({"tableNames":[],"componentId":"garbage"})", 400,
       "InvalidComponentId"},
      {"POST", "/api/delete_tables", R"({"tableNames":[],"componentId":")" + storage_id_ + "\"}",
       404, "ComponentNotFound"},
      {"POST", "/api/delete_component", R"({"componentId":"garbage"})", 400, "InvalidComponentId"},
      {"POST", "/api/delete_component", R"({"componentId":")" + storage_id_ + "\"}", 404,
       "ComponentNotFound"},
      {"POST", "/api/delete_component", "{}", 400, "CannotDeleteRootComponent"},
      {"POST", "/api/delete_scheduled_functions_table", R"({"componentId":")" + storage_id_ + "\"}",
       404, "ComponentNotFound"},
      {"POST", "/api/cancel_job", R"({"id":"garbage"})", 400, "InvalidId"},
      {"POST", "/api/cancel_job", R"({"id":"garbage","componentId":"garbage"})", 400,
       "InvalidComponentId"},
      {"POST", "/api/cancel_all_jobs", R"({"componentId":"garbage"})", 400, "InvalidComponentId"},
      {"GET", "/api/stream_function_logs?cursor=0&sessionId=garbage&clientRequestCounter=1", std::nullopt, 400,
       "BadQueryArgs"},
      {"GET", "/api/schema_state/garbage", std::nullopt, 400, "InvalidSchemaId"},
      // The public API's timestamp.
      {"POST", "/api/query_at_ts", R"({"path":"m:f","args":{},"ts":"garbage"})", 400,
       "InvalidTimestamp"},
      {"POST", "/api/query_at_ts", R"({"path":"m:f","args":{},"ts":"AAAA"})", 400,
       "InvalidTimestamp"},
      {"POST", "/api/query_at_ts", R"({"path":"m:f","args":{},"ts":"//////////8="})", 400,
       "InvalidTimestamp"},
      // The streaming import: malformed records and streams are the body's fault.
      {"POST", "/api/streaming_import/import_airbyte_records",
       stream(good_stream, R"([{"tableName":"t"}])"), 400, "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       stream(good_stream, R"([{"data":{}}])"), 400, "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       stream(good_stream, R"([{"tableName":7,"data":{}}])"), 400, "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records", stream(good_stream, "[7]"), 400,
       "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records", stream(good_stream, R"([["t"]])"),
       400, "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records", stream(R"({"t":{}})", "[]"), 400,
       "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       stream(R"({"t":{"primaryKey":"id","jsonSchema":{}}})", "[]"), 400, "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       stream(R"({"t":{"primaryKey":[[1]],"jsonSchema":{}}})", "[]"), 400, "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       stream(R"({"t":{"primaryKey":[[]],"jsonSchema":{}}})", "[]"), 400, "InvalidPrimaryKey"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       stream(R"({"t":{"primaryKey":[["a-b"]],"jsonSchema":{}}})", "[]"), 400,
       "InvalidPrimaryKey"},
      {"POST", "/api/streaming_import/import_airbyte_records", stream(R"({"t":null})", "[]"), 400,
       "BadJsonBody"},
      {"PUT", "/api/streaming_import/add_primary_key_indexes", R"({"indexes":{"t":[[]]}})", 400,
       "InvalidPrimaryKey"},
      // The rest of the route table, one parameter each.
      {"GET", "/api/v1/list_audit_log_events?from=abc", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/v1/list_audit_log_events?from=0&limit=0", std::nullopt, 400, "LimitOutOfRange"},
      {"GET", "/api/v1/list_audit_log_events?from=0&cursor=garbage", std::nullopt, 400, "InvalidCursor"},
      {"GET", "/api/v1/get_log_stream/garbage", std::nullopt, 400, "InvalidLogStreamId"},
      {"GET", "/api/v1/get_log_stream/" + storage_id_, std::nullopt, 404, "LogStreamDoesntExist"},
      {"POST", "/api/v1/delete_log_stream/garbage", "{}", 400, "InvalidLogStreamId"},
      {"POST", "/api/v1/rotate_webhook_secret/garbage", "{}", 400, "InvalidLogStreamId"},
      {"POST", "/api/v1/create_log_stream", R"({"logStreamType":"webhook","url":"not a url","format":"json"})",
       400, "InvalidWebhookUrl"},
      {"POST", "/api/v1/delete_usage_limit/garbage", "{}", 400, "InvalidId"},
      {"POST", "/api/v1/update_environment_variables", R"({"changes":[{"name":"1bad","value":"x"}]})",
       400, "EnvironmentVariableNameInvalid"},
      {"POST", "/api/v1/update_canonical_url", R"({"requestDestination":"nowhere"})", 400,
       "BadJsonBody"},
      {"GET", "/api/document_deltas?cursor=abc", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/document_deltas?cursor=0&format=bogus", std::nullopt, 400, "BadFormat"},
      {"GET", "/api/list_snapshot?snapshot=abc", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/list_snapshot?cursor=garbage", std::nullopt, 400, "InvalidListSnapshotCursor"},
      {"GET", "/api/json_schemas?format=bogus", std::nullopt, 400, "BadFormat"},
      {"POST", "/api/v1/data/sync", R"({"cursor":"zz"})", 400, "InvalidDataSyncCursor"},
      {"GET", "/api/v1/data/sync/garbage", std::nullopt, 404, "DataSyncNotFound"},
      {"POST", "/api/query", R"({"path":"m::f","args":{}})", 400, "BadQuorvaFunctionIdentifier"},
      {"POST", "/api/query", R"({"path":"m:f","args":{},"format":"bogus"})", 400, "BadFormat"},
      {"GET", "/api/query?path=m:f&args=notjson", std::nullopt, 400, "BadQueryArgs"},
      {"GET", "/api/storage/garbage", std::nullopt, 400, "InvalidStoragePath"},
      {"GET", "/api/storage/00000000-0000-4000-8000-000000000000?component=garbage", std::nullopt, 400,
       "InvalidComponentId"},
      {"POST", "/api/storage/upload?token=garbage", "x", 401, "StorageTokenInvalid"},
      // The action callbacks: tokens and the execution headers.
      {"POST", "/api/actions/query", R"({"path":"m:f","args":{}})", 401, "BadActionCallbackToken",
       std::vector<std::string>{}},
      {"POST", "/api/actions/query", R"({"path":"m:f","args":{}})", 401, "BadActionCallbackToken",
       std::vector<std::string>{"Quorva-Action-Callback-Token: garbage"}},
      {"POST", "/api/actions/query", R"({"path":"m:f","args":{}})", 400, "BadCallbackHeader",
       with(callback, "Quorva-Execution-Id: not-a-uuid")},
      {"POST", "/api/actions/query", R"({"path":"m:f","args":{}})", 400, "BadCallbackHeader",
       with(callback, "Quorva-Parent-Scheduled-Job: garbage")},
      {"POST", "/api/actions/mutation",
       R"({"path":"m:f","args":{},"mutationIdentifier":{"sessionId":"garbage","requestId":1}})",
       400, "InvalidSessionId", callback},
  };
  EXPECT_EQ(mismatches(rows), "");
  EXPECT_EQ(written_state(), before);
  expect_clean_log(log_from);
}

TEST_F(ClientParametersTest, TimesTheServerCannotHoldAreRefused) {
  const auto truncate = [](const std::string& before) {
    return R"({"tableName":"events","deleteType":"HardDelete","deleteBefore":")" + before + "\"}";
  };
  const auto metrics = [](uint64_t end_secs) {
    return "/api/app_metrics/scheduled_job_lag?window=%5B%5B0,0%5D,%5B" + std::to_string(end_secs) +
           ",0%5D,6%5D";
  };
  const std::string before = written_state();
  const size_t log_from = server_->log().size();
  const std::vector<Row> rows = {
      // The system clock's range is 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
      {"POST", "/api/streaming_import/fivetran_truncate_table", truncate("0000-01-01T00:00:00Z"),
       400, "BadJsonBody"},
      {"POST", "/api/streaming_import/fivetran_truncate_table", truncate("2300-01-01T00:00:00Z"),
       400, "BadJsonBody"},
      {"POST", "/api/streaming_import/fivetran_truncate_table", truncate("1677-09-21T00:12:43Z"),
       400, "BadJsonBody"},
      {"POST", "/api/streaming_import/fivetran_truncate_table",
       truncate("2262-04-11T23:47:16.854775808Z"), 400, "BadJsonBody"},
      {"POST", "/api/streaming_import/fivetran_truncate_table",
       truncate("2262-04-12T01:00:00+01:00"), 400, "BadJsonBody"},
      // Inside the range: a table that does not exist is truncated as nothing.
      {"POST", "/api/streaming_import/fivetran_truncate_table", truncate("1677-09-21T00:12:44Z"),
       200, ""},
      {"POST", "/api/streaming_import/fivetran_truncate_table",
       truncate("2262-04-11T23:47:16.854775807Z"), 200, ""},
      // Metrics windows, in seconds: the store counts nanoseconds.
      {"GET", metrics(9223372037), std::nullopt, 400, "BadQueryArgs"},
      {"GET", metrics(18446744073709551615u), std::nullopt, 400, "BadQueryArgs"},
      {"GET", metrics(0), std::nullopt, 400, "BadQueryArgs"},
      {"GET", metrics(9223372036), std::nullopt, 200, ""},
      // Nanoseconds given as such: at most 2^63 - 1.
      {"POST", "/api/export/set_expiration/" + export_id_, R"({"expirationTsNs":9223372036854775808})",
       400, "BadJsonBody"},
      {"GET", "/api/document_deltas?cursor=9223372036854775808", std::nullopt, 400, "BadQueryArgs"},
      // Timestamps after the latest one, and before the retained history.
      {"POST", "/api/query_at_ts", R"({"path":"m:f","args":{},"ts":"/////////38="})", 400,
       "InvalidTimestamp"},
      {"POST", "/api/query_at_ts", R"({"path":"m:f","args":{},"ts":"AQAAAAAAAAA="})", 400,
       "InvalidTimestamp"},
      {"GET", "/api/list_snapshot?snapshot=9223372036854775807", std::nullopt, 400,
       "SnapshotTooNew"},
      {"GET", "/api/document_deltas?cursor=9223372036854775807", std::nullopt, 200, ""},
      {"POST", "/api/cancel_all_jobs", R"({"startNextTs":9223372036854775808})", 400,
       "InvalidStartNextTs"},
  };
  EXPECT_EQ(mismatches(rows), "");
  EXPECT_EQ(written_state(), before);
  expect_clean_log(log_from);
}

}  // namespace server_client_parameters_test
}  // namespace
}  // namespace quorva::local_backend
