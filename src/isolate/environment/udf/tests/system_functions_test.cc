// The embedded system functions run end to end (system_udf_fixture.h): their operation checks,
// their redirection into a component, and the writing functions with their audit entries.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/component_refs/component_id_text.h"
#include "isolate/environment/udf/tests/system_udf_fixture.h"
#include "model/canonical_urls/canonical_urls.h"

namespace quorva::isolate {
namespace {
namespace system_functions_test {

using common::functions::UdfType;
using common::identity::Identity;
using testing::Ran;
using SystemFunctionsTest = testing::SystemUdfFixture;

const UdfType M = UdfType::Mutation;

TEST_P(SystemFunctionsTest, TheOperationIsCheckedBeforeAnythingIsWritten) {
  const struct {
    const char* who;
    Identity identity;
    const char* refusal;  // empty when allowed
  } cases[] = {
      {"system", Identity::system(), ""},
      {"admin allowed everything", admin({}), ""},
      {"admin allowed WriteData", admin({"ViewData", "WriteData"}), ""},
      {"admin allowed ViewData only", admin({"ViewData"}),
       "You do not have permission to perform this operation (deployment:data:write)."},
      {"no credentials", Identity(Identity::Unknown{}), "The provided deploy key was invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string table = "items" + std::to_string(n++);
    const size_t audit_before = audit_log().size();
    Ran ran = run_system("frontend/createTable.js:default", M, R"({"table":")" + table + R"("})",
                         c.identity);
    if (*c.refusal == '\0') {
      EXPECT_EQ(json(ran), "null") << c.who;
      ASSERT_EQ(audit_log().size(), audit_before + 1) << c.who;
      EXPECT_EQ(audit_log().back().first, "create_table");
      EXPECT_EQ(audit_log().back().second.find("table")->as_string(), table);
    } else {
      ASSERT_TRUE(ran.error) << c.who;
      EXPECT_NE(ran.error->message.find(c.refusal), std::string::npos)
          << c.who << ": " << ran.error->message;
      EXPECT_EQ(audit_log().size(), audit_before) << c.who;
      EXPECT_TRUE(last_tx_->writes().is_empty()) << c.who;
    }
  }
  // A definition's arguments are checked too.
  Ran bad = run_system("frontend/createTable.js:default", M, R"({"table":5})");
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->message.find("table"), std::string::npos) << bad.error->message;
}

TEST_P(SystemFunctionsTest, AComponentIdRunsTheFunctionInsideThatComponent) {
  const common::components::ComponentId child = make_child_component();
  const std::string child_text = *common::components::serialize_to_string(child);
  EXPECT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":[{"n":1}],"componentId":null})")),
            R"({"success":true})");
  EXPECT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":[{"n":2},{"n":3}],"componentId":")" +
                                child_text + R"("})",
                            admin({"WriteData"}))),
            R"({"success":true})");
  ASSERT_EQ(documents("notes").size(), 1u);
  EXPECT_EQ(documents("notes")[0].find("n")->as_number().as_double(), 1);
  const auto in_child = documents("notes", model::modules::component_namespace(child));
  ASSERT_EQ(in_child.size(), 2u);
  EXPECT_EQ(in_child[1].find("n")->as_number().as_double(), 3);
  // Each entry names the component that wrote it.
  const auto audit = audit_log();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_TRUE(audit[0].second.find("component_id")->is_null());
  EXPECT_EQ(audit[1].second.find("component_id")->as_string(), child_text);
  EXPECT_EQ(audit[1].second.find("component")->as_string(), "chat");
  EXPECT_EQ(audit[1].second.find("document_ids")->as_array().size(), 2u);
  // An id that names no component is refused, and nothing is written.
  for (const std::string& bad : {std::string("nope"), *common::components::serialize_to_string(
                                                          common::components::ComponentId::child(
                                                              child.table_number().value(), {}))}) {
    Ran refused =
        run_system("frontend/addDocument.js:default", M,
                   R"({"table":"notes","documents":[{"n":4}],"componentId":")" + bad + R"("})");
    ASSERT_TRUE(refused.error) << bad << ": " << json(refused);
    EXPECT_TRUE(refused.error->message.find("Unable to decode ID") != std::string::npos ||
                refused.error->message.find("missing") != std::string::npos)
        << refused.error->message;
  }
  EXPECT_EQ(audit_log().size(), 2u);
}

