// The log stream endpoints over real HTTP on loopback, through the router over a whole
// application (SQLite and Postgres): the create and update bodies and their refusals (nothing
// written), the views (no key or DSN, topics null when unset), the rights of a read-only key, the API
// description, and one webhook stream's life against a loopback receiver with the log manager
// following `_log_sinks` (pending, active, updated, rotated, deleted).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "application/tests/application_fixture.h"
#include "application/tests/audit_test_util.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "local_backend/tests/endpoint_fixture.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "log_streaming/tests/receiver.h"
#include "model/log_sinks/log_sinks.h"
#include "value/value_json.h"

namespace quorva::local_backend {
namespace {
namespace log_streams_endpoints_test {

using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using namespace std::chrono_literals;

using testing::Answer;
using testing::answer_of;

constexpr std::string_view kDeserialize = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kParse = "Failed to parse the request body as JSON: ";

const std::string kDsn = "http://public:private@127.0.0.1:9/42";

class LogStreamsEndpointsTest : public testing::EndpointFixture {
 protected:
  // `follow`: whether the log manager starts the sinks of the rows (only loopback sinks then).
  void start(bool follow) {
    application::ApplicationInputs in = inputs(storages());
    in.follow_log_sinks = follow;
    in.fetch_client = log_streaming::testing::loopback_fetch();
    serve(std::move(in), "app-test");
  }

