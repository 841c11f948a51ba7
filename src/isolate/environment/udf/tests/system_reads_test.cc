// The reading system functions end to end (system_udf_fixture.h): the dashboard's and the
// command-line tool's queries over rows the tests write into the system and user tables.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "common/component_refs/component_id_text.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/user_facing.h"
#include "isolate/environment/udf/tests/system_udf_fixture.h"
#include "model/backend_state/backend_state.h"
#include "model/modules/analyzed_module.h"
#include "value/base64.h"
#include "value/json_text_serde.h"

namespace quorva::isolate {
namespace {
namespace system_reads_test {

using common::functions::UdfType;
using common::identity::Identity;
using testing::Ran;

const UdfType Q = UdfType::Query;

class SystemReadsTest : public testing::SystemUdfFixture {
 protected:
  // Inserts `row` (internal JSON) into the system table `table`; the new document's id.
  value::ResolvedDocumentId insert_system(std::string_view table, std::string_view row) {
    database::Transaction tx = begin();
    auto id =
        run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                .insert(value::TableName::from_str(table),
                        value::object_from_internal_json(json::parse(row))));
    commit(std::move(tx));
    return id;
  }

  // Replaces the system row `id` with `row` (internal JSON).
  void replace_system(value::ResolvedDocumentId id, std::string_view row) {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .replace(id, value::object_from_internal_json(json::parse(row))));
    commit(std::move(tx));
  }

  // Inserts each of `rows` (internal JSON) into the user table `table`; their ids.
  std::vector<std::string> insert_user(std::string_view table, std::vector<std::string> rows) {
    database::Transaction tx = begin();
    database::bootstrap_model::UserFacingModel model(tx, value::TableNamespace::global());
    std::vector<std::string> ids;
    for (const std::string& row : rows) {
      ids.push_back(run(model.insert(value::TableName::from_str(table),
                                     value::object_from_internal_json(json::parse(row))))
                        .encode());
    }
    commit(std::move(tx));
    return ids;
  }

  // The answer of the query `fn` as compact JSON ("error: ..." when it failed).
  std::string read(std::string_view fn, std::string args = "{}",
                   Identity identity = Identity::system()) {
    return json(run_system(fn, Q, std::move(args), std::move(identity)));
  }

  // The same, run at the Unix time `secs` (what the query's clock reads).
  std::string read_at(std::string_view fn, std::string args, uint64_t secs) {
    return json(run_udf("_system/" + std::string(fn), Q, std::move(args), {}, secs));
  }

  static std::string field(const std::string& json_text, std::string_view key) {
    const json::Value v = json::parse(json_text);
    const json::Value* f = v.find(key);
    return f == nullptr ? "<absent>" : json::to_string(*f);
  }

  // The filter expression `expression` (JSON) as the dashboard sends it: URL-safe base64.
  static std::string filters(std::string_view expression) {
    return value::base64::encode_urlsafe(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(expression.data()), expression.size()));
  }

  // The `n` fields of a data-browser page's documents ("5,4,3"), or the page as JSON when an
  // entry has no `n` (the error entries), or the whole answer when it is no page.
  static std::string page_ns(const std::string& answer) {
    const json::Value v = json::parse(answer);
    const json::Value* page = v.is_object() ? v.find("page") : nullptr;
    if (page == nullptr) return answer;
    std::string out;
    for (const json::Value& doc : page->as_array()) {
      const json::Value* n = doc.find("n");
      if (n == nullptr) return json::to_string(*page);
      if (!out.empty()) out += ",";
      out += std::to_string(static_cast<int>(n->as_number().as_double()));
    }
    return out;
  }

  // Adds the index `descriptor` of `table` in `ns` with the stored config `config` (JSON); the
  // index record's id.
  std::string add_index(value::TableNamespace ns, std::string_view table,
                        std::string_view descriptor, std::string_view config) {
    database::Transaction tx = begin();
    common::bootstrap_model::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str(table), descriptor),
        common::bootstrap_model::IndexConfig::try_from(
            value::from_json_text<common::bootstrap_model::SerializedIndexConfig>(config))};
    auto id =
        run(database::bootstrap_model::IndexModel(tx).add_application_index(ns, std::move(index)));
    commit(std::move(tx));
    return id.developer_id.encode();
  }
};