// The ids of the committed documents of `table`, oldest first.
std::vector<std::string> ids_of(const std::vector<json::Value>& docs) {
  std::vector<std::string> out;
  for (const json::Value& d : docs) out.push_back(d.find("_id")->as_string());
  return out;
}

std::string many_documents(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + fmt::format(R"({{"n":{}}})", i);
  return out + "]";
}

TEST_P(SystemFunctionsTest, AddDocumentWritesAllOrNothing) {
  // One too many: nothing is written and the answer says why.
  EXPECT_EQ(
      json(run_system("frontend/addDocument.js:default", M,
                      R"({"table":"notes","documents":)" + many_documents(4097) + "}")),
      "{\"error\":\"Can\u2019t import more than 4096 documents at once.\",\"success\":false}");
  EXPECT_TRUE(documents("notes").empty());
  EXPECT_TRUE(audit_log().empty());

  // The third insert fails: the two before it are taken back within the call.
  Ran failed = run_system("frontend/addDocument.js:default", M,
                          R"({"table":"notes","documents":[{"n":1},{"n":2},{"_n":3},{"n":4}]})");
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->message.find("_n"), std::string::npos) << failed.error->message;
  commit(std::move(*last_tx_));
  EXPECT_TRUE(documents("notes").empty());
  EXPECT_TRUE(audit_log().empty());

  EXPECT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":)" + many_documents(4096) + "}")),
            R"({"success":true})");
  const auto docs = documents("notes");
  ASSERT_EQ(docs.size(), 4096u);
  const auto audit = audit_log();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, "add_documents");
  EXPECT_EQ(audit[0].second.find("table")->as_string(), "notes");
  // The ids in insertion order.
  std::vector<std::string> logged;
  for (const json::Value& id : audit[0].second.find("document_ids")->as_array()) {
    logged.push_back(id.as_string());
  }
  EXPECT_EQ(logged, ids_of(docs));
}

TEST_P(SystemFunctionsTest, ClearTablePageDeletesPageByPage) {
  // An empty table: nothing deleted, nothing logged.
  ASSERT_EQ(json(run_system("frontend/createTable.js:default", M, R"({"table":"notes"})")), "null");
  Ran empty =
      run_system("frontend/clearTablePage.js:default", M, R"({"tableName":"notes","cursor":null})");
  ASSERT_TRUE(empty.value) << json(empty);
  json::Value answer = value::to_internal_json(*empty.value);
  EXPECT_EQ(answer.find("deleted")->as_number().as_double(), 0);
  EXPECT_FALSE(answer.find("hasMore")->as_bool());
  ASSERT_EQ(audit_log().size(), 1u);  // create_table only

  // 4001 documents: a page of the 4000 oldest, then the last one from the cursor.
  ASSERT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":)" + many_documents(4000) + "}")),
            R"({"success":true})");
  ASSERT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":[{"last":true}]})")),
            R"({"success":true})");
  const std::vector<std::string> all = ids_of(documents("notes"));
  Ran first =
      run_system("frontend/clearTablePage.js:default", M, R"({"tableName":"notes","cursor":null})");
  ASSERT_TRUE(first.value) << json(first);
  answer = value::to_internal_json(*first.value);
  EXPECT_EQ(answer.find("deleted")->as_number().as_double(), 4000);
  EXPECT_TRUE(answer.find("hasMore")->as_bool());
  const auto left = documents("notes");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].find("last")->as_bool());
  Ran second = run_system(
      "frontend/clearTablePage.js:default", M,
      R"({"tableName":"notes","cursor":)" + json::to_string(*answer.find("continueCursor")) + "}");
  ASSERT_TRUE(second.value) << json(second);
  answer = value::to_internal_json(*second.value);
  EXPECT_EQ(answer.find("deleted")->as_number().as_double(), 1);
  EXPECT_FALSE(answer.find("hasMore")->as_bool());
  EXPECT_TRUE(documents("notes").empty());
  const auto audit = audit_log();
  ASSERT_EQ(audit.size(), 5u);
  EXPECT_EQ(audit[3].first, "delete_documents");
  EXPECT_EQ(audit[3].second.find("document_ids")->as_array().size(), 4000u);
  EXPECT_EQ(audit[4].second.find("document_ids")->as_array()[0].as_string(), all.back());
}

