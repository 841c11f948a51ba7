// The schema endpoints over real HTTP on loopback, through the router over a whole application
// (SQLite and Postgres, real isolates, the running schema and index workers): prepare_schema dry
// by default and committing indexes with one "build_indexes" audit row otherwise, the order of
// its refusals, the records it answers with, and schema_state with its refusals.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application/tests/application_fixture.h"
#include "application/tests/audit_test_util.h"
#include "base/json/json.h"
#include "common/http/extract/extract.h"
#include "common/http/tests/test_server.h"
#include "database/bootstrap_model/index.h"
#include "errors/error_chain.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "local_backend/schema/types.h"

namespace quorva::local_backend {
namespace {
namespace schema_endpoints_test {

namespace bm = database::bootstrap_model;
namespace cb = common::bootstrap_model;
using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using model::testing::Driver;

// The bundle of a schema module exporting `schema_json`.
std::string bundle(const std::string& schema_json) {
  std::string source =
      "export default { export() { return " + json::to_string(json::Value(schema_json)) + "; } };";
  return R"({"path":"schema.js","source":)" + json::to_string(json::Value(source)) + "}";
}
// `items` with a validator {n: int64} and, when given, the database index by_n on n.
std::string items_schema(bool by_n) {
  return std::string(R"({"tables":[{"tableName":"items","indexes":)") +
         (by_n ? R"([{"indexDescriptor":"by_n","fields":["n"]}])" : "[]") +
         R"(,"documentType":{"type":"object","value":{"n":{"fieldType":{"type":"bigint"},)"
         R"("optional":false}}}}],"schemaValidation":true})";
}

struct Answer {
  long status = 0;
  std::string body;
  json::Value json;
  std::string code() const {
    const json::Value* c = json.find("code");
    return c && c->is_string() ? c->as_string() : "";
  }
  std::string message() const {
    const json::Value* m = json.find("message");
    return m && m->is_string() ? m->as_string() : "";
  }
};

class SchemaEndpointsTest : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    state_.emplace(LocalAppState{run(application::Application::create(inputs(storages()))),
                                 "http://127.0.0.1:3210", "http://127.0.0.1:3211", "app-test",
                                 ShutdownBroadcast()});
    server_.emplace(router(*state_));
    admin_key_ =
        broker_.issue_admin_key(common::identity::MemberId{0}, std::chrono::system_clock::now());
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

  Answer call(std::string method, std::string path, std::optional<std::string> body,
              std::vector<std::string> headers = {"Content-Type: application/json"}) {
    ClientRequest req;
    req.method = std::move(method);
    req.body = std::move(body);
    req.headers = std::move(headers);
    const auto res = fetch(server_->url(path), req);
    Answer a{res.status, res.body, {}};
    try {
      a.json = json::parse(res.body);
    } catch (const errors::Error&) {
    }
    return a;
  }
  Answer prepare(const std::string& schema_json, std::optional<bool> dry_run = std::nullopt) {
    std::string body =
        R"({"bundle":)" + bundle(schema_json) + R"(,"adminKey":")" + admin_key_ + "\"";
    if (dry_run) body += std::string(R"(,"dryRun":)") + (*dry_run ? "true" : "false");
    return call("POST", "/api/prepare_schema", body + "}");
  }
  Answer state_of(const std::string& schema_id, bool authorized = true) {
    std::vector<std::string> headers;
    if (authorized) headers.push_back("Authorization: Quorva " + admin_key_);
    return call("GET", "/api/schema_state/" + schema_id, std::nullopt, headers);
  }