  Answer call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
              std::optional<std::string> key = std::nullopt, bool json_type = true) {
    ClientRequest req;
    req.method = std::move(method);
    req.body = std::move(body);
    if (json_type) req.headers.push_back("Content-Type: application/json");
    req.headers.push_back("Authorization: Quorva " + key.value_or(admin_key_));
    return answer_of(fetch(server_->url("/api/v1" + path), req));
  }
  Answer create(const std::string& body) { return call("POST", "/create_log_stream", body); }
  std::string created_id(const std::string& body) {
    const Answer a = create(body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    return a.string_member("id");
  }
  Answer update(const std::string& id, const std::string& body) {
    return call("POST", "/update_log_stream/" + id, body);
  }
  // The stored rows, each as its stored JSON.
  std::vector<std::string> rows() {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (const auto& row : run(model::log_sinks::LogSinksModel(tx).get_all())) {
      out.push_back(value::json_serialize(row->value().to_object()));
    }
    return out;
  }
  std::vector<std::string> integration_audit_rows() {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (std::string& row : run(application::testing::audit_rows(tx))) {
      if (row.find("_integration") != std::string::npos) out.push_back(std::move(row));
    }
    return out;
  }
  // The view of one stream, with "id" replaced by "ID".
  std::string view(const std::string& id) {
    const Answer a = call("GET", "/get_log_stream/" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    std::string out = a.body;
    const size_t at = out.find(id);
    if (at != std::string::npos) out.replace(at, id.size(), "ID");
    return out;
  }
};

TEST_P(LogStreamsEndpointsTest, CreateBodiesAreReadAndCheckedBeforeAnythingIsWritten) {
  start(false);
  struct Case {
    std::string name, body;
    long status;
    std::string code, message;
  };
  const std::string ok_webhook = R"({"logStreamType":"webhook","url":"http://127.0.0.1:9/","format":"json")";
  const std::vector<Case> cases = {
      {"a capital D names no kind", R"({"logStreamType":"Datadog"})", 400, "BadJsonBody",
       std::string(kDeserialize) +
           "logStreamType: unknown variant `Datadog`, expected one of `datadog`, `webhook`, "
           "`axiom`, `sentry`, `postHogLogs`, `postHogErrorTracking` at line 1 column 26"},
      {"a tag that is no string", R"({"logStreamType":5})", 400, "BadJsonBody",
       std::string(kDeserialize) +
           "logStreamType: invalid type: integer `5`, expected variant identifier at line 1 "
           "column 18"},
      {"no tag", R"({"url":"http://a/"})", 400, "BadJsonBody",
       std::string(kDeserialize) + "missing field `logStreamType` at line 1 column 19"},
      {"the tag twice", R"({"logStreamType":"sentry","logStreamType":"sentry"})", 400,
       "BadJsonBody",
       std::string(kDeserialize) + "duplicate field `logStreamType` at line 1 column 42"},
      {"a string body", R"("webhook")", 400, "BadJsonBody",
       std::string(kDeserialize) +
           "invalid type: string \"webhook\", expected internally tagged enum "
           "CreateLogStreamArgs at line 1 column 9"},
      {"malformed JSON inside a member", R"({"logStreamType":"webhook","url":[1,})", 400,
       "BadJsonBody", std::string(kParse) + "url: expected value at line 1 column 37"},
      {"a character after the body", ok_webhook + "}x", 400, "BadJsonBody",
       std::string(kParse) + "trailing characters at line 1 column 72"},
      {"the first missing required member, without key or position",
       R"({"logStreamType":"datadog","siteLocation":"EU"})", 400, "BadJsonBody",
       std::string(kDeserialize) + "missing field `ddApiKey`"},
      {"ddTags is required", R"({"ddApiKey":"k","siteLocation":"EU","logStreamType":"datadog"})",
       400, "BadJsonBody", std::string(kDeserialize) + "missing field `ddTags`"},
      {"a null required member",
       R"({"logStreamType":"datadog","siteLocation":"EU","ddApiKey":null,"ddTags":[]})", 400,
       "BadJsonBody", std::string(kDeserialize) + "invalid type: unit value, expected a string"},
      {"an unknown site",
       R"({"logStreamType":"datadog","siteLocation":"eu","ddApiKey":"k","ddTags":[]})", 400,
       "BadJsonBody",
       std::string(kDeserialize) +
           "unknown variant `eu`, expected one of `US1`, `US3`, `US5`, `EU`, `US1_FED`, `AP1`"},
      {"an upper-case format", R"({"logStreamType":"webhook","url":"http://a/","format":"JSON"})",
       400, "BadJsonBody",
       std::string(kDeserialize) + "unknown variant `JSON`, expected `json` or `jsonl`"},
      {"a member twice",
       R"({"logStreamType":"webhook","url":"http://a/","url":"http://b/","format":"json"})", 400,
       "BadJsonBody", std::string(kDeserialize) + "duplicate field `url`"},
      {"an attribute without value",
       R"({"logStreamType":"axiom","apiKey":"k","datasetName":"d","attributes":[{"key":"a"}]})",
       400, "BadJsonBody", std::string(kDeserialize) + "missing field `value`"},
      {"a Sentry tag that is no field name",
       R"({"logStreamType":"sentry","dsn":")" + kDsn + R"(","tags":{"$a":"b"}})", 400,
       "BadJsonBody", ""},
      {"a short array", R"(["datadog","EU","k",[]])", 400, "BadJsonBody",
       std::string(kDeserialize) +
           "invalid length 3, expected struct CreateDatadogLogStreamArgs with 5 elements"},
      {"a long array", R"(["webhook","http://a/","json",null,1])", 400, "BadJsonBody",
       std::string(kDeserialize) + "invalid length 4, expected 3 elements in sequence"},
      {"an empty array", "[]", 400, "BadJsonBody",
       std::string(kDeserialize) + "missing field `logStreamType` at line 1 column 2"},
      {"an unknown topic", ok_webhook + R"(,"topics":["logs"]})", 400, "BadJsonBody", ""},
      {"no topics", ok_webhook + R"(,"topics":[]})", 400, "EmptyLogTopics",
       "A log stream must be subscribed to at least one topic."},
      {"a topic that cannot be subscribed to",
       ok_webhook + R"(,"topics":["console","exception","verification"]})", 400,
       "InvalidLogTopic", "Log stream topic `exception` cannot be subscribed to"},
      {"a URL that does not parse", R"({"logStreamType":"webhook","url":"example","format":"json"})",
       400, "InvalidWebhookUrl", "The URL passed was invalid"},
      {"an ftp URL", R"({"logStreamType":"webhook","url":"ftp://127.0.0.1/","format":"json"})",
       400, "InvalidWebhookUrl", "The URL passed was invalid"},
      {"a Sentry DSN without a project",
       R"({"logStreamType":"sentry","dsn":"http://public@127.0.0.1:9/"})", 400,
       "InvalidSentryDsn", "The Sentry DSN passed was invalid"},
      {"a Sentry DSN of another scheme",
       R"({"logStreamType":"sentry","dsn":"ftp://public@127.0.0.1:9/1"})", 400,
       "InvalidSentryDsn", "The Sentry DSN passed was invalid"},
      {"an ingest URL with a trailing slash",
       R"({"logStreamType":"axiom","apiKey":"k","datasetName":"d","attributes":[],)"
       R"("ingestUrl":"https://api.axiom.co/","topics":[]})",
       400, "InvalidAxiomIngestUrl",
       "Invalid Axiom ingest URL: https://api.axiom.co/. Must be one of: https://api.axiom.co, "
       "https://us-east-1.aws.edge.axiom.co, https://eu-central-1.aws.edge.axiom.co"},
      {"an empty ingest URL",
       R"({"logStreamType":"axiom","apiKey":"k","datasetName":"d","attributes":[],"ingestUrl":""})",
       400, "InvalidAxiomIngestUrl",
       "Invalid Axiom ingest URL: . Must be one of: https://api.axiom.co, "
       "https://us-east-1.aws.edge.axiom.co, https://eu-central-1.aws.edge.axiom.co"},
      {"a PostHog host that is a bare word",
       R"({"logStreamType":"postHogLogs","apiKey":"k","host":"example"})", 400,
       "InvalidPostHogHost", "Invalid PostHog host URL: example"},
      {"a PostHog host of another scheme",
       R"({"logStreamType":"postHogErrorTracking","apiKey":"k","host":"ftp://127.0.0.1"})", 400,
       "InvalidPostHogHost", "Invalid PostHog host URL: ftp://127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = create(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message);
    } else {
      EXPECT_TRUE(a.message().starts_with(kDeserialize)) << a.body;
    }
  }
  // Too many Axiom attributes is an internal error.
  std::string attributes;
  for (int i = 0; i < 1025; ++i) {
    attributes += (i ? "," : "") + std::string(R"({"key":"k","value":"v"})");
  }
  const Answer many = create(R"({"logStreamType":"axiom","apiKey":"k","datasetName":"d","attributes":[)" +
                             attributes + "]}");
  EXPECT_EQ(many.status, 500) << many.body;
  EXPECT_EQ(many.code(), "InternalServerError");
  const Answer no_type = call("POST", "/create_log_stream", ok_webhook + "}", std::nullopt, false);
  EXPECT_EQ(no_type.message(), "Expected request with `Content-Type: application/json`");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(integration_audit_rows().empty());

  // The content type is checked before the caller's rights; a valid body then gets 403.
  const Answer ro_no_type =
      call("POST", "/create_log_stream", ok_webhook + "}", read_only_key_, false);
  EXPECT_EQ(ro_no_type.code(), "BadJsonBody");
  const Answer ro = call("POST", "/create_log_stream", ok_webhook + "}", read_only_key_);
  EXPECT_EQ(ro.status, 403);
  EXPECT_EQ(ro.code(), "OperationNotPermitted");
  EXPECT_TRUE(rows().empty());

  // Exactly the limit of attributes passes; an unknown key and a `dsn` are dropped.
  attributes.resize(attributes.size() - std::string(R"(,{"key":"k","value":"v"})").size());
  EXPECT_EQ(create(R"({"logStreamType":"axiom","apiKey":"k","datasetName":"d","attributes":[)" +
                   attributes + "]}")
                .status,
            200);
  EXPECT_EQ(create(R"({"ddApiKey":"k","siteLocation":"EU","ddTags":[],"note":1,"dsn":"x",)"
                   R"("logStreamType":"datadog"})")
                .status,
            200);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(integration_audit_rows().size(), 2u);
}

TEST_P(LogStreamsEndpointsTest, ViewsShowSettingsButNoKeyOrDsn) {
  start(false);
  const std::string dd = created_id(
      R"({"logStreamType":"datadog","siteLocation":"US5","ddApiKey":"dd-secret-key",)"
      R"("ddTags":["a:b"],"topics":["audit_log","console","console"]})");
  const std::string wh = created_id(R"(["webhook","http://127.0.0.1:9","jsonl"])");
  const std::string sentry = created_id(R"(["sentry",")" + kDsn + R"(",null])");
  const std::string axiom = created_id(
      R"({"logStreamType":"axiom","apiKey":"axiom-secret-key","datasetName":"d",)"
      R"("attributes":[{"key":"k","value":"v","x":1}],"ingestUrl":"https://api.axiom.co"})");
  const std::string ph = created_id(
      R"({"logStreamType":"postHogLogs","apiKey":"ph-secret-key","host":"http://127.0.0.1:9",)"
      R"("serviceName":null})");
  EXPECT_EQ(view(dd),
            R"({"logStreamType":"datadog","id":"ID","status":{"type":"pending"},)"
            R"("siteLocation":"US5","ddTags":["a:b"],"topics":["console","audit_log"]})");
  const std::string wh_view = view(wh);
  const std::regex webhook(
      R"(\{"logStreamType":"webhook","id":"ID","status":\{"type":"pending"\},)"
      R"("url":"http://127.0.0.1:9/","format":"jsonl","hmacSecret":"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}","topics":null\})");
  EXPECT_TRUE(std::regex_match(wh_view, webhook)) << wh_view;
  EXPECT_EQ(view(sentry), R"({"logStreamType":"sentry","id":"ID","status":{"type":"pending"}})");
  EXPECT_EQ(view(axiom),
            R"({"logStreamType":"axiom","id":"ID","status":{"type":"pending"},"datasetName":"d",)"
            R"("attributes":[{"key":"k","value":"v"}],"ingestUrl":"https://api.axiom.co","topics":null})");
  EXPECT_EQ(view(ph),
            R"({"logStreamType":"postHogLogs","id":"ID","status":{"type":"pending"},)"
            R"("host":"http://127.0.0.1:9","topics":null})");

  // A failed stream shows its reason; nothing shows a key or the DSN, the stored rows keep them.
  {
    database::Transaction tx = begin();
    run(model::log_sinks::LogSinksModel(tx).patch_status(
        value::DeveloperDocumentId::from_str(dd), model::log_sinks::SinkFailed{"401 from intake"}));
    (void)run(od_->db->commit_with_write_source(std::move(tx), "test"));
  }
  const Answer list = call("GET", "/list_log_streams", std::nullopt, read_only_key_);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.as_array().size(), 5u);
  EXPECT_NE(list.body.find(R"("status":{"type":"failed","reason":"401 from intake"})"),
            std::string::npos);
  std::string stored;
  for (const std::string& r : rows()) stored += r;
  for (const std::string secret : {"dd-secret-key", "axiom-secret-key", "ph-secret-key", "private",
                                   "public"}) {
    EXPECT_EQ(list.body.find(secret), std::string::npos) << secret;
    EXPECT_NE(stored.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(stored.find(R"("version":"2")"), std::string::npos);

  // A sixth live stream is over the quota; a second of a kind conflicts.
  const Answer again = create(R"(["webhook","http://127.0.0.1:9","json"])");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "LogStreamAlreadyExists");
  EXPECT_EQ(again.message(), "Webhook log stream already exists for this deployment");
  const Answer sixth = create(R"({"logStreamType":"postHogErrorTracking","apiKey":"k"})");
  EXPECT_EQ(sixth.code(), "LogSinkQuotaExceeded") << sixth.body;

  // The local file sink: left out of the list, refused by get, update and rotate.
  EXPECT_EQ(call("POST", "/delete_log_stream/" + ph).status, 200);
  {
    database::Transaction tx = begin();
    (void)run(model::log_sinks::LogSinksModel(tx).add_or_update(
        model::log_sinks::LocalSinkConfig{dir_.path() + "/local.jsonl"}));
    (void)run(od_->db->commit_with_write_source(std::move(tx), "test"));
  }
  std::string local_id;
  for (const auto& row : [&] {
         database::Transaction tx = begin();
         return run(model::log_sinks::LogSinksModel(tx).get_all());
       }()) {
    if (row->value().config.sink_type() == model::log_sinks::SinkType::Local) {
      local_id = row->id().developer_id.encode();
    }
  }
  const Answer listed = call("GET", "/list_log_streams");
  EXPECT_EQ(listed.json.as_array().size(), 5u);  // the deleted one shows as deleting
  EXPECT_NE(listed.body.find(R"("status":{"type":"deleting"})"), std::string::npos);
  EXPECT_EQ(listed.body.find("local.jsonl"), std::string::npos);
  EXPECT_EQ(call("GET", "/get_log_stream/" + local_id).code(), "UnsupportedLogStreamType");
  EXPECT_EQ(update(local_id, R"({"logStreamType":"webhook"})").code(), "UnsupportedLogStreamType");
  EXPECT_EQ(call("POST", "/rotate_webhook_secret/" + local_id).code(), "NoSecretToRotate");
  EXPECT_EQ(call("GET", "/get_log_stream/" + ph).code(), "LogStreamDoesntExist");
}

TEST_P(LogStreamsEndpointsTest, UpdatesMergeMemberByMemberAndRefuseWithoutWriting) {
  start(false);
  const std::string dd = created_id(
      R"({"logStreamType":"datadog","siteLocation":"EU","ddApiKey":"k","ddTags":["t"],)"
      R"("service":"svc","topics":["console"]})");
  const std::string axiom = created_id(
      R"({"logStreamType":"axiom","apiKey":"k","datasetName":"d","attributes":[],)"
      R"("ingestUrl":"https://api.axiom.co"})");
  const std::string wh = created_id(R"(["webhook","http://127.0.0.1:9/a","json",["console"]])");
  const std::string sentry =
      created_id(R"({"logStreamType":"sentry","dsn":")" + kDsn + R"(","tags":{"b":"2","a":"1"}})");
  const std::string ph =
      created_id(R"({"logStreamType":"postHogLogs","apiKey":"k","host":"http://127.0.0.1:9"})");
  const std::string wh_secret = call("GET", "/get_log_stream/" + wh).string_member("hmacSecret");
  // Sets a stream active, as the log manager would.
  const auto activate = [&](const std::string& id) {
    database::Transaction tx = begin();
    run(model::log_sinks::LogSinksModel(tx).patch_status(value::DeveloperDocumentId::from_str(id),
                                                         model::log_sinks::SinkActive{}));
    (void)run(od_->db->commit_with_write_source(std::move(tx), "test"));
  };

  // Refusals: nothing is written.
  const std::vector<std::string> before = rows();
  const size_t audit_before = integration_audit_rows().size();
  struct Case {
    std::string name, id, body;
    long status;
    std::string code, message;
  };
  const std::vector<Case> refusals = {
      {"a body of another kind", dd, R"({"logStreamType":"webhook","url":"http://a/"})", 400,
       "LogStreamTypeMismatch",
       "Cannot update a Datadog log stream with arguments for a different log stream type"},
      {"an Axiom stream with another kind", axiom, R"({"logStreamType":"sentry"})", 400,
       "LogStreamTypeMismatch",
       "Cannot update an Axiom log stream with arguments for a different log stream type"},
      {"an id that is no id", "nope", R"({"logStreamType":"datadog"})", 400, "InvalidLogStreamId",
       "The log stream id is invalid"},
      {"a bare host name as URL", wh, R"({"logStreamType":"webhook","url":"example.com"})", 400,
       "InvalidWebhookUrl", "The URL passed was invalid"},
      {"a scheme-less webhook URL", wh, R"({"logStreamType":"webhook","url":"127.0.0.1:9/x"})",
       400, "InvalidWebhookUrl", "The URL passed was invalid"},
      {"the ingest URL before the topics", axiom,
       R"({"logStreamType":"axiom","ingestUrl":"http://api.axiom.co","topics":[]})", 400,
       "InvalidAxiomIngestUrl", ""},
      {"an empty topic list", dd, R"({"logStreamType":"datadog","topics":[]})", 400,
       "EmptyLogTopics", "A log stream must be subscribed to at least one topic."},
      {"a malformed DSN", sentry, R"({"logStreamType":"sentry","dsn":"nope"})", 400,
       "InvalidSentryDsn", "The Sentry DSN passed was invalid"},
      {"a key of the wrong type", dd, R"({"logStreamType":"datadog","ddApiKey":5})", 400,
       "BadJsonBody", std::string(kDeserialize) + "invalid type: integer `5`, expected a string"},
      {"a long array", wh, R"(["webhook","http://a/",null,null,1])", 400, "BadJsonBody",
       std::string(kDeserialize) + "invalid length 4, expected 3 elements in sequence"},
      {"a string body", dd, R"("datadog")", 400, "BadJsonBody",
       std::string(kDeserialize) +
           "invalid type: string \"datadog\", expected internally tagged enum "
           "UpdateLogStreamArgs at line 1 column 9"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const Answer a = update(c.id, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message);
    }
  }
  EXPECT_EQ(call("POST", "/update_log_stream/" + dd, R"({"logStreamType":"datadog"})",
                 read_only_key_)
                .code(),
            "OperationNotPermitted");
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(integration_audit_rows().size(), audit_before);

  // A body of the tag alone rewrites the configuration as it was, with one event, and sets the
  // stream pending.
  const std::string dd_view = view(dd);
  activate(dd);
  ASSERT_EQ(update(dd, R"({"logStreamType":"datadog"})").status, 200);
  EXPECT_EQ(view(dd), dd_view);
  EXPECT_EQ(integration_audit_rows().back(),
            R"(update_integration {"id":")" + dd + R"(","type":"datadog"})");

  // Merges: absent keeps, null clears a three-state member and keeps a keep-or-replace one.
  activate(dd);
  ASSERT_EQ(update(dd, R"({"logStreamType":"datadog","service":null,"ddTags":null,"ddApiKey":null})")
                .status,
            200);
  EXPECT_EQ(view(dd),
            R"({"logStreamType":"datadog","id":"ID","status":{"type":"pending"},)"
            R"("siteLocation":"EU","ddTags":["t"],"topics":["console"]})");
  ASSERT_EQ(update(dd, R"(["datadog","US1",null,[],"s",null])").status, 200);
  EXPECT_EQ(view(dd),
            R"({"logStreamType":"datadog","id":"ID","status":{"type":"pending"},)"
            R"("siteLocation":"US1","ddTags":[],"service":"s","topics":null})");
  ASSERT_EQ(update(axiom, R"({"logStreamType":"axiom","ingestUrl":null,"topics":["audit_log"]})")
                .status,
            200);
  EXPECT_EQ(view(axiom),
            R"({"logStreamType":"axiom","id":"ID","status":{"type":"pending"},"datasetName":"d",)"
            R"("attributes":[],"topics":["audit_log"]})");
  ASSERT_EQ(update(wh, R"({"logStreamType":"webhook","format":"jsonl"})").status, 200);
  const Answer wh_after = call("GET", "/get_log_stream/" + wh);
  EXPECT_EQ(wh_after.string_member("url"), "http://127.0.0.1:9/a");
  EXPECT_EQ(wh_after.string_member("format"), "jsonl");
  EXPECT_EQ(wh_after.string_member("hmacSecret"), wh_secret);
  EXPECT_NE(wh_after.body.find(R"("topics":["console"])"), std::string::npos);
  ASSERT_EQ(update(sentry, R"({"logStreamType":"sentry","tags":null})").status, 200);
  EXPECT_NE(view(sentry).find(R"("tags":{"a":"1","b":"2"})"), std::string::npos);
  ASSERT_EQ(update(sentry, R"({"logStreamType":"sentry","tags":{}})").status, 200);
  EXPECT_NE(view(sentry).find(R"("tags":{})"), std::string::npos);
  ASSERT_EQ(update(ph, R"({"logStreamType":"postHogLogs","host":null,"serviceName":"n"})").status,
            200);
  EXPECT_EQ(view(ph),
            R"({"logStreamType":"postHogLogs","id":"ID","status":{"type":"pending"},)"
            R"("serviceName":"n","topics":null})");

  // Rotation: a new secret each time, the rest kept; other kinds have none.
  const Answer r1 = call("POST", "/rotate_webhook_secret/" + wh);
  const Answer r2 = call("POST", "/rotate_webhook_secret/" + wh);
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_TRUE(r1.body.starts_with(R"({"logStreamType":"webhook","hmacSecret":")")) << r1.body;
  EXPECT_NE(r1.string_member("hmacSecret"), r2.string_member("hmacSecret"));
  EXPECT_EQ(call("GET", "/get_log_stream/" + wh).string_member("hmacSecret"), r2.string_member("hmacSecret"));
  EXPECT_EQ(call("POST", "/rotate_webhook_secret/" + dd).code(), "NoSecretToRotate");
  EXPECT_EQ(call("POST", "/rotate_webhook_secret/" + wh, std::nullopt, read_only_key_).code(),
            "OperationNotPermitted");

  // Deleted: every call but list treats the stream as gone.
  EXPECT_EQ(call("POST", "/delete_log_stream/" + dd, std::nullopt, read_only_key_).status, 403);
  EXPECT_EQ(call("POST", "/delete_log_stream/" + dd).status, 200);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/delete_log_stream/"},
                                                        {"GET", "/get_log_stream/"}}) {
    const Answer gone = call(method, path + dd);
    EXPECT_EQ(gone.status, 404) << path;
    EXPECT_EQ(gone.message(), "No log stream with the given id " + dd + " exists for this deployment.");
  }
  EXPECT_EQ(update(dd, R"({"logStreamType":"datadog"})").code(), "LogStreamDoesntExist");
  EXPECT_EQ(call("POST", "/delete_log_stream/nope").code(), "InvalidLogStreamId");
  const std::vector<std::string> audit = integration_audit_rows();
  EXPECT_EQ(audit.back(), R"(delete_integration {"id":")" + dd + R"(","type":"datadog"})");
}

TEST_P(LogStreamsEndpointsTest, AWebhookStreamGoesActiveAgainstALoopbackReceiver) {
  start(true);
  log_streaming::testing::Receiver receiver;
  const std::string id =
      created_id(R"({"logStreamType":"webhook","url":")" + receiver.origin() + R"(/hook","format":"json"})");
  const auto wait_status = [&](const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string body;
    while (std::chrono::steady_clock::now() < deadline) {
      body = call("GET", "/get_log_stream/" + id).body;
      if (body.find(R"("status":{"type":")" + type + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "still " << body;
    return false;
  };
  ASSERT_TRUE(wait_status("active"));
  // The verification request reached the receiver, signed with the secret create answered.
  const auto seen = receiver.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().target, "/hook");
  EXPECT_NE(seen.front().body.find("verification"), std::string::npos) << seen.front().body;
  EXPECT_FALSE(seen.front().header("x-webhook-signature").empty());

  // An update sets it pending; the manager starts it again.
  ASSERT_EQ(update(id, R"({"logStreamType":"webhook","format":"jsonl"})").status, 200);
  ASSERT_TRUE(wait_status("active"));
  EXPECT_EQ(call("GET", "/get_log_stream/" + id).string_member("format"), "jsonl");

  // Deleted: listed as deleting until the manager removes the row.
  ASSERT_EQ(call("POST", "/delete_log_stream/" + id).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!rows().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(call("GET", "/list_log_streams").body, "[]");
}

TEST_P(LogStreamsEndpointsTest, TheApiDescriptionListsTheSixOperations) {
  start(false);
  const Answer doc = call("GET", "/openapi.json");
  ASSERT_EQ(doc.status, 200);
  struct Case {
    std::string path, method, id, summary, request, response;
  };
  const std::vector<Case> ops = {
      {"/list_log_streams", "get", "list_log_streams", "List log streams", "", ""},
      {"/get_log_stream/{id}", "get", "get_log_stream", "Get log stream", "", "LogStreamConfig"},
      {"/delete_log_stream/{id}", "post", "delete_log_stream", "Delete log stream", "", ""},
      {"/create_log_stream", "post", "create_log_stream", "Create log stream",
       "CreateLogStreamArgs", "CreateLogStreamResponse"},
      {"/update_log_stream/{id}", "post", "update_log_stream", "Update log stream",
       "UpdateLogStreamArgs", ""},
      {"/rotate_webhook_secret/{id}", "post", "rotate_webhook_secret",
       "Rotate webhook log stream secret", "", "RotateLogStreamSecretResponse"},
  };
  const json::Value* paths = doc.json.find("paths");
  ASSERT_NE(paths, nullptr);
  for (const Case& c : ops) {
    SCOPED_TRACE(c.path);
    const json::Value* path = paths->find(c.path);
    ASSERT_NE(path, nullptr);
    const json::Value* op = path->find(c.method);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->find("operationId")->as_string(), c.id);
    EXPECT_EQ(op->find("summary")->as_string(), c.summary);
    EXPECT_EQ(json::to_string(*op->find("tags")), R"(["Log Streams"])");
    EXPECT_EQ(op->find("security")->as_array().size(), 4u);
    const std::string text = json::to_string(*op);
    if (!c.request.empty()) {
      EXPECT_NE(text.find(R"("requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/)" +
                          c.request + "\"}}},\"required\":true}"),
                std::string::npos)
          << text;
    }
    if (!c.response.empty()) {
      EXPECT_NE(text.find("#/components/schemas/" + c.response), std::string::npos) << text;
    }
    EXPECT_EQ(c.path.ends_with("{id}"), text.find(R"("in":"path")") != std::string::npos);
  }
  const json::Value* schemas = doc.json.find("components")->find("schemas");
  for (const char* name :
       {"LogStreamStatus", "LogStreamConfig", "DatadogLogStreamConfig", "WebhookLogStreamConfig",
        "AxiomLogStreamConfig", "SentryLogStreamConfig", "PostHogLogsLogStreamConfig",
        "PostHogErrorTrackingLogStreamConfig", "CreateWebhookLogStreamResponse",
        "CreateLogStreamResponse", "RotateLogStreamSecretResponse", "CreateLogStreamArgs",
        "CreateDatadogLogStreamArgs", "CreatePostHogErrorTrackingLogStreamArgs",
        "UpdateLogStreamArgs", "UpdateAxiomSinkArgs", "DatadogSiteLocation", "WebhookFormat",
        "AxiomAttribute", "LogTopic"}) {
    EXPECT_NE(schemas->find(name), nullptr) << name;
  }
  // No view schema offers a key or a DSN.
  for (const char* view : {"DatadogLogStreamConfig", "AxiomLogStreamConfig", "SentryLogStreamConfig",
                           "PostHogLogsLogStreamConfig"}) {
    const std::string text = json::to_string(*schemas->find(view));
    EXPECT_EQ(text.find("ApiKey"), std::string::npos) << view;
    EXPECT_EQ(text.find("apiKey"), std::string::npos) << view;
    EXPECT_EQ(text.find("\"dsn\""), std::string::npos) << view;
  }
  EXPECT_EQ(json::to_string(*schemas->find("CreateLogStreamArgs")->find("oneOf")->as_array()[1].find("title")),
            R"("Webhook")");
}

INSTANTIATE_TEST_SUITE_P(Drivers, LogStreamsEndpointsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace log_streams_endpoints_test
}  // namespace
}  // namespace quorva::local_backend