TEST_P(SystemFunctionsTest, DeleteDocumentsLogsEachTable) {
  ASSERT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":[{"n":1},{"n":2}]})")),
            R"({"success":true})");
  ASSERT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"tags","documents":[{"t":1}]})")),
            R"({"success":true})");
  const auto notes = ids_of(documents("notes"));
  const auto tags = ids_of(documents("tags"));
  const size_t audit_before = audit_log().size();

  std::string too_many = "[";
  for (int i = 0; i < 4097; ++i) {
    too_many += fmt::format(R"({}{{"id":"{}","tableName":"notes"}})", i == 0 ? "" : ",", notes[0]);
  }
  EXPECT_EQ(
      json(run_system("frontend/deleteDocuments.js:default", M,
                      R"({"toDelete":)" + too_many + "]}")),
      R"({"error":"You can't delete more than 4096. Try selecting fewer documents instead..","success":false})");
  EXPECT_EQ(documents("notes").size(), 2u);

  EXPECT_EQ(
      json(run_system(
          "frontend/deleteDocuments.js:default", M,
          fmt::format(
              R"({{"toDelete":[{{"id":"{}","tableName":"notes"}},{{"id":"{}","tableName":"tags"}},{{"id":"{}","tableName":"notes"}}]}})",
              notes[1], tags[0], notes[0]))),
      R"({"success":true})");
  EXPECT_TRUE(documents("notes").empty());
  EXPECT_TRUE(documents("tags").empty());
  const auto audit = audit_log();
  ASSERT_EQ(audit.size(), audit_before + 2);
  EXPECT_EQ(json::to_string(*audit[audit_before].second.find("document_ids")),
            fmt::format(R"(["{}","{}"])", notes[1], notes[0]));
  EXPECT_EQ(audit[audit_before].second.find("table")->as_string(), "notes");
  EXPECT_EQ(audit[audit_before + 1].second.find("table")->as_string(), "tags");
}