  std::vector<bm::ParsedDeveloperIndex> indexes() {
    database::Transaction tx = begin();
    return bm::IndexModel(tx).get_indexes(value::TableNamespace::global(), bm::IndexCategory::User);
  }
  size_t build_index_rows() {
    database::Transaction tx = begin();
    size_t n = 0;
    for (const std::string& row : run(application::testing::audit_rows(tx))) {
      if (row.starts_with("build_indexes ")) ++n;
    }
    return n;
  }
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 240; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  std::optional<LocalAppState> state_;
  std::optional<common::http::testing::TestServer> server_;
  std::string admin_key_;
};

TEST_P(SchemaEndpointsTest, PrepareIsDryByDefault) {
  const Answer a = prepare(items_schema(true));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.json.find("schemaId") != nullptr) << a.body;
  const std::string id = a.json.find("schemaId")->as_string();
  EXPECT_EQ(a.body, R"({"added":[{"table":"items","name":"by_n","fields":["n"],)"
                    R"("backfill":{"state":"in_progress"},"staged":false}],"dropped":[],)"
                    R"("enabled":[],"disabled":[],"schemaId":")" +
                        id + "\"}");
  // Nothing of the index was written, and no audit row; the schema itself waits as pending.
  EXPECT_TRUE(indexes().empty());
  EXPECT_EQ(build_index_rows(), 0u);
  const Answer s = state_of(id);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(json::to_string(*s.json.find("indexes")), "[]");
  const std::string st = json::to_string(*s.json.find("schemaState"));
  EXPECT_TRUE(st == R"({"state":"pending"})" || st == R"({"state":"validated"})") << st;
  // "dryRun": true is the same.
  const Answer again = prepare(items_schema(true), true);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json.find("schemaId")->as_string(), id);
  EXPECT_TRUE(indexes().empty());
}

TEST_P(SchemaEndpointsTest, PrepareCommitsIndexesWithOneAuditRow) {
  const Answer a = prepare(items_schema(true), false);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.json.find("schemaId")->as_string();
  EXPECT_EQ(json::to_string(*a.json.find("added")),
            R"([{"table":"items","name":"by_n","fields":["n"],"backfill":{"state":"in_progress"},)"
            R"("staged":false}])");
  ASSERT_EQ(indexes().size(), 1u);
  EXPECT_EQ(build_index_rows(), 1u);

  // The status follows the workers: validated, and the index backfilled.
  ASSERT_TRUE(eventually([&] {
    const Answer s = state_of(id);
    return s.status == 200 &&
           json::to_string(*s.json.find("schemaState")) == R"({"state":"validated"})" &&
           s.body.find(R"("backfill":{"state":"done"})") != std::string::npos;
  }));
  const Answer s = state_of(id);
  EXPECT_EQ(s.body, R"({"indexes":[{"table":"items","name":"by_n","fields":["n"],)"
                    R"("backfill":{"state":"done"},"staged":false}],)"
                    R"("schemaState":{"state":"validated"}})");
  EXPECT_EQ(state_of(id).body, s.body);

  // The same schema again: the same record, no index change, no further audit row.
  const Answer same = prepare(items_schema(true), false);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json.find("schemaId")->as_string(), id);
  EXPECT_EQ(json::to_string(*same.json.find("added")), "[]");
  EXPECT_EQ(build_index_rows(), 1u);

  // A schema without the index drops it; the earlier record is overwritten.
  const Answer drop = prepare(items_schema(false), false);
  ASSERT_EQ(drop.status, 200) << drop.body;
  EXPECT_EQ(json::to_string(*drop.json.find("dropped")),
            R"([{"table":"items","name":"by_n","fields":["n"],"backfill":{"state":"done"},)"
            R"("staged":false}])");
  EXPECT_EQ(build_index_rows(), 2u);
  EXPECT_EQ(json::to_string(*state_of(id).json.find("schemaState")), R"({"state":"overwritten"})");
}

TEST_P(SchemaEndpointsTest, PrepareRefusesInOrder) {
  const std::string good = bundle(items_schema(false));
  const std::string throws = R"({"path":"schema.js","source":"throw new Error('no');"})";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string code;
    std::string message_part;
  };
  const std::vector<std::string> json_type = {"Content-Type: application/json"};
  const Case cases[] = {
      // The content type is looked at before the body and the key.
      {"text/plain",
       R"({"bundle":)" + good + R"(,"adminKey":"wrong"})",
       {"Content-Type: text/plain"},
       400,
       "BadJsonBody",
       "Content-Type: application/json"},
      {"no adminKey", R"({"bundle":)" + good + "}", json_type, 400, "BadJsonBody", "adminKey"},
      {"dryRun string", R"({"bundle":)" + good + R"(,"adminKey":"k","dryRun":"yes"})", json_type,
       400, "BadJsonBody", "dryRun"},
      {"short array", "[" + good + R"(,"k"])", json_type, 400, "BadJsonBody", "PrepareSchemaArgs"},
      // A bad bundle is refused before the key is checked, a bad key before evaluation.
      {"bad bundle", R"({"bundle":{"path":"/abs.js","source":""},"adminKey":"wrong"})", json_type,
       400, "BadQuorvaModuleIdentifier", "/abs.js"},
      {"bad key", R"({"bundle":)" + throws + R"(,"adminKey":"wrong"})", json_type, 401,
       "BadAdminKey", ""},
      {"throws", R"({"bundle":)" + throws + R"(,"adminKey":")" + admin_key_ + "\"}", json_type, 400,
       "", "Hit an error while evaluating your schema:"},
  };
  for (const Case& c : cases) {
    const Answer a = call("POST", "/api/prepare_schema", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code) << c.name << ": " << a.body;
    }
    EXPECT_NE(a.body.find(c.message_part), std::string::npos) << c.name << ": " << a.body;
  }
  // The array form with all three values, the last null, is a (dry) preparation.
  const Answer array =
      call("POST", "/api/prepare_schema", "[" + good + ",\"" + admin_key_ + "\",null]");
  EXPECT_EQ(array.status, 200) << array.body;
  EXPECT_TRUE(indexes().empty());
}