TEST_P(SystemReadsTest, EachReaderChecksItsOperationFirst) {
  const struct {
    const char* fn;
    std::set<std::string> allowed;
    bool refused;
  } cases[] = {
      {"frontend/getTableMapping.js:default", {"ViewBackups"}, true},
      {"frontend/getTableMapping.js:default", {"ViewData"}, false},
      {"frontend/latestExport.js:default", {"ViewData"}, true},
      {"cli/exports.js:getLatest", {"ViewBackups"}, false},
      {"frontend/listEnvironmentVariables.js:default", {"ViewData"}, true},
      {"cli/queryEnvironmentVariables.js:get", {"ViewEnvironmentVariables"}, false},
      {"frontend/listConfiguredSinks.js:default", {"ViewData"}, true},
      {"frontend/listDeploymentEventsFromTime.js:default", {"ViewData"}, true},
      // Marked as needing no operation.
      {"frontend/getVersion.js:default", {"ViewBackups"}, false},
      {"frontend/deploymentState.js:deploymentState", {"ViewBackups"}, false},
      {"frontend/backendState.js:backendState", {"ViewBackups"}, false},
  };
  for (const auto& c : cases) {
    std::string args = "{}";
    if (std::string_view(c.fn).starts_with("cli/queryEnv")) args = R"({"name":"APP_MODE"})";
    if (std::string_view(c.fn).starts_with("frontend/listDeployment")) {
      args = R"({"fromTimestamp":0})";
    }
    const std::string out = read(c.fn, args, admin(c.allowed));
    EXPECT_EQ(out.find("You do not have permission") != std::string::npos, c.refused)
        << c.fn << ": " << out;
    EXPECT_EQ(out.starts_with("error:"), c.refused) << c.fn << ": " << out;
  }
}

TEST_P(SystemReadsTest, TheTableMappingShowsTheFirstThousandUserTables) {
  std::vector<std::string> names;
  {
    database::Transaction tx = begin();
    database::bootstrap_model::UserFacingModel model(tx, value::TableNamespace::global());
    for (int i = 0; i <= 1000; ++i) {
      names.push_back(fmt::format("t{:04}", i));
      (void)run(model.insert(value::TableName::from_str(names.back()), value::QuorvaObject()));
    }
    commit(std::move(tx));
  }
  const json::Value mapping = json::parse(read("frontend/getTableMapping.js:default"));
  ASSERT_TRUE(mapping.is_object()) << json::to_string(mapping);
  std::set<std::string> shown;
  for (const auto& [number, name] : mapping.as_object()) shown.insert(name.as_string());
  EXPECT_EQ(mapping.as_object().size(), 1000u);
  size_t system_shown = 0;
  for (const std::string& name : shown) {
    if (!name.starts_with("_")) continue;
    ++system_shown;
    EXPECT_TRUE(name == "_scheduled_jobs" || name == "_file_storage") << name;
  }
  // Table numbers grow with creation, and the entries come in number order.
  EXPECT_TRUE(shown.contains("t0000"));
  EXPECT_TRUE(shown.contains(names[999 - system_shown]));
  EXPECT_FALSE(shown.contains(names[1000 - system_shown]));
  EXPECT_FALSE(shown.contains("t1000"));

  // The command-line tool's listing has every user table and no system one, as one page.
  const json::Value page = json::parse(
      read("cli/tables.js:default", R"({"paginationOpts":{"numItems":5,"cursor":null}})"));
  EXPECT_EQ(page.find("page")->as_array().size(), 1001u);
  EXPECT_EQ(json::to_string(page.find("page")->as_array()[0]), R"({"name":"t0000"})");
  EXPECT_EQ(page.find("continueCursor")->as_string(), "end");
  EXPECT_TRUE(page.find("isDone")->as_bool());
}

TEST_P(SystemReadsTest, ListByIdGivesNullForIdsThatNameNoDocumentOfTheirTable) {
  const auto notes = insert_user("notes", {R"({"n":1})", R"({"n":2})"});
  const auto other = insert_user("other", {R"({"n":3})"});
  const std::string table_row = json::to_string(*documents("_tables")[0].find("_id"));
  const std::string out = read("frontend/listById.js:default", R"({"ids":[{"id":")" + notes[1] +
                                                                   R"(","tableName":"notes"},
                                          {"id":"not-an-id","tableName":"notes"},
                                          {"id":")" + other[0] + R"(","tableName":"notes"},
                                          {"id":")" + notes[0] + R"(","tableName":"missing"},
                                          {"id":)" + table_row + R"(,"tableName":"_tables"},
                                          {"id":")" + notes[0] + R"(","tableName":"notes"}]})");
  const json::Value list = json::parse(out);
  ASSERT_TRUE(list.is_array()) << out;
  ASSERT_EQ(list.as_array().size(), 6u);
  EXPECT_EQ(field(json::to_string(list.as_array()[0]), "n"), "2.0");
  for (size_t i : {1, 2, 3, 4}) EXPECT_TRUE(list.as_array()[i].is_null()) << i << ": " << out;
  EXPECT_EQ(field(json::to_string(list.as_array()[5]), "n"), "1.0");

  // getById reads user documents; a private system row is out of its reach.
  EXPECT_EQ(field(read("frontend/getById.js:default", R"({"id":")" + other[0] + R"("})"), "n"),
            "3.0");
  EXPECT_EQ(read("frontend/getById.js:default", R"({"id":)" + table_row + "}"), "null");
}