TEST_P(SystemFunctionsTest, PatchAndReplaceDocuments) {
  ASSERT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":[{"a":1,"b":1},{"a":2,"b":2}]})")),
            R"({"success":true})");
  const auto ids = ids_of(documents("notes"));
  const std::string placeholder =
      "__QUORVA_PLACEHOLDER_undefined_I23atX0jcndVbFgXoQZffsih7eAqktCyFjgUuAeNBtfr3ySOljPSPSEOPFgp"
      "rkdBO3zXNiGEJxmJ5ZFPc5C5qKesG80QRPvlJe8vgSxAt9feLTwxTg4PHfVwUaTEJU67FDwldWmTxp1guMPwxQ2jOuhE"
      "r"
      "yTBf3mQ";
  // The named document only; the placeholder removes a field.
  EXPECT_EQ(
      json(run_system("frontend/patchDocumentsFields.js:default", M,
                      fmt::format(R"({{"table":"notes","ids":["{}"],"fields":{{"a":9,"b":"{}"}}}})",
                                  ids[1], placeholder))),
      R"({"success":true})");
  auto docs = documents("notes");
  EXPECT_EQ(docs[0].find("a")->as_number().as_double(), 1);
  EXPECT_EQ(docs[1].find("a")->as_number().as_double(), 9);
  EXPECT_EQ(docs[1].find("b"), nullptr);
  // Without ids: every document of the table.
  EXPECT_EQ(json(run_system("frontend/patchDocumentsFields.js:default", M,
                            R"({"table":"notes","fields":{"c":true}})")),
            R"({"success":true})");
  for (const json::Value& d : documents("notes")) EXPECT_TRUE(d.find("c")->as_bool());
  // A patch that cannot apply fails the call.
  Ran bad = run_system("frontend/patchDocumentsFields.js:default", M,
                       R"({"table":"notes","fields":{"_creationTime":1}})");
  EXPECT_TRUE(bad.error);

  EXPECT_EQ(json(run_system("frontend/replaceDocument.js:default", M,
                            fmt::format(R"({{"id":"{}","document":{{"z":1}}}})", ids[0]))),
            R"({"success":true})");
  docs = documents("notes");
  EXPECT_EQ(docs[0].find("z")->as_number().as_double(), 1);
  EXPECT_EQ(docs[0].find("a"), nullptr);
  const auto audit = audit_log();
  ASSERT_GE(audit.size(), 4u);
  EXPECT_EQ(audit[1].first, "update_documents");
  EXPECT_EQ(json::to_string(*audit[1].second.find("document_ids")),
            fmt::format(R"(["{}"])", ids[1]));
  EXPECT_EQ(json::to_string(*audit[2].second.find("document_ids")),
            fmt::format(R"(["{}","{}"])", ids[0], ids[1]));
  EXPECT_EQ(audit.back().first, "update_documents");
  EXPECT_EQ(audit.back().second.find("table")->as_string(), "notes");

  // A document that is gone.
  ASSERT_EQ(json(run_system(
                "frontend/deleteDocuments.js:default", M,
                fmt::format(R"({{"toDelete":[{{"id":"{}","tableName":"notes"}}]}})", ids[0]))),
            R"({"success":true})");
  EXPECT_EQ(json(run_system("frontend/replaceDocument.js:default", M,
                            fmt::format(R"({{"id":"{}","document":{{"z":2}}}})", ids[0]))),
            R"({"error":"Document does not exist.","success":false})");
}