TEST_P(SchemaEndpointsTest, SchemaStateRefusals) {
  const Answer a = prepare(items_schema(false));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.json.find("schemaId")->as_string();

  const Answer bad = state_of("not-an-id");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "InvalidSchemaId");
  EXPECT_EQ(bad.message(), "Invalid schema id: not-an-id");

  // No credential: refused as a deploy key would be, before anything is read.
  const Answer anonymous = state_of(id, false);
  EXPECT_EQ(anonymous.status, 403) << anonymous.body;
  EXPECT_EQ(anonymous.code(), "BadDeployKey");

  // A schema document that was deleted: the id still parses, the record is gone. (Retried: the
  // schema worker may be marking it meanwhile.)
  for (int attempt = 0;; ++attempt) {
    try {
      database::Transaction tx = begin();
      const value::ResolvedDocumentId resolved =
          cb::parse_schema_id(id, tx.table_mapping(), value::TableNamespace::global());
      (void)run(tx.delete_inner(resolved));
      commit(std::move(tx));
      break;
    } catch (const errors::Error& e) {
      if (!errors::is_occ(e) || attempt == 20) throw;
    }
  }
  const Answer gone = state_of(id);
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(gone.code(), "SchemaNotFound");
  EXPECT_EQ(gone.message(), "Schema with id " + id + " not found");
}