TEST_P(SystemReadsTest, AuditLogReadsAreClampedToTheRetention) {
  insert_system(
      "_deployment_audit_log",
      R"({"action":"create_table","metadata":{"table":"a"},"member_id":{"$integer":"BwAAAAAAAAA="}})");
  insert_system(
      "_deployment_audit_log",
      R"({"action":"push_config","metadata":{},"member_id":{"$integer":"CAAAAAAAAAA="}})");
  const uint64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const uint64_t day = 86400;
  const struct {
    const char* retention;  // the `_backend_info` row's field, or none
    uint64_t run_at;
    size_t seen;
  } cases[] = {
      // Without a retention one day back is kept.
      {nullptr, now + day / 2, 2},
      {nullptr, now + 2 * day, 0},
      // Seven days keep eight days back.
      {"7", now + 7 * day + day / 2, 2},
      {"7", now + 9 * day, 0},
      // -1 keeps everything.
      {"-1", now + 400 * day, 2},
  };
  std::optional<value::ResolvedDocumentId> info;
  for (const auto& c : cases) {
    if (c.retention != nullptr) {
      const std::string row = std::string(R"({"auditLogRetentionDays":)") + c.retention + "}";
      if (info) {
        replace_system(*info, row);
      } else {
        info = insert_system("_backend_info", row);
      }
    }
    const std::string args = R"({"fromTimestamp":0})";
    const json::Value events =
        json::parse(read_at("frontend/listDeploymentEventsFromTime.js:default", args, c.run_at));
    ASSERT_TRUE(events.is_array()) << json::to_string(events);
    EXPECT_EQ(events.as_array().size(), c.seen) << (c.retention ? c.retention : "none");
  }

  // The paged log, newest first, by author and action (the retention is unlimited by now).
  const struct {
    const char* filters;
    const char* actions;
  } pages[] = {
      {R"({"minDate":0})", R"("push_config","create_table")"},
      {R"({"minDate":0,"actions":["push_config"]})", R"("push_config")"},
      {R"({"minDate":0,"authorMemberIds":[{"$integer":"BwAAAAAAAAA="}]})", R"("create_table")"},
      {R"({"minDate":0,"authorMemberIds":[{"$integer":"BwAAAAAAAAA="}],"actions":["push_config"]})",
       ""},
      {R"({"minDate":0,"actions":[]})", ""},
      {R"({"minDate":0,"maxDate":1})", ""},
  };
  for (const auto& c : pages) {
    const std::string out = read("frontend/paginatedDeploymentEvents.js:default",
                                 R"({"paginationOpts":{"numItems":10,"cursor":null},"filters":)" +
                                     std::string(c.filters) + "}");
    const json::Value page = json::parse(out);
    ASSERT_TRUE(page.is_object() && page.find("page") != nullptr) << out;
    std::string actions;
    for (const json::Value& e : page.find("page")->as_array()) {
      actions += (actions.empty() ? "" : ",") + json::to_string(*e.find("action"));
    }
    EXPECT_EQ(actions, c.actions) << c.filters;
  }
}

