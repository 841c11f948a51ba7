// Snapshot exports: the transitions, the stored document, the table and its model.
#include <gtest/gtest.h>

#include "model/exports/exports.h"

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/component_refs/component_id_text.h"
#include "common/document/packed_document.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/testing.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/tests/model_test_util.h"
#include "value/value_json.h"

namespace quorva::model::exports {
namespace {
namespace exports_test {

using errors::testing::catch_error;
using sync_types::Timestamp;

value::QuorvaObject object(std::string_view json) {
  return value::object_from_internal_json(json::parse(json));
}

Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

const ComponentId kChild = ComponentId::child(10001, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

json::Object token(std::string_view member) {
  json::Object o;
  o.set(std::string(member), json::Value(1));
  return o;
}

Export requested() { return Export::requested(ExportFormat{true}, kChild, ExportRequestor::CloudBackup, 500); }
Export in_progress() { return requested().in_progress(ts(10)); }
Export completed() { return in_progress().completed(ts(20), ts(30), ObjectKey::try_from("a.zip"), 9); }
Export failed() {
  return Export(Export::Failed{ts(1), ts(2), ExportFormat{true}, kChild, ExportRequestor::CloudBackup});
}
Export canceled() { return requested().canceled(ts(40)); }

TEST(ExportTransitionsTest, EveryStateAndOperation) {
  using Op = std::function<Export(const Export&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"in_progress", [](const Export& e) { return e.in_progress(ts(11)); }},
      {"update_progress", [](const Export& e) { return e.update_progress("half"); }},
      {"update_resumption_token", [](const Export& e) { return e.update_resumption_token(token("b")); }},
      {"canceled", [](const Export& e) { return e.canceled(ts(40)); }},
      {"completed",
       [](const Export& e) { return e.completed(ts(20), ts(30), ObjectKey::try_from("a.zip"), 9); }},
  };
  const ExportFormat f{true};
  const auto R = ExportRequestor::CloudBackup;
  const Export running_with_text = in_progress().update_progress("earlier");
  const Export running_with_token = running_with_text.update_resumption_token(token("a"));
  const std::string begin = "Can only begin an export that is requested";
  const std::string progress = "Can only update progress on an export that is InProgress";
  const std::string resume = "Can only set resumption token on an export that is InProgress";
  const std::string cancel = "Can only cancel an export that hasn't completed or failed";
  const std::string complete = "Can only complete an export that is in_progress";
  using Cell = std::variant<Export, std::string>;
  const std::vector<std::pair<Export, std::vector<Cell>>> rows = {
      {requested(),
       {Export(Export::InProgress{ts(11), f, kChild, R, 500, std::nullopt, std::nullopt}), progress,
        resume, Export(Export::Canceled{std::nullopt, ts(40), f, kChild, R}), complete}},
      // The token survives a progress text and the text a token; completion keeps the
      // expiration and takes the snapshot timestamp as its start.
      {running_with_token,
       {begin, Export(Export::InProgress{ts(10), f, kChild, R, 500, "half", token("a")}),
        Export(Export::InProgress{ts(10), f, kChild, R, 500, "earlier", token("b")}),
        Export(Export::Canceled{ts(10), ts(40), f, kChild, R}),
        Export(Export::Completed{ts(20), ts(30), 500, ObjectKey::try_from("a.zip"), f, kChild, R, 9})}},
      {completed(), {begin, progress, resume, cancel, complete}},
      {failed(), {begin, progress, resume, cancel, complete}},
      {canceled(), {begin, progress, resume, cancel, complete}},
  };
  for (const auto& [from, cells] : rows) {
    for (size_t i = 0; i < ops.size(); ++i) {
      const std::string label = std::string(from.state_name()) + " " + ops[i].first;
      if (const auto* next = std::get_if<Export>(&cells[i])) {
        EXPECT_EQ(ops[i].second(from), *next) << label;
      } else {
        EXPECT_EQ(catch_error([&] { (void)ops[i].second(from); }).message,
                  std::get<std::string>(cells[i]))
            << label;
      }
    }
  }
  EXPECT_EQ(catch_error([&] {
              (void)in_progress().completed(ts(20), ts(10), ObjectKey::try_from("a.zip"), 0);
            }).message,
            "Condition failed: `snapshot_ts <= complete_ts` (Timestamp(20) vs Timestamp(10))");
  EXPECT_NO_THROW((void)in_progress().completed(ts(20), ts(20), ObjectKey::try_from("a.zip"), 0));
}

TEST(ExportRequestorTest, TextForms) {
  for (const std::string_view bad : {"SnapshotExport", "snapshotexport", "cloud_backup", ""}) {
    EXPECT_EQ(catch_error([&] { (void)export_requestor_from_str(bad); }).message,
              "Matching variant not found")
        << bad;
  }
  for (const ExportRequestor r : {ExportRequestor::SnapshotExport, ExportRequestor::CloudBackup}) {
    EXPECT_EQ(export_requestor_from_str(to_string(r)), r);
  }
  EXPECT_EQ(debug_string(ExportRequestor::CloudBackup), "CloudBackup");
}

// Every state written and read back (through the object and, in the store test below, the packed
// document), the token's members coming back in name order.
TEST(ExportDocumentTest, StatesWriteAndReadBack) {
  json::Object unordered;
  unordered.set("z", json::Value(1));
  unordered.set("a", json::Value("x"));
  json::Object ordered;
  ordered.set("a", json::Value("x"));
  ordered.set("z", json::Value(1));
  const Export with_token = in_progress().update_resumption_token(unordered);
  EXPECT_EQ(Export::from_document_object(with_token.to_object()),
            in_progress().update_resumption_token(ordered));
  for (const Export& e : {requested(), in_progress(), completed(), failed(), canceled(),
                          in_progress().canceled(ts(41))}) {
    EXPECT_EQ(Export::from_document_object(e.to_object()), e) << e.state_name();
  }
  const std::string format = R"("format":{"format":"zip","include_storage":false})";
  EXPECT_EQ(value::json_serialize(
                Export::requested(ExportFormat{}, ComponentId::root(), ExportRequestor::SnapshotExport, 5)
                    .canceled(ts(6))
                    .to_object()),
            R"({"canceled_ts":{"$integer":"BgAAAAAAAAA="},"component":null,)" + format +
                R"(,"requestor":"snapshotExport","start_ts":null,"state":"canceled"})");
  // No progress text: Null; no token: left out.
  EXPECT_EQ(value::json_serialize(
                Export::requested(ExportFormat{}, ComponentId::root(), ExportRequestor::SnapshotExport, 5)
                    .in_progress(ts(1))
                    .to_object()),
            R"({"component":null,"expiration_ts":{"$integer":"BQAAAAAAAAA="},)" + format +
                R"(,"progress_message":null,"requestor":"snapshotExport",)"
                R"("start_ts":{"$integer":"AQAAAAAAAAA="},"state":"in_progress"})");
}

TEST(ExportDocumentTest, ReadingRules) {
  const std::string format = R"("format":{"format":"zip","include_storage":false})";
  const std::string base = format + R"(,"requestor":"snapshotExport")";
  const std::string one = R"({"$integer":"AQAAAAAAAAA="})";
  const std::string minus_one = R"({"$integer":"//////////8="})";
  // Documents that read, with the record written back.
  const std::pair<std::string, std::string> reads[] = {
      // Missing component: the root; fields of other states ignored.
      {"{" + base + R"(,"state":"requested","expiration_ts":)" + one + R"(,"start_ts":"x","size":1})",
       R"({"component":null,"expiration_ts":)" + one + "," + format +
           R"(,"requestor":"snapshotExport","state":"requested"})"},
      // "cancelled" and `cancelled_ts`; no start.
      {"{" + base + R"(,"state":"cancelled","cancelled_ts":)" + one + "}",
       R"({"canceled_ts":)" + one + R"(,"component":null,)" + format +
           R"(,"requestor":"snapshotExport","start_ts":null,"state":"canceled"})"},
      // A missing size is 0; an expiration of -1 keeps its 64 bits.
      {"{" + base + R"(,"state":"completed","start_ts":)" + one + R"(,"complete_ts":)" + one +
           R"(,"expiration_ts":)" + minus_one + R"(,"zip_object_key":"a.zip"})",
       R"({"complete_ts":)" + one + R"(,"component":null,"expiration_ts":)" + minus_one + "," +
           format +
           R"(,"requestor":"snapshotExport","size":{"$integer":"AAAAAAAAAAA="},"start_ts":)" + one +
           R"(,"state":"completed","zip_object_key":"a.zip"})"},
  };
  for (const auto& [text, written] : reads) {
    EXPECT_EQ(value::json_serialize(Export::from_document_object(object(text)).to_object()), written)
        << text;
  }
  EXPECT_EQ(std::get<Export::Completed>(Export::from_document_object(object(reads[2].first)).state())
                .expiration_ts,
            std::numeric_limits<uint64_t>::max());

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"state":"requested","requestor":"snapshotExport","expiration_ts":)" + one + "}",
       "missing field `format`"},
      {"{" + format + R"(,"state":"requested"})", "missing field `requestor`"},
      {"{" + base + R"(,"state":"requested","expiration_ts":)" + one + R"(,"component":""})",
       "Unable to decode ID"},
      {"{" + base + R"(,"state":"Completed"})",
       "unknown variant `Completed`, expected one of `requested`, `in_progress`, `completed`, "
       "`failed`, `canceled`, `cancelled`"},
      {"{" + base + R"(,"state":"canceled","canceled_ts":)" + one + R"(,"cancelled_ts":)" + one + "}",
       "duplicate field `canceled_ts`"},
      {"{" + base + R"(,"state":"failed","start_ts":)" + minus_one + R"(,"failed_ts":)" + one + "}",
       "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"state":"completed","start_ts":)" + one + R"(,"complete_ts":)" + one +
           R"(,"expiration_ts":)" + one + R"(,"zip_object_key":"a.zip","size":null})",
       "invalid type: unit value, expected i64"},
      {"{" + base + R"(,"state":"completed","start_ts":)" + one + R"(,"complete_ts":)" + one +
           R"(,"expiration_ts":)" + one + R"(,"zip_object_key":"a zip"})",
       "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      {R"({"format":{"format":"zip","include_storage":false},"state":"failed","start_ts":)" + one +
           R"(,"failed_ts":)" + one + R"(,"requestor":"SnapshotExport"})",
       "Matching variant not found"},
      {R"({"format":{"format":"zip"},"requestor":"snapshotExport","state":"requested","expiration_ts":)" + one + "}",
       "missing field `include_storage`"},
      {R"({"format":{"format":"zip","include_storage":false,"level":1},"requestor":"snapshotExport","state":"requested","expiration_ts":)" + one + "}",
       "unknown field `level`, expected `include_storage`"},
      {R"({"format":{"format":"tar","include_storage":false},"requestor":"snapshotExport","state":"requested","expiration_ts":)" + one + "}",
       "unknown variant `tar`, expected `zip`"},
      {R"({"format":{"include_storage":false},"requestor":"snapshotExport","state":"requested","expiration_ts":)" + one + "}",
       "missing field `format`"},
      {R"({"format":"zip","requestor":"snapshotExport","state":"requested","expiration_ts":)" + one + "}",
       "invalid type: string \"zip\", expected internally tagged enum SerializedExportFormat"},
  };
  for (const auto& [text, message] : refusals) {
    const std::string got =
        catch_error([&] { (void)Export::from_document_object(object(text)); }).message;
    EXPECT_EQ(got.substr(0, message.size()), message) << text;
  }
}

class ExportsModelTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<ExportsTable>();
  }
  value::ResolvedDocumentId insert(const Export& e) {
    database::Transaction tx = begin();
    auto id = run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                      .insert(ExportsTable::table_name(), e.to_object()));
    commit(std::move(tx));
    return id;
  }
};

TEST_F(ExportsModelTest, FindsByStateByIdAndAll) {
  {
    database::Transaction tx = begin();
    EXPECT_FALSE(run(ExportsModel(tx).export_in_state("requested")).has_value());
    EXPECT_TRUE(run(ExportsModel(tx).list()).empty());
  }
  const auto a = insert(requested());
  const auto b = insert(in_progress());
  const auto c = insert(completed());
  database::Transaction tx = begin();
  ExportsModel model(tx);
  const auto found = run(model.export_in_state("requested"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id(), a);
  EXPECT_EQ(found->value(), requested());
  EXPECT_EQ(run(model.export_in_state("in_progress"))->id(), b);
  EXPECT_FALSE(run(model.export_in_state("")).has_value());
  EXPECT_EQ(run(model.get(c.developer_id))->value(), completed());
  const auto listed = run(model.list());
  ASSERT_EQ(listed.size(), 3u);
  // `by_id` order: the ids' text forms in ascending order.
  for (size_t i = 1; i < listed.size(); ++i) {
    EXPECT_LT(listed[i - 1].id().developer_id.encode(), listed[i].id().developer_id.encode());
  }
  // An id of another table, and of a deleted export, find nothing.
  create_table<deployment_audit_log::DeploymentAuditLogsTable>();
  database::Transaction other = begin();
  const auto foreign =
      run(database::bootstrap_model::SystemMetadataModel(other, value::TableNamespace::global())
              .insert(deployment_audit_log::DeploymentAuditLogsTable::table_name(),
                      object(R"({"action":"clear_tables","metadata":{}})")));
  EXPECT_FALSE(run(ExportsModel(other).get(foreign.developer_id)).has_value());
  (void)run(database::bootstrap_model::SystemMetadataModel(other, value::TableNamespace::global())
                .delete_document(c));
  EXPECT_FALSE(run(ExportsModel(other).get(c.developer_id)).has_value());

  const auto names = [] {
    std::vector<std::string> out;
    for (const auto& index : ExportsTable::indexes()) out.push_back(index.name().to_string());
    return out;
  }();
  EXPECT_EQ(names, (std::vector<std::string>{"_exports.by_state_and_ts", "_exports.by_requestor"}));
}

TEST_F(ExportsModelTest, TwoInOneStateFail) {
  insert(requested());
  insert(requested());
  insert(in_progress());
  database::Transaction tx = begin();
  EXPECT_EQ(catch_error([&] { (void)run(ExportsModel(tx).export_in_state("requested")); }).message,
            "expected at most 1 document from index _exports.by_state_and_ts, got 2");
  EXPECT_TRUE(run(ExportsModel(tx).export_in_state("in_progress")).has_value());
}

TEST_F(ExportsModelTest, PackedAndObjectReadsAgreeAndRefusedDocumentsWriteNothing) {
  for (const Export& e : {requested(), in_progress().update_resumption_token(token("a")), completed(),
                          failed(), canceled()}) {
    const auto id = insert(e);
    database::Transaction tx = begin();
    const common::document::ResolvedDocument doc = *run(tx.get(id));
    const auto packed = common::document::PackedDocument::pack(doc);
    EXPECT_EQ(common::document::parse_document<Export>(packed).value(), e) << e.state_name();
    EXPECT_EQ(common::document::parse_document<Export>(doc).value(), e) << e.state_name();
  }
  // The table's check refuses what does not read as an export, naming the document.
  database::Transaction tx = begin();
  const auto id = run(ExportsModel(tx).list())[0].id();
  const auto refused = catch_error([&] {
    database::erased_system_table<ExportsTable>()->validate_document(
        common::document::ResolvedDocument::make(id, common::document::CreationTime::try_from(1.0),
                                                 object(R"({"state":"requested"})")));
  });
  EXPECT_EQ(refused.message, "Failed to parse document id: " + id.developer_id.encode());
  EXPECT_NE(refused.chain.find("missing field `format`"), std::string::npos) << refused.chain;
}

TEST_F(ExportsModelTest, CleanupRemovesEndedExports) {
  const auto done = insert(completed());  // expiration 500
  const auto gone = insert(failed());     // failed at 2
  const auto kept = insert(requested());
  database::Transaction tx = begin();
  EXPECT_EQ(run(ExportsModel(tx).cleanup_expired(ts(501))), std::vector<std::string>{"a.zip"});
  const auto left = run(ExportsModel(tx).list());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id(), kept);
  (void)done;
  (void)gone;
}

}  // namespace exports_test
}  // namespace
}  // namespace quorva::model::exports