INSTANTIATE_TEST_SUITE_P(Drivers, SchemaEndpointsTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

// ---- Records ------------------------------------------------------------------------------------

TEST(SchemaEndpointRecords, DescribesEachIndexKind) {
  namespace si = common::search_index;
  using common::types::GenericIndexName;
  const auto name = [](const char* descriptor) {
    return GenericIndexName<value::TableName>::create(value::TableName::from_str("items"),
                                                      descriptor);
  };
  const auto paths = [](std::vector<std::string> texts) {
    std::set<value::FieldPath> out;
    for (const auto& t : texts) out.insert(value::FieldPath::from_str(t));
    return out;
  };
  const auto text = [&](si::TextIndexState state) {
    return cb::IndexConfig{cb::IndexConfig::Text{
        si::TextIndexSpec{value::FieldPath::from_str("body"), paths({"z", "a.b"})},
        std::move(state)}};
  };
  const auto described = [&](const char* descriptor, cb::IndexConfig config) {
    std::string out;
    json::Writer w(out);
    schema::IndexMetadataResponse::try_from(cb::DeveloperIndexMetadata{name(descriptor), config})
        .write_json(w);
    return out;
  };
  const si::TextIndexSnapshot text_snapshot{
      {}, sync_types::Timestamp::from_u64(1), si::TextSnapshotVersion::V2UseStringIds};
  const std::pair<std::string, std::string> cases[] = {
      {described("by_nested", bm::enabled_database_index_config(common::types::IndexedFields(
                                  {value::FieldPath::from_str("a.b")}))),
       R"({"table":"items","name":"by_nested","fields":["a.b"],"backfill":{"state":"done"},"staged":false})"},
      {described("search", text(si::TextIndexState{si::TextIndexState::Backfilling{}})),
       R"({"table":"items","name":"search","fields":{"searchField":"body","filterFields":["a.b","z"]},)"
       R"("backfill":{"state":"in_progress"},"staged":false})"},
      {described("search",
                 text(si::TextIndexState{si::TextIndexState::Backfilled{text_snapshot, true}})),
       R"({"table":"items","name":"search","fields":{"searchField":"body","filterFields":["a.b","z"]},)"
       R"("backfill":{"state":"done"},"staged":true})"},
      {described("search",
                 text(si::TextIndexState{si::TextIndexState::SnapshottedAt{text_snapshot}})),
       R"({"table":"items","name":"search","fields":{"searchField":"body","filterFields":["a.b","z"]},)"
       R"("backfill":{"state":"done"},"staged":false})"},
      {described("vectors",
                 cb::IndexConfig{cb::IndexConfig::Vector{
                     si::VectorIndexSpec{
                         si::VectorDimensions::try_from(3), value::FieldPath::from_str("v"), {}},
                     si::VectorIndexState{si::VectorIndexState::SnapshottedAt{
                         si::VectorIndexSnapshot{{}, sync_types::Timestamp::from_u64(1)}}}}}),
       R"({"table":"items","name":"vectors","fields":{"dimensions":3,"vectorField":"v","filterFields":[]},)"
       R"("backfill":{"state":"done"},"staged":false})"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);

  // A diff without changes: four empty lists and the id.
  const value::DeveloperDocumentId id(value::TableNumber::try_from(10001), value::InternalId());
  EXPECT_EQ(
      schema::PrepareSchemaResponse::make(bm::IndexDiff{}, id).to_json_text(),
      R"({"added":[],"dropped":[],"enabled":[],"disabled":[],"schemaId":")" + id.encode() + "\"}");

  // A failed state without a table name keeps the key with null.
  schema::SchemaStateResponse failed{{}, cb::SchemaState::failed("bad doc", std::nullopt)};
  EXPECT_EQ(
      failed.to_json_text(),
      R"({"indexes":[],"schemaState":{"state":"failed","error":"bad doc","tableName":null}})");
  schema::SchemaStateResponse with_table{{}, cb::SchemaState::failed("bad", "items")};
  EXPECT_EQ(with_table.to_json_text(),
            R"({"indexes":[],"schemaState":{"state":"failed","error":"bad","tableName":"items"}})");
}

TEST(SchemaEndpointRecords, ReadsPrepareSchemaArgs) {
  const std::string bundle = R"({"path":"schema.js","source":"x"})";
  const auto read = [](const std::string& text) {
    return common::http::extract_detail::read_json_body<schema::PrepareSchemaArgs>(text);
  };
  EXPECT_EQ(read(R"({"bundle":)" + bundle + R"(,"adminKey":"k"})").dry_run, std::nullopt);
  EXPECT_EQ(read(R"({"bundle":)" + bundle + R"(,"adminKey":"k","dryRun":null})").dry_run,
            std::nullopt);
  EXPECT_EQ(
      read(R"({"bundle":)" + bundle + R"(,"adminKey":"k","dryRun":false,"extra":[1]})").dry_run,
      std::optional<bool>(false));
  EXPECT_EQ(read("[" + bundle + R"(,"k",true])").dry_run, std::optional<bool>(true));
  struct Case {
    std::string body;
    std::string message_part;
  };
  const Case cases[] = {
      {R"({"bundle":)" + bundle + "}", "missing field `adminKey`"},
      {R"({"bundle":)" + bundle + R"(,"adminKey":"k","adminKey":"k"})",
       "duplicate field `adminKey`"},
      {R"({"bundle":)" + bundle + R"(,"adminKey":"k","dryRun":"no"})", "dryRun"},
      {"[" + bundle + R"(,"k"])",
       "invalid length 2, expected struct PrepareSchemaArgs with 3 elements"},
      {R"({"bundle":{"path":"schema.js"},"adminKey":"k"})", "missing field `source`"},
  };
  for (const Case& c : cases) {
    try {
      (void)read(c.body);
      ADD_FAILURE() << c.body << " was read";
    } catch (const errors::Error& e) {
      EXPECT_NE(e.display().find(c.message_part), std::string::npos)
          << c.body << ": " << e.display();
    }
  }
}

}  // namespace schema_endpoints_test
}  // namespace
}  // namespace quorva::local_backend