TEST_P(SystemReadsTest, TheDataBrowserPageAppliesFiltersIndexesAndOrder) {
  const auto notes =
      insert_user("notes", {R"({"n":1,"tag":"a"})", R"({"n":2})", R"({"n":3,"tag":"b"})",
                            R"({"n":4})", R"({"n":5,"tag":"a"})"});
  const auto other = insert_user("other", {R"({"n":9})"});
  const std::string placeholder =
      "__QUORVA_PLACEHOLDER_undefined_I23atX0jcndVbFgXoQZffsih7eAqktCyFjgUuAeNBtfr3ySOljPSPSEOPFgp"
      "rkdBO3zXNiGEJxmJ5ZFPc5C5qKesG80QRPvlJe8vgSxAt9feLTwxTg4PHfVwUaTEJU67FDwldWmTxp1guMPwxQ2jOu"
      "hEryTBf3mQ";
  const struct {
    std::string expression;  // empty: no filters
    std::string expected;
  } cases[] = {
      {"", "5,4,3,2,1"},
      {R"({"clauses":[{"op":"eq","field":"n","value":3}]})", "3"},
      {R"({"clauses":[{"op":"anyOf","field":"n","value":[1,4]}],"order":"asc"})", "1,4"},
      {R"({"clauses":[{"op":"noneOf","field":"n","value":[]}]})", "5,4,3,2,1"},
      {R"({"clauses":[{"op":"noneOf","field":"n","value":[2,3]}]})", "5,4,1"},
      {R"({"clauses":[{"op":"gt","field":"n","value":2,"enabled":false}]})", "5,4,3,2,1"},
      // A clause without a field counts for nothing.
      {R"({"clauses":[{"op":"gt","value":2}]})", "5,4,3,2,1"},
      {R"({"clauses":[{"op":"type","field":"tag","value":"unset"}]})", "4,2"},
      {R"({"clauses":[{"op":"notype","field":"tag","value":"unset"},
                      {"op":"neq","field":"tag","value":"b"}]})",
       "5,1"},
      {R"({"clauses":[{"op":"eq","field":"tag","value":")" + placeholder + R"("}]})", "4,2"},
      {R"({"clauses":[{"op":"gte","field":"n","value":{"$bad":1}}]})",
       R"([{"error":"Invalid value: {\"$bad\":1}.","filter":0.0}])"},
      {R"({"clauses":[{"op":"eq","field":"_id","value":")" + notes[2] + R"("}]})", "3"},
      {R"({"clauses":[{"op":"eq","field":"_id","value":")" + other[0] + R"("}]})", ""},
      {R"({"clauses":[{"op":"eq","field":"_id","value":5}]})", ""},
      {R"({"clauses":[],"order":"asc","index":{"name":"by_creation_time","clauses":[]}})",
       "1,2,3,4,5"},
      {R"({"clauses":[{"op":"lt","field":"n","value":3}],
           "index":{"name":"by_creation_time","clauses":[]}})",
       "2,1"},
      {R"({"clauses":[],"index":{"name":"nope","clauses":[]}})",
       R"([{"error":"Index nope does not exist.","filter":-1.0}])"},
  };
  for (const auto& c : cases) {
    const std::string f = c.expression.empty() ? "null" : "\"" + filters(c.expression) + "\"";
    const std::string out =
        read("frontend/paginatedTableDocuments.js:default",
             R"({"paginationOpts":{"numItems":10,"cursor":null},"table":"notes",)"
             R"("filters":)" +
                 f + "}");
    EXPECT_EQ(page_ns(out), c.expected) << c.expression << "\n" << out;
  }

  // Pages follow each other through the cursor.
  const std::string first =
      read("frontend/paginatedTableDocuments.js:default",
           R"({"paginationOpts":{"numItems":2,"cursor":null},"table":"notes","filters":null})");
  EXPECT_EQ(page_ns(first), "5,4");
  EXPECT_EQ(field(first, "isDone"), "false");
  const std::string second =
      read("frontend/paginatedTableDocuments.js:default",
           R"({"paginationOpts":{"numItems":2,"cursor":)" + field(first, "continueCursor") +
               R"(},"table":"notes","filters":null})");
  EXPECT_EQ(page_ns(second), "3,2");

  // Text that is no filter expression fails the call with a clear message.
  const std::string bad_filters[] = {"\"%%%\"",
                                     "\"" + filters(R"({"clauses":[{"op":"like"}]})") + "\""};
  for (const std::string& bad : bad_filters) {
    const std::string out = read(
        "frontend/paginatedTableDocuments.js:default",
        R"({"paginationOpts":{"numItems":2,"cursor":null},"table":"notes","filters":)" + bad + "}");
    EXPECT_TRUE(out.starts_with("error:") && out.find("filter") != std::string::npos) << out;
  }

  // With an active schema its indexes are checked against the clauses.
  insert_system("_schemas",
                R"({"state":{"state":"active"},"schema":"{\"tables\":[{\"tableName\":\"notes\",)"
                R"(\"indexes\":[{\"indexDescriptor\":\"by_n\",\"fields\":[\"n\"]}],)"
                R"(\"searchIndexes\":[{\"indexDescriptor\":\"search_tag\",\"searchField\":\"tag\",)"
                R"(\"filterFields\":[\"n\"]}]}]}"})");
  const struct {
    std::string expression;
    std::string expected;
  } checked[] = {
      {R"({"clauses":[],"index":{"name":"search_tag","search":"a","clauses":[]}})",
       R"([{"error":"Trying to query search index `search_tag` in descending order.","filter":-1.0}])"},
      {R"({"clauses":[],"order":"asc","index":{"name":"search_tag","search":"a",
           "clauses":[{"field":"tag","value":"a","enabled":true}]}})",
       R"([{"error":"Invalid index filter selection: found a filter for field `tag` which is not part of the filter fields of the search index `search_tag`.","filter":0.0}])"},
      {R"({"clauses":[],"index":{"name":"search_tag","clauses":[]}})",
       R"([{"error":"Index search_tag is a search index, but the query is trying to use it as a database index.","filter":-1.0}])"},
      {R"({"clauses":[],"index":{"name":"by_n","clauses":[{"type":"indexEq","value":1,"enabled":true},
           {"type":"indexEq","value":2,"enabled":true}]}})",
       R"([{"error":"Index by_n has 1 fields, but the query has 2 clauses.","filter":-1.0}])"},
  };
  for (const auto& c : checked) {
    const std::string out =
        read("frontend/paginatedTableDocuments.js:default",
             R"({"paginationOpts":{"numItems":10,"cursor":null},"table":"notes",)"
             R"("filters":")" +
                 filters(c.expression) + "\"}");
    EXPECT_EQ(page_ns(out), c.expected) << c.expression << "\n" << out;
  }
}