TEST_P(SystemFunctionsTest, StoredFiles) {
  const UdfType Q = UdfType::Query;
  EXPECT_EQ(json(run_system("frontend/fileStorageV2.js:numFiles", Q)), "0.0");
  {
    database::Transaction tx = begin();
    run(model::canonical_urls::CanonicalUrlsModel(tx).set_canonical_url(
        common::http::RequestDestination::QuorvaCloud, "https://api.quorva.test"));
    commit(std::move(tx));
  }
  store_file(1, 10);
  store_file(2, 20);
  store_file(3, 30);
  EXPECT_EQ(json(run_system("frontend/fileStorageV2.js:numFiles", Q)), "3.0");

  // Newest first by default, each with its URL.
  Ran page = run_system("frontend/fileStorageV2.js:fileMetadata", Q,
                        R"({"paginationOpts":{"numItems":2,"cursor":null}})");
  ASSERT_TRUE(page.value) << json(page);
  json::Value answer = value::to_internal_json(*page.value);
  const json::Array& files = answer.find("page")->as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].find("size")->as_number().as_double(), 30);
  EXPECT_EQ(files[0].find("url")->as_string(),
            "https://api.quorva.test/api/storage/5a000000-0000-0000-0000-000000000003");
  EXPECT_FALSE(answer.find("isDone")->as_bool());
  const std::string newest = files[0].find("_id")->as_string();
  const std::string middle = files[1].find("_id")->as_string();

  EXPECT_NE(json(run_system("frontend/fileStorageV2.js:getFile", Q,
                            R"({"storageId":")" + newest + R"("})"))
                .find(R"("size":30)"),
            std::string::npos);
  for (const char* miss : {"nope", ""}) {
    EXPECT_EQ(json(run_system("frontend/fileStorageV2.js:getFile", Q,
                              fmt::format(R"({{"storageId":"{}"}})", miss))),
              "null");
  }

  // A creation-time window, oldest first.
  const std::string all_asc = json(run_system("frontend/fileStorageV2.js:fileMetadata", Q,
                                              R"({"paginationOpts":{"numItems":10,"cursor":null},
                                                  "filters":{"order":"asc"}})"));
  EXPECT_LT(all_asc.find(R"("size":10)"), all_asc.find(R"("size":20)"));
  const double middle_time = files[1].find("_creationTime")->as_number().as_double();
  Ran window = run_system("frontend/fileStorageV2.js:fileMetadata", Q,
                          fmt::format(R"({{"paginationOpts":{{"numItems":10,"cursor":null}},
                                          "filters":{{"minCreationTime":{},"maxCreationTime":{},
                                          "order":"asc"}}}})",
                                      middle_time, middle_time));
  ASSERT_TRUE(window.value) << json(window);
  const json::Value w = value::to_internal_json(*window.value);
  ASSERT_EQ(w.find("page")->as_array().size(), 1u);
  EXPECT_EQ(w.find("page")->as_array()[0].find("_id")->as_string(), middle);

  // Deleting needs WriteData; each call writes one entry with all its ids.
  Ran refused = run_system("frontend/fileStorageV2.js:deleteFile", M,
                           R"({"storageId":")" + newest + R"("})", admin({"ViewData"}));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(json(run_system("frontend/fileStorageV2.js:deleteFile", M,
                            R"({"storageId":")" + newest + R"("})")),
            "null");
  EXPECT_EQ(json(run_system("frontend/fileStorageV2.js:deleteFiles", M,
                            R"({"storageIds":[")" + middle + R"("]})")),
            "null");
  EXPECT_EQ(json(run_system("frontend/fileStorageV2.js:numFiles", Q)), "1.0");
  // An id that is not of "_storage" fails the argument check.
  const std::string gone =
      json(run_system("frontend/fileStorageV2.js:deleteFiles", M, R"({"storageIds":["nope"]})"));
  EXPECT_EQ(gone.rfind("error: ", 0), 0u) << gone;

  Ran url = run_system("frontend/fileStorageV2.js:generateUploadUrl", M);
  ASSERT_TRUE(url.value) << json(url);
  EXPECT_NE(json(url).find("/api/storage/upload?token="), std::string::npos) << json(url);

  const auto audit = audit_log();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].first, "delete_files");
  EXPECT_EQ(json::to_string(*audit[0].second.find("storage_ids")),
            fmt::format(R"(["{}"])", newest));
  EXPECT_EQ(json::to_string(*audit[1].second.find("storage_ids")),
            fmt::format(R"(["{}"])", middle));
  EXPECT_EQ(audit[2].first, "generate_upload_url");

  // A component's files, read through the root: their URLs name the component.
  const common::components::ComponentId child = make_child_component();
  const std::string child_text = *common::components::serialize_to_string(child);
  store_file(4, 40, model::modules::component_namespace(child));
  EXPECT_EQ(json(run_system("frontend/fileStorageV2.js:numFiles", Q,
                            R"({"componentId":")" + child_text + R"("})")),
            "1.0");
  Ran in_child = run_system(
      "frontend/fileStorageV2.js:fileMetadata", Q,
      R"({"paginationOpts":{"numItems":10,"cursor":null},"componentId":")" + child_text + R"("})");
  ASSERT_TRUE(in_child.value) << json(in_child);
  const json::Value c = value::to_internal_json(*in_child.value);
  ASSERT_EQ(c.find("page")->as_array().size(), 1u);
  EXPECT_EQ(c.find("page")->as_array()[0].find("url")->as_string(),
            "https://api.quorva.test/api/storage/5a000000-0000-0000-0000-000000000004?component=" +
                child_text);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SystemFunctionsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace system_functions_test
}  // namespace
}  // namespace quorva::isolate