TEST_P(SystemReadsTest, IndexesListATablesIndexesWithTheirBackfill) {
  insert_user("notes", {R"({"n":1})"});
  const common::components::ComponentId child = make_child_component();
  const value::TableNamespace child_ns = model::modules::component_namespace(child);
  {
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::UserFacingModel(tx, child_ns)
                  .insert(value::TableName::from_str("notes"), value::QuorvaObject()));
    commit(std::move(tx));
  }
  const auto global = value::TableNamespace::global();
  const std::string backfilling = add_index(
      global, "notes", "by_n",
      R"({"type":"database","fields":["n"],"onDiskState":{"type":"Backfilling","backfillState":)"
      R"({"indexCreatedLowerBound":null,"retentionStarted":null,"staged":true}}})");
  add_index(
      global, "notes", "by_m",
      R"({"type":"database","fields":["m","n"],"onDiskState":{"type":"Backfilling","backfillState":{}}})");
  add_index(
      global, "notes", "by_tag",
      R"({"type":"database","fields":["tag"],"onDiskState":{"type":"Backfilled2","staged":true}})");
  add_index(global, "notes", "by_done",
            R"({"type":"database","fields":["done"],"onDiskState":{"type":"Enabled"}})");
  add_index(child_ns, "notes", "by_child",
            R"({"type":"database","fields":["c"],"onDiskState":{"type":"Enabled"}})");
  insert_system(
      "_index_backfills",
      R"({"indexId":")" + backfilling +
          R"(","numDocsIndexed":{"$integer":"AwAAAAAAAAA="},"totalDocs":{"$integer":"BQAAAAAAAAA="}})");

  const json::Value root = json::parse(
      read("frontend/indexes.js:default", R"({"tableName":"notes","tableNamespace":null})"));
  ASSERT_TRUE(root.is_array()) << json::to_string(root);
  std::map<std::string, std::string> by_name;
  for (const json::Value& index : root.as_array()) {
    by_name[index.find("name")->as_string()] = json::to_string(index);
  }
  EXPECT_EQ(by_name.size(), 4u) << json::to_string(root);
  EXPECT_EQ(
      by_name["by_n"],
      R"({"backfill":{"state":"backfilling","stats":{"numDocsIndexed":3.0,"totalDocs":5.0}},"fields":["n"],"name":"by_n","staged":true})");
  // Backfilling without a progress row has no stats.
  EXPECT_EQ(
      by_name["by_m"],
      R"({"backfill":{"state":"backfilling"},"fields":["m","n"],"name":"by_m","staged":false})");
  EXPECT_EQ(
      by_name["by_tag"],
      R"({"backfill":{"state":"backfilled"},"fields":["tag"],"name":"by_tag","staged":true})");
  EXPECT_EQ(by_name["by_done"],
            R"({"backfill":{"state":"done"},"fields":["done"],"name":"by_done","staged":false})");

  // The same table name in the component has its own indexes.
  const std::string child_text = *common::components::serialize_to_string(child);
  const json::Value in_child =
      json::parse(read("frontend/indexes.js:default",
                       R"({"tableName":"notes","tableNamespace":")" + child_text + "\"}"));
  ASSERT_TRUE(in_child.is_array()) << json::to_string(in_child);
  ASSERT_EQ(in_child.as_array().size(), 1u);
  EXPECT_EQ(in_child.as_array()[0].find("name")->as_string(), "by_child");
  // No table, or no active table of that name: nothing.
  EXPECT_EQ(read("frontend/indexes.js:default", R"({"tableName":"missing","tableNamespace":null})"),
            "null");
  EXPECT_EQ(read("frontend/indexes.js:default", R"({"tableNamespace":null})"), "null");
}

TEST_P(SystemReadsTest, ModuleListingsDescribeTheAnalysedApp) {
  const auto analysed = [](std::string_view json_text) {
    return model::modules::AnalyzedModule::try_from(
        value::from_json_text<model::modules::SerializedAnalyzedModule>(json_text));
  };
  model::modules::AnalyzeResults analysis;
  analysis.emplace(sync_types::ModulePath::from_str("messages.js").canonicalize(),
                   analysed(R"({"functions":[
      {"name":"list","pos":{"path":"messages.js","start_lineno":4,"start_col":1},"udfType":"Query",
       "visibility":{"kind":"public"},
       "args":"{\"type\":\"object\",\"value\":{\"n\":{\"fieldType\":{\"type\":\"number\"},\"optional\":false}}}",
       "returns":"{\"type\":\"string\"}"},
      {"name":"send","pos":null,"udfType":"Mutation","visibility":{"kind":"internal"},"args":null,"returns":null}]})"));
  analysis.emplace(sync_types::ModulePath::from_str("http.js").canonicalize(),
                   analysed(R"({"functions":[],"httpRoutes":[
      {"route":{"path":"/hook","method":"POST"},"pos":{"path":"http.js","start_lineno":9,"start_col":3}}]})"));
  push({testing::module("messages.js", "export const list = {};\nexport const send = {};\n"),
        testing::module("http.js", "export default {};\n")},
       std::move(analysis));

  const json::Value list = json::parse(read("frontend/modules.js:list"));
  ASSERT_TRUE(list.is_array()) << json::to_string(list);
  std::map<std::string, std::string> modules;
  for (const json::Value& entry : list.as_array()) {
    json::Value listing = entry.as_array()[1];
    EXPECT_TRUE(listing.find("sourcePackageId")->is_string());
    modules[entry.as_array()[0].as_string()] = json::to_string(*listing.find("functions"));
  }
  EXPECT_EQ(modules["messages.js"],
            R"([{"lineno":4.0,"name":"list","udfType":"Query","visibility":{"kind":"public"}},)"
            R"({"name":"send","udfType":"Mutation","visibility":{"kind":"internal"}}])");
  EXPECT_EQ(
      modules["http.js"],
      R"([{"lineno":9.0,"name":"POST /hook","udfType":"HttpAction","visibility":{"kind":"public"}}])");

  const struct {
    const char* function;
    const char* expected;
  } validators[] = {
      {"messages:list",
       R"("{\"type\":\"object\",\"value\":{\"n\":{\"fieldType\":{\"type\":\"number\"},\"optional\":false}}}")"},
      {"messages:send", R"("{\"type\":\"any\"}")"},
      {"messages:missing", "null"},
      {"nowhere:list", "null"},
  };
  for (const auto& c : validators) {
    EXPECT_EQ(read("frontend/modules.js:argsValidator",
                   R"({"function":")" + std::string(c.function) + "\"}"),
              c.expected)
        << c.function;
  }

  const json::Value spec = json::parse(read("cli/modules.js:apiSpec"));
  ASSERT_TRUE(spec.is_array()) << json::to_string(spec);
  std::vector<std::string> entries;
  for (const json::Value& e : spec.as_array()) entries.push_back(json::to_string(e));
  EXPECT_EQ(
      entries,
      (std::vector<std::string>{
          R"({"functionType":"HttpAction","method":"POST","path":"/hook"})",
          R"({"args":{"type":"object","value":{"n":{"fieldType":{"type":"number"},"optional":false}}},)"
          R"("functionType":"Query","identifier":"messages.js:list","returns":{"type":"string"},)"
          R"("visibility":{"kind":"public"}})",
          R"({"args":{"type":"any"},"functionType":"Mutation","identifier":"messages.js:send",)"
          R"("returns":{"type":"any"},"visibility":{"kind":"internal"}})",
      }));
}

TEST_P(SystemReadsTest, TheSmallReadersAnswerFromTheirRows) {
  const auto encode = [](const value::ResolvedDocumentId& id) { return id.developer_id.encode(); };
  // A pushed package (before the rows below: a push also goes through the exports).
  push({});
  const json::Value pushed = documents("_modules")[0];
  const std::string package = json::to_string(*pushed.find("sourcePackageId"));
  const std::string sha256 = json::to_string(*pushed.find("sha256"));
  // Function environment and configuration.
  set_env("QUORVA_CLOUD_URL", "http://127.0.0.1:9");
  set_env("APP_MODE", "test");
  set_udf_config(runtime::UnixTimestamp::from_secs(1700000000));
  // User tables.
  insert_user("notes", {R"({"n":1})", R"({"n":2})", R"({"n":3})"});
  insert_user("other", {R"({"n":4})", R"({"n":5})"});
  // Rows of system tables.
  {
    database::Transaction tx = begin();
    const auto state = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    commit(std::move(tx));
    replace_system(state->id(), R"({"user":"paused"})");
  }
  insert_system("_exports", R"({"requestor":"snapshotExport","state":"completed","n":1})");
  insert_system("_exports", R"({"requestor":"cloudBackup","state":"completed","n":2})");
  insert_system("_exports", R"({"requestor":"snapshotExport","state":"completed","n":3})");
  insert_system("_deployment_audit_log", R"({"action":"push_config","metadata":{},"n":1})");
  insert_system("_deployment_audit_log",
                R"({"action":"push_config_with_components","metadata":{},"n":2})");
  insert_system("_deployment_audit_log", R"({"action":"create_table","metadata":{},"n":3})");
  const auto job_a = insert_system("_scheduled_jobs",
                                   R"({"udfPath":"a.js:f","nextTs":{"$integer":"FAAAAAAAAAA="}})");
  const auto job_b = insert_system("_scheduled_jobs",
                                   R"({"udfPath":"b.js:g","nextTs":{"$integer":"CgAAAAAAAAA="}})");
  insert_system("_scheduled_jobs", R"({"udfPath":"a.js:f","nextTs":null})");
  const auto args_row = insert_system("_scheduled_job_args", R"({"args":{"$bytes":"W10="}})");
  insert_system("_snapshot_imports", R"({"state":"completed","n":1})");
  const auto last_import = insert_system("_snapshot_imports", R"({"state":"completed","n":2})");
  insert_system("_auth", R"({"type":"oidc","n":1})");
  insert_system("_log_sinks",
                R"({"status":{"type":"active"},"config":{"type":"local","path":"/tmp/app.log"}})");

  const std::string page = R"({"paginationOpts":{"numItems":10,"cursor":null}})";
  const struct {
    const char* fn;
    std::string args;
    std::string expected;  // the answer as compact JSON; empty: only `contains` is checked
    std::string contains = "";
  } cases[] = {
      {"frontend/backendState.js:backendState", "{}", R"({"user":"paused"})"},
      {"frontend/deploymentState.js:deploymentState", "{}", R"({"state":"paused"})"},
      {"frontend/getVersion.js:default", "{}", R"("1.0.0")"},
      {"frontend/quorvaCloudUrl.js:default", "{}", R"("http://127.0.0.1:9")"},
      {"cli/quorvaUrl.js:cloudUrl", "{}", R"("http://127.0.0.1:9")"},
      {"frontend/quorvaSiteUrl.js:default", "{}", "null"},
      {"cli/queryEnvironmentVariables.js:get", R"({"name":"APP_MODE"})",
       R"({"name":"APP_MODE","value":"test"})"},
      {"cli/queryEnvironmentVariables.js:get", R"({"name":"UNSET"})", "null"},
      {"frontend/tableSize.js:default", R"({"tableName":"notes"})", "3.0"},
      {"frontend/tableSize.js:default", R"({"tableName":""})", "0.0"},
      {"cli/tableSize.js:default", R"({"tableName":"other"})", "2.0"},
      {"frontend/tableSize.js:sizeOfAllTables", "{}", "5.0"},
      {"frontend/latestExport.js:default", "{}", "", R"("n":3.0)"},
      {"cli/exports.js:getLatest", "{}", "", R"("n":3.0)"},
      {"frontend/latestExport.js:latestCloudExport", "{}", "", R"("n":2.0)"},
      {"frontend/latestExport.js:canExportFileStorage", "{}", "true"},
      {"frontend/deploymentEvents.js:lastPushEvent", "{}", "",
       R"("action":"push_config_with_components")"},
      {"frontend/listAuthProviders.js:default", "{}", "", R"("type":"oidc")"},
      {"frontend/listConfiguredSinks.js:default", "{}", "", R"("status":{"type":"active"})"},
      {"frontend/scheduler.js:getArgs", R"({"argsId":")" + encode(args_row) + R"("})", "",
       R"("args":{"$bytes":"W10="})"},
      {"cli/queryImport.js:default", R"({"importId":")" + encode(last_import) + R"("})", "",
       R"("n":2.0)"},
      {"frontend/node.js:version", "{}", "null"},
      {"frontend/listCronJobs.js:default", "{}", "[]"},
      {"cli/queryTable.js:default", R"({"tableName":"notes"})", "", "."},
  };
  for (const auto& c : cases) {
    const std::string out = read(c.fn, c.args);
    if (!c.expected.empty()) {
      EXPECT_EQ(out, c.expected) << c.fn << " " << c.args;
    } else {
      EXPECT_FALSE(out.starts_with("error:")) << c.fn << ": " << out;
      EXPECT_NE(out.find(c.contains), std::string::npos) << c.fn << ": " << out;
    }
  }

  // Lists, in their orders.
  const auto ns_of = [&](const std::string& answer, const char* key) {
    json::Value v = json::parse(answer);
    if (v.is_object() && v.find("page") != nullptr) v = *v.find("page");
    std::string out;
    if (!v.is_array()) return answer;
    for (const json::Value& row : v.as_array()) {
      const json::Value* f = row.find(key);
      out += (out.empty() ? "" : ",") + (f == nullptr ? "-" : json::to_string(*f));
    }
    return out;
  };
  EXPECT_EQ(ns_of(read("frontend/listEnvironmentVariables.js:default"), "name"),
            R"("APP_MODE","QUORVA_CLOUD_URL")");
  EXPECT_EQ(ns_of(read("cli/queryEnvironmentVariables.js:default"), "name"),
            R"("APP_MODE","QUORVA_CLOUD_URL")");
  EXPECT_EQ(ns_of(read("frontend/listTableScan.js:default", R"({"table":"notes","limit":2})"), "n"),
            "3.0,2.0");
  EXPECT_EQ(read("frontend/listTableScan.js:default", R"({"table":"","limit":2})"), "[]");
  EXPECT_EQ(
      ns_of(
          read("cli/tableData.js:default",
               R"({"table":"notes","order":"asc","paginationOpts":{"numItems":2,"cursor":null}})"),
          "n"),
      "1.0,2.0");
  EXPECT_EQ(ns_of(read("frontend/snapshotImport.js:list"), "n"), "2.0,1.0");
  EXPECT_EQ(ns_of(read("cli/queryImport.js:list"), "n"), "2.0,1.0");
  // Soonest first; jobs without a next time are done and left out.
  EXPECT_EQ(ns_of(read("frontend/paginatedScheduledJobs.js:default", page), "_id"),
            "\"" + encode(job_b) + "\",\"" + encode(job_a) + "\"");
  EXPECT_EQ(ns_of(read("frontend/paginatedScheduledJobs.js:default",
                       R"({"paginationOpts":{"numItems":10,"cursor":null},"udfPath":"a.js:f"})"),
                  "_id"),
            "\"" + encode(job_a) + "\"");

  // A cron job is listed with its last and next run; without a next run the listing fails.
  const auto cron = insert_system("_cron_jobs", R"({"name":"cleanup"})");
  const std::string no_next = read("frontend/listCronJobs.js:default");
  EXPECT_NE(no_next.find("No next run found for cron job"), std::string::npos) << no_next;
  insert_system("_cron_next_run",
                R"({"cronJobId":")" + encode(cron) + R"(","nextTs":{"$integer":"CgAAAAAAAAA="}})");
  insert_system("_cron_job_logs", R"({"name":"cleanup","ts":{"$integer":"BQAAAAAAAAA="},"n":1})");
  insert_system("_cron_job_logs", R"({"name":"cleanup","ts":{"$integer":"BgAAAAAAAAA="},"n":2})");
  const json::Value crons = json::parse(read("frontend/listCronJobs.js:default"));
  ASSERT_TRUE(crons.is_array()) << json::to_string(crons);
  ASSERT_EQ(crons.as_array().size(), 1u);
  EXPECT_EQ(field(json::to_string(*crons.as_array()[0].find("lastRun")), "n"), "2.0");
  EXPECT_EQ(field(json::to_string(*crons.as_array()[0].find("nextRun")), "cronJobId"),
            "\"" + encode(cron) + "\"");
  EXPECT_EQ(ns_of(read("frontend/listCronJobRuns.js:default"), "n"), "1.0,2.0");

  // Schemas: the active one, the one in progress and its check's progress.
  EXPECT_EQ(read("frontend/getSchemas.js:default"), "{}");
  EXPECT_EQ(read("frontend/getSchemas.js:schemaValidationProgress"), "null");
  insert_system("_schemas", R"({"state":{"state":"active"},"schema":"{\"tables\":[]}"})");
  const auto pending =
      insert_system("_schemas", R"({"state":{"state":"pending"},"schema":"{\"tables\":[1]}"})");
  EXPECT_EQ(read("frontend/getSchemas.js:default"),
            R"({"active":"{\"tables\":[]}","inProgress":"{\"tables\":[1]}"})");
  EXPECT_EQ(read("frontend/getSchemas.js:schemaValidationProgress"), "null");
  insert_system("_schema_validation_progress",
                R"({"schemaId":")" + encode(pending) +
                    R"(","numDocsValidated":{"$integer":"AgAAAAAAAAA="},"totalDocs":null})");
  EXPECT_EQ(read("frontend/getSchemas.js:schemaValidationProgress"),
            R"({"numDocsValidated":2.0,"totalDocs":null})");
  insert_system("_schemas", R"({"state":{"state":"validated"},"schema":"{}"})");
  EXPECT_NE(read("frontend/getSchemas.js:default")
                .find("Unexpectedly found both pending and validated schemas"),
            std::string::npos);

  // The Node runtime: the newest static Lambda's, once a module runs on Node.
  insert_system("_aws_lambda_versions",
                R"({"typeConfig":{"type":"static"},"lambdaConfig":{"runtime":"nodejs20.x"}})");
  insert_system("_aws_lambda_versions",
                R"({"typeConfig":{"type":"dynamic"},"lambdaConfig":{"runtime":"nodejs18.x"}})");
  EXPECT_EQ(read("frontend/node.js:version"), "null");
  insert_system("_modules", R"({"path":"actions.js","environment":"node","sourcePackageId":)" +
                                package + R"(,"analyzeResult":null,"sha256":)" + sha256 + "}");
  EXPECT_EQ(read("frontend/node.js:version"), R"("nodejs20.x")");
}

TEST_P(SystemReadsTest, ReadsRunInsideTheComponentTheyName) {
  insert_user("notes", {R"({"n":1})"});
  const common::components::ComponentId child = make_child_component();
  {
    database::Transaction tx = begin();
    database::bootstrap_model::UserFacingModel model(tx,
                                                     model::modules::component_namespace(child));
    for (int i = 0; i < 3; ++i) {
      (void)run(model.insert(value::TableName::from_str("notes"), value::QuorvaObject()));
    }
    commit(std::move(tx));
  }
  const std::string child_text = *common::components::serialize_to_string(child);
  EXPECT_EQ(read("frontend/tableSize.js:default", R"({"tableName":"notes","componentId":null})"),
            "1.0");
  EXPECT_EQ(
      read("frontend/tableSize.js:default",
           R"({"tableName":"notes","componentId":")" + child_text + "\"}", admin({"ViewData"})),
      "3.0");
  // The redirected call checks the caller's operation too.
  const std::string refused =
      read("frontend/tableSize.js:default",
           R"({"tableName":"notes","componentId":")" + child_text + "\"}", admin({"ViewBackups"}));
  EXPECT_NE(refused.find("You do not have permission"), std::string::npos) << refused;

  // The component tree with paths.
  const json::Value components = json::parse(read("frontend/components.js:list"));
  ASSERT_TRUE(components.is_array()) << json::to_string(components);
  std::map<std::string, std::string> paths;
  for (const json::Value& c : components.as_array()) {
    paths[c.find("id")->as_string()] =
        json::to_string(*c.find("path")) + " " + json::to_string(*c.find("name")) + " " +
        json::to_string(*c.find("state")) + " " + json::to_string(*c.find("httpPrefix"));
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[child_text], R"("chat" "chat" "active" null)");

  // Modules of every component: the root's, then each child's tagged with its id.
  push({testing::module("messages.js", "export const list = { isQuery: true };\n")});
  const std::string all = read("frontend/modules.js:listForAllComponents");
  const json::Value listing = json::parse(all);
  ASSERT_TRUE(listing.is_array()) << all;
  std::set<std::string> root_paths;
  for (const json::Value& e : listing.as_array()) {
    EXPECT_TRUE(e.as_array()[0].is_null()) << all;
    root_paths.insert(e.as_array()[1].as_string());
  }
  EXPECT_TRUE(root_paths.contains("messages.js")) << all;
}

INSTANTIATE_TEST_SUITE_P(Drivers, SystemReadsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace system_reads_test
}  // namespace
}  // namespace quorva::isolate
