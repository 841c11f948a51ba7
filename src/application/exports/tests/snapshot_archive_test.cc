// Snapshot archives as the export worker writes them through the in-process provider, on SQLite
// and local stores: the layout read back by Info-ZIP and Python's zipfile (README bytes, the
// tables list, tables smallest first, documents in the lossless form, generated schemas, stored
// files with their metadata lines and extensions); a stored file missing from storage fails the
// attempt; and the round trip: the archive imported back with replaceAll restores every table,
// id, creation time and value bit for bit.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "application/database_workers.h"
#include "application/exports/tests/archive_test_util.h"
#include "application/exports/worker.h"
#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/in_progress.h"
#include "application/snapshot_import/uploaded.h"
#include "application/table_summary_worker.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/database_test_util.h"
#include "database/usage_stats.h"
#include "exports/in_process.h"
#include "exports/storage_export.h"
#include "exports/zip_upload.h"
#include "file_storage/transactional_file_storage.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/file_storage/file_storage.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "model/tests/model_test_util.h"
#include "storage/local.h"
#include "storage/storage_ext.h"
#include "value/value_json.h"

namespace quorva::application::exports {
namespace {
namespace snapshot_archive_test {

using common::identity::Identity;
using model::exports::Export;
using model::exports::ExportFormat;
using model::exports::ExportRequestor;
using model::exports::ExportsModel;
using model::exports::ExportsTable;
using value::QuorvaValue;
using value::TableName;
using value::TableNamespace;

using testing::lines_of;
using testing::object_of;
using testing::read_file;
using testing::sh;

// Every kind of value, with the edges of each.
value::QuorvaObject every_kind() {
  std::vector<uint8_t> big(900 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  QuorvaValue nested = QuorvaValue::int64(7);
  for (int i = 0; i < 12; ++i) nested = QuorvaValue::array({nested});
  return object_of({
      {"imin", QuorvaValue::int64(std::numeric_limits<int64_t>::min())},
      {"imax", QuorvaValue::int64(std::numeric_limits<int64_t>::max())},
      {"iodd", QuorvaValue::int64((int64_t{1} << 53) + 1)},
      {"ineg", QuorvaValue::int64(-1)},
      {"fneg0", QuorvaValue::float64(-0.0)},
      {"fsub", QuorvaValue::float64(std::numeric_limits<double>::denorm_min())},
      {"fmax", QuorvaValue::float64(std::numeric_limits<double>::max())},
      {"fnan", QuorvaValue::float64(std::numeric_limits<double>::quiet_NaN())},
      {"finf", QuorvaValue::float64(-std::numeric_limits<double>::infinity())},
      {"f3", QuorvaValue::float64(3.0)},
      {"bempty", QuorvaValue::bytes({})},
      {"bbig", QuorvaValue::bytes(std::move(big))},
      {"text", QuorvaValue::string("quote \" backslash \\ tab \t nul-free \x01 \xF0\x9F\x98\x80")},
      {"nested", nested},
      {"flag", QuorvaValue::boolean(true)},
      {"none", QuorvaValue::null()},
  });
}

// Keeps the usage of each export call.
class KeptUsage final : public database::UsageCounter {
 public:
  runtime::Future<void> track_call(common::functions::UdfIdentifier,
                                   common::execution_context::ExecutionId,
                                   common::execution_context::RequestId, events::usage::CallType,
                                   bool, database::FunctionUsageStats stats) override {
    calls.push_back(std::move(stats));
    co_return;
  }
  std::vector<database::FunctionUsageStats> calls;
};

class SnapshotArchiveTest : public model::testing::ModelDatabaseTest {
 protected:
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_table<ExportsTable>();
    create_table<model::snapshot_imports::SnapshotImportsTable>();
    create_table<model::deployment_audit_log::DeploymentAuditLogsTable>();
    create_table<model::file_storage::FileStorageTable>();
    exports_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/exports",
                                                      storage::StorageUseCase::Exports);
    files_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/files",
                                                    storage::StorageUseCase::Files);
    imports_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/imports",
                                                      storage::StorageUseCase::SnapshotImports);
    for (const char* t : {"messages", "empty", "notes"})
      run(database::testing::create_table(*db_, t));
    database::Transaction tx = begin();
    for (int i = 0; i < 5; ++i) {
      (void)run(
          database::testing::insert_doc(tx, "notes", database::testing::int_object({{"n", i}})));
      (void)run(database::testing::insert_doc(
          tx, "messages", i == 0 ? every_kind() : database::testing::int_object({{"m", i}})));
    }
    commit(std::move(tx));
    summaries_ = application::TableSummaryWorker::start(rt_, *db_, ModelDatabaseTest::store_,
                                                        runtime::ShutdownSignal::empty());
    wait_for_counts();
    worker_ = std::make_shared<ExportWorker>(
        rt_, *db_, exports_, files_, std::make_shared<quorva::exports::InProcessExportProvider>(),
        usage_, "quorva");
  }
  void TearDown() override {
    if (loop_) {
      loop_->shutdown();
      rt_->run_until_idle();
      loop_.reset();
    }
    worker_.reset();
    run(summaries_.shutdown());
    ModelDatabaseTest::TearDown();
  }
  void wait_for_counts() {
    bool counted = false;
    for (int i = 0; i < 30 && !counted; ++i) {
      rt_->advance(std::chrono::seconds(11));
      rt_->run_until_idle();
      counted = db_->latest_snapshot().table_summaries.has_value();
    }
    ASSERT_TRUE(counted) << "table summaries never bootstrapped";
  }

  // A stored file of `bytes` with `content_type`; its public id.
  std::string store_file(const std::string& bytes, std::optional<std::string> content_type,
                         bool put = true) {
    const auto key = storage::ObjectKey::try_from("file-" + std::to_string(++files_stored_));
    if (put) run(files_->put_object(key, storage::Bytes(std::string(bytes))));
    value::Sha256 h;
    h.write(bytes);
    model::file_storage::FileStorageEntry entry{common::types::StorageUuid(rt_->new_uuid_v4()), key,
                                                h.finalize(), static_cast<int64_t>(bytes.size()),
                                                std::move(content_type)};
    database::Transaction tx = begin();
    auto id = run(model::file_storage::FileStorageModel(tx, TableNamespace::global())
                      .store_file(std::move(entry)));
    commit(std::move(tx));
    return id.encode();
  }

  // Requests an export and runs the worker until it is no longer in progress.
  Export export_once(bool include_storage) {
    database::Transaction tx = begin();
    auto id =
        run(database::bootstrap_model::SystemMetadataModel(tx, TableNamespace::global())
                .insert(ExportsTable::table_name(),
                        Export::requested(
                            ExportFormat{include_storage}, model::exports::ComponentId::root(),
                            ExportRequestor::SnapshotExport, 4'000'000'000'000'000'000ull)
                            .to_object()));
    commit(std::move(tx));
    if (!loop_) loop_ = rt_->spawn("export_worker", ExportWorker::start(worker_));
    for (int i = 0; i < 50; ++i) {
      rt_->run_until_idle();
      database::Transaction read = begin();
      auto row = run(ExportsModel(read).get(id.developer_id));
      if (row && !std::holds_alternative<Export::InProgress>(row->value().state()) &&
          !std::holds_alternative<Export::Requested>(row->value().state())) {
        return row->value();
      }
      if (row && std::holds_alternative<Export::InProgress>(row->value().state()) && i > 5) {
        return row->value();  // retrying after a failure
      }
      rt_->advance(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "export never finished";
    return Export::requested(ExportFormat{false}, model::exports::ComponentId::root(),
                             ExportRequestor::SnapshotExport, 0);
  }

  // The completed export's archive, checked by Info-ZIP and unpacked by Python's zipfile into
  // `out`; its entry names in archive order.
  std::vector<std::string> unpack(const Export& done, const std::string& out) {
    const auto* completed = std::get_if<Export::Completed>(&done.state());
    EXPECT_NE(completed, nullptr) << done.state_name();
    if (completed == nullptr) return {};
    const std::string bytes = archive_bytes(*completed);
    EXPECT_EQ(bytes.size(), completed->size);
    return testing::unpack_archive(bytes, out);
  }

  std::string archive_bytes(const Export::Completed& completed) {
    auto object = run(storage::get(exports_, completed.zip_object_key));
    EXPECT_TRUE(object.has_value());
    return object ? run(std::move(*object).collect()) : std::string();
  }

  std::map<std::string, value::TabletId> tablets() {
    database::Transaction tx = begin();
    std::map<std::string, value::TabletId> out;
    for (const char* t : {"messages", "empty", "notes"}) {
      out.emplace(t, tx.table_mapping()
                         .namespace_view(TableNamespace::global())
                         .id(TableName::from_str(t))
                         .tablet_id);
    }
    return out;
  }
  std::map<std::string, std::pair<uint32_t, std::vector<common::document::ResolvedDocument>>>
  contents() {
    database::Transaction tx = begin();
    std::map<std::string, std::pair<uint32_t, std::vector<common::document::ResolvedDocument>>> out;
    const auto by_id = tx.index().index_registry().by_id_indexes();
    for (const auto& entry : tx.table_mapping().iter()) {
      if (entry.name.is_system() || !tx.table_mapping().is_active(entry.tablet_id)) continue;
      auto docs = all_docs(entry.tablet_id, by_id.at(entry.tablet_id));
      out[std::string(entry.name.as_str())] = {entry.number.value(), std::move(docs)};
    }
    return out;
  }

  // `archive` imported through the import's own steps (uploaded, confirmed, in progress) in
  // `mode`; the record at the end.
  model::snapshot_imports::SnapshotImport import_archive(
      const std::string& archive, model::snapshot_imports::ImportMode mode,
      const snapshot_import::ImportServices& services = {}) {
    using namespace snapshot_import;
    auto key = storage::ObjectKey::try_from("archive-" + std::to_string(++imports_done_) + ".zip");
    run(imports_->put_object(key, storage::Bytes(std::string(archive))));
    const auto id = run(start_stored_import(
        *db_, Identity::system(),
        model::snapshot_imports::ImportFormat{model::snapshot_imports::ImportFormat::Zip{}}, mode,
        common::components::ComponentPath::root(), imports_->fully_qualified_key(key),
        model::snapshot_imports::ImportRequestor{
            model::snapshot_imports::ImportRequestor::SnapshotImport{}}));
    auto record = [&] {
      database::Transaction tx = begin();
      return run(model::snapshot_imports::SnapshotImportModel(tx).must_get(id));
    };
    run(handle_uploaded_state(*db_, imports_, record(), 0));
    run(perform_import(*db_, Identity::system(), id));
    run(handle_in_progress_state(*db_, imports_, record(), 0, services));
    return record().into_value();
  }

  // The `_file_storage` documents of the root, in id order.
  std::vector<common::document::ResolvedDocument> stored_file_docs() {
    database::Transaction tx = begin();
    const auto tablet = tx.table_mapping()
                            .namespace_view(TableNamespace::global())
                            .id(TableName::from_str("_file_storage"))
                            .tablet_id;
    return all_docs(tablet, tx.index().index_registry().by_id_indexes().at(tablet));
  }

  // The table's documents at the latest snapshot, in id order.
  std::vector<common::document::ResolvedDocument> all_docs(value::TabletId tablet,
                                                           common::types::IndexId by_id) {
    auto iterator = db_->table_iterator(db_->latest_ts_and_snapshot().first, 100);
    auto stream = iterator.stream_documents_in_table(tablet, by_id, std::nullopt);
    std::vector<common::document::ResolvedDocument> docs;
    while (auto doc = run(stream->next())) docs.push_back(std::move(doc->value));
    return docs;
  }

  std::shared_ptr<storage::LocalDirStorage> exports_, files_, imports_;
  application::TableSummaryClient summaries_;
  std::shared_ptr<KeptUsage> usage_ = std::make_shared<KeptUsage>();
  std::shared_ptr<ExportWorker> worker_;
  std::unique_ptr<runtime::SpawnHandle> loop_;
  int files_stored_ = 0;
  int imports_done_ = 0;
};

TEST_F(SnapshotArchiveTest, ArchiveLayoutWithoutAndWithStorage) {
  const std::string png =
      store_file(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, 'p'), "image/png");
  const std::string plain = store_file("no type", std::nullopt);
  wait_for_counts();
  const auto ids = tablets();
  // The empty table first, then the two tables of five in tablet order.
  std::vector<std::string> by_tablet = {"messages", "notes"};
  if (ids.at("notes") < ids.at("messages")) std::swap(by_tablet[0], by_tablet[1]);
  std::vector<std::string> tables_entries = {"README.md", "_tables/documents.jsonl",
                                             "empty/documents.jsonl",
                                             "empty/generated_schema.jsonl"};
  for (const auto& t : by_tablet) {
    tables_entries.push_back(t + "/documents.jsonl");
    tables_entries.push_back(t + "/generated_schema.jsonl");
  }

  const std::string plain_dir = dir_.path() + "/plain";
  EXPECT_EQ(unpack(export_once(false), plain_dir), tables_entries);
  EXPECT_EQ(read_file(plain_dir + "/README.md"), std::string(quorva::exports::readme_text()));
  EXPECT_EQ(read_file(plain_dir + "/empty/documents.jsonl"), "");
  EXPECT_EQ(read_file(plain_dir + "/notes/generated_schema.jsonl"), "\"uniform\"\n");
  {
    database::Transaction tx = begin();
    auto view = tx.table_mapping().namespace_view(TableNamespace::global());
    std::vector<std::pair<uint32_t, std::string>> listed;
    for (const char* t : {"messages", "empty", "notes"})
      listed.emplace_back(view.id(TableName::from_str(t)).table_number.value(), t);
    std::sort(listed.begin(), listed.end());
    std::string expected;
    for (const auto& [n, t] : listed)
      expected += "{\"name\":\"" + t + "\",\"id\":" + std::to_string(n) + "}\n";
    EXPECT_EQ(read_file(plain_dir + "/_tables/documents.jsonl"), expected);
  }
  // Documents: one compact line each, system fields included, in the lossless form.
  const std::vector<std::string> messages =
      lines_of(read_file(plain_dir + "/messages/documents.jsonl"));
  ASSERT_EQ(messages.size(), 5u);
  bool saw_every_kind = false;
  for (const std::string& line : messages) {
    json::Value v = json::parse(line);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(json::to_string(v), line);
    EXPECT_NE(v.as_object().find("_id"), nullptr);
    EXPECT_NE(v.as_object().find("_creationTime"), nullptr);
    if (v.as_object().find("imin") != nullptr) {
      saw_every_kind = true;
      EXPECT_NE(line.find("\"imin\":-9223372036854775808"), std::string::npos);
      EXPECT_NE(line.find("\"f3\":3.0"), std::string::npos) << line.substr(0, 400);
      EXPECT_NE(line.find("\"fnan\":{\"$float\":"), std::string::npos);
      EXPECT_NE(line.find("\"bempty\":{\"$bytes\":\"\"}"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_every_kind);

  // With storage: the metadata lines in id order, then each file with its extension.
  const std::string full_dir = dir_.path() + "/full";
  std::vector<std::string> names = unpack(export_once(true), full_dir);
  std::vector<std::string> expected = tables_entries;
  expected.push_back("_storage/documents.jsonl");
  std::vector<std::string> file_ids = {png, plain};
  std::sort(file_ids.begin(), file_ids.end());
  // The files come in the order their fetches finish.
  std::vector<std::string> file_entries;
  for (const auto& id : file_ids)
    file_entries.push_back("_storage/" + id + (id == png ? ".png" : ""));
  ASSERT_EQ(names.size(), expected.size() + file_entries.size());
  std::vector<std::string> got_files(names.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                                     names.end());
  names.resize(expected.size());
  EXPECT_EQ(names, expected);
  std::sort(got_files.begin(), got_files.end());
  std::sort(file_entries.begin(), file_entries.end());
  EXPECT_EQ(got_files, file_entries);
  EXPECT_EQ(read_file(full_dir + "/_storage/" + plain), "no type");
  // Usage: every table's documents as database egress, each file as a storage call under the
  // export's tag and as storage egress, the archive as storage ingress.
  ASSERT_EQ(usage_->calls.size(), 2u);
  const database::FunctionUsageStats& usage = usage_->calls[1];
  const common::components::ComponentPath root = common::components::ComponentPath::root();
  EXPECT_GT(usage.database_egress.at({root, "messages"}), 900u * 1024);
  EXPECT_EQ(usage.storage_calls.at({root, "snapshot_export"}), 2u);
  EXPECT_EQ(usage.storage_egress.at(root), 70008u + 7u);
  EXPECT_GT(usage.storage_ingress.at(root), 0u);
  EXPECT_EQ(read_file(full_dir + "/_storage/" + png + ".png").size(), 70008u);
  const std::vector<std::string> meta = lines_of(read_file(full_dir + "/_storage/documents.jsonl"));
  ASSERT_EQ(meta.size(), 2u);
  for (const std::string& line : meta) {
    json::Value v = json::parse(line);
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"_id", "_creationTime", "sha256", "size",
                                              "contentType", "internalId"}));
    auto parsed = quorva::exports::FileStorageZipMetadata::from_json(v);
    EXPECT_EQ(parsed.sha256->size(), 44u);
    if (parsed.id == plain) {
      EXPECT_NE(line.find("\"contentType\":null"), std::string::npos);
      EXPECT_EQ(parsed.size, std::optional<int64_t>(7));
    } else {
      EXPECT_EQ(parsed.content_type, std::optional<std::string>("image/png"));
    }
  }
}

// Each phase reports where it is; counts inside a table or the files only once the progress
// interval has passed (run again with EXPORT_PROGRESS_UPDATE_INTERVAL_SECS=0, where every
// document and file reports).
TEST_F(SnapshotArchiveTest, ProgressMessages) {
  store_file("one file", "text/plain");
  wait_for_counts();
  log::CapturedLogs logs;
  ASSERT_TRUE(std::holds_alternative<Export::Completed>(export_once(true).state()));
  for (const char* message : {"Beginning backup", "Backing up _tables", "Backing up empty",
                              "Backing up messages", "Backing up notes", "Backing up _storage"}) {
    EXPECT_TRUE(logs.contains(log::Level::info, std::string("progress: ") + message)) << message;
  }
  const bool every = (*common::knobs::EXPORT_PROGRESS_UPDATE_INTERVAL).count() == 0;
  for (const char* message :
       {"Backing up messages: 5 / 5 documents", "Backing up _storage: 1 / 1 entries (metadata)",
        "Backing up _storage: 1 / 1 files (downloading)"}) {
    EXPECT_EQ(logs.contains(log::Level::info, message), every) << message;
  }
  EXPECT_EQ(logs.contains(log::Level::info, "Export table messages in progress: 5 documents"),
            every);
  EXPECT_TRUE(logs.contains(log::Level::info, "Export table empty complete: 0 documents, 0 bytes"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Export _storage files complete: 1 files"));
}

// At the default budget (32 MiB) a 40 MiB file waits for the files fetched before it and is then
// streamed into its entry on its own; small files around it are fetched ahead as usual.
TEST_F(SnapshotArchiveTest, FileLargerThanTheBudgetPassesAlone) {
  std::string big(40 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<std::pair<std::string, std::string>> stored;
  for (int i = 0; i < 6; ++i) {
    const std::string bytes = i == 3 ? big : "small file " + std::to_string(i);
    stored.emplace_back(store_file(bytes, std::nullopt), bytes);
  }
  wait_for_counts();
  const std::string out = dir_.path() + "/big";
  const std::vector<std::string> names = unpack(export_once(true), out);
  for (const auto& [id, bytes] : stored) {
    EXPECT_EQ(std::count(names.begin(), names.end(), "_storage/" + id), 1) << id;
    EXPECT_TRUE(read_file(out + "/_storage/" + id) == bytes) << id;
  }
}

// A progress callback that fails ends the export with its error and leaves no archive object,
// before the upload starts or in the middle of it.
TEST_F(SnapshotArchiveTest, FailingProgressLeavesNoObject) {
  for (const std::string failing :
       {"Beginning backup", "Backing up notes", "Backing up _storage"}) {
    SCOPED_TRACE(failing);
    quorva::exports::ProgressCallback progress =
        [failing](std::string message) -> runtime::Future<void> {
      if (message == failing) throw errors::Error("progress store unavailable");
      co_return;
    };
    quorva::exports::ExportComponents components{rt_, db_->latest_database_snapshot(), "quorva",
                                                 exports_, files_};
    const errors::Error e = run_error(quorva::exports::export_inner(
        std::move(components), true, ExportRequestor::SnapshotExport, std::move(progress)));
    EXPECT_EQ(e.display(), "progress store unavailable");
    EXPECT_TRUE(run(exports_->list_objects("")).empty());
  }
}

// A table of several batches keeps its documents in by-id order, each once. With progress at
// every document (the envtest), a progress failure in the middle of the table, while the batch
// before is being deflated, ends the export with nothing stored.
TEST_F(SnapshotArchiveTest, ATableOfSeveralBatches) {
  run(database::testing::create_table(*db_, "bulk"));
  for (int part = 0; part < 3; ++part) {
    database::Transaction tx = begin();
    for (int i = 0; i < 7000; ++i) {
      (void)run(database::testing::insert_doc(
          tx, "bulk", database::testing::int_object({{"n", part * 7000 + i}})));
    }
    commit(std::move(tx));
  }
  wait_for_counts();
  std::vector<std::string> expected;
  {
    database::Transaction tx = begin();
    const auto tablet = tx.table_mapping()
                            .namespace_view(TableNamespace::global())
                            .id(value::TableName::from_str("bulk"))
                            .tablet_id;
    auto iterator = db_->table_iterator(db_->latest_ts_and_snapshot().first, 100);
    auto stream = iterator.stream_documents_in_table(
        tablet, tx.index().index_registry().by_id_indexes().at(tablet), std::nullopt);
    while (auto doc = run(stream->next())) expected.push_back(doc->value.developer_id().encode());
  }
  ASSERT_EQ(expected.size(), 21000u);
  if ((*common::knobs::EXPORT_PROGRESS_UPDATE_INTERVAL).count() == 0) {
    quorva::exports::ProgressCallback progress = [](std::string message) -> runtime::Future<void> {
      if (message == "Backing up bulk: 10,000 / 21,000 documents") {
        throw errors::Error("progress store unavailable");
      }
      co_return;
    };
    quorva::exports::ExportComponents components{rt_, db_->latest_database_snapshot(), "quorva",
                                                 exports_, files_};
    const errors::Error e = run_error(quorva::exports::export_inner(
        std::move(components), false, ExportRequestor::SnapshotExport, std::move(progress)));
    EXPECT_EQ(e.display(), "progress store unavailable");
    EXPECT_TRUE(run(exports_->list_objects("")).empty());
    return;
  }
  const std::string out = dir_.path() + "/bulk";
  (void)unpack(export_once(false), out);
  std::istringstream lines(read_file(out + "/bulk/documents.jsonl"));
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    ids.push_back(json::parse(line).find("_id")->as_string());
  }
  EXPECT_TRUE(ids == expected) << ids.size();
}

// Child components' tables go under their prefixes: a in the root, b inside a.
TEST_F(SnapshotArchiveTest, ChildComponentsUnderTheirPrefixes) {
  namespace bmd = database::bootstrap_model;
  namespace cc = common::components;
  database::Transaction tx = begin();
  auto definition = [&](std::string_view path, std::optional<std::string_view> child_name) {
    cc::ComponentDefinitionMetadata d;
    d.path = cc::ComponentDefinitionPath::from_str(path);
    if (child_name) {
      d.definition_type.v =
          cc::ComponentDefinitionType::ChildComponent{cc::ComponentName::from_str(*child_name), {}};
    } else {
      d.definition_type.v = cc::ComponentDefinitionType::App{};
    }
    return run(bmd::SystemMetadataModel(tx, TableNamespace::global())
                   .insert(bmd::ComponentDefinitionsTable::table_name(), d.to_object()));
  };
  auto component = [&](value::DeveloperDocumentId def, cc::ComponentType type) {
    cc::ComponentMetadata m{def, std::move(type), cc::ComponentState::Active, std::nullopt};
    return run(bmd::SystemMetadataModel(tx, TableNamespace::global())
                   .insert(bmd::ComponentsTable::table_name(), m.to_object()));
  };
  auto child = [](const value::ResolvedDocumentId& parent, std::string_view name) {
    return cc::ComponentType{cc::ComponentType::ChildComponent{
        parent.developer_id, cc::ComponentName::from_str(name), {}, {}}};
  };
  const auto root = component(definition("", std::nullopt).developer_id,
                              cc::ComponentType{cc::ComponentType::App{}});
  const auto a = component(definition("a", "a").developer_id, child(root, "a"));
  const auto b = component(definition("a/b", "b").developer_id, child(a, "b"));
  commit(std::move(tx));
  auto ns_of = [](const value::ResolvedDocumentId& id) {
    return TableNamespace::by_component(
        cc::ComponentId::child(id.developer_id.table().value(), id.developer_id.internal_id().bytes()));
  };
  database::Transaction tables = begin();
  for (const auto& id : {a, b}) {
    run(bmd::TableModel(tables).insert_table_metadata(ns_of(id), TableName::from_str("items")));
  }
  commit(std::move(tables));
  wait_for_counts();

  log::CapturedLogs logs;
  const std::vector<std::string> names = unpack(export_once(false), dir_.path() + "/components");
  for (const char* entry : {"_tables/documents.jsonl", "_components/a/_tables/documents.jsonl",
                            "_components/a/_components/b/_tables/documents.jsonl",
                            "_components/a/items/documents.jsonl",
                            "_components/a/items/generated_schema.jsonl",
                            "_components/a/_components/b/items/documents.jsonl"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), entry), 1) << entry;
  }
  const std::string suffix =
      cc::ComponentPath({cc::ComponentName::from_str("a"), cc::ComponentName::from_str("b")})
          .in_component_str();
  EXPECT_FALSE(suffix.empty());
  EXPECT_TRUE(logs.contains(log::Level::info, "progress: Backing up _tables" + suffix));
  EXPECT_TRUE(logs.contains(log::Level::info, "progress: Backing up items" + suffix));
}

TEST_F(SnapshotArchiveTest, FileMissingFromStorageFailsTheAttempt) {
  log::CapturedLogs logs;
  const std::string gone = store_file("never stored", "text/plain", /*put=*/false);
  wait_for_counts();
  Export row = export_once(true);
  EXPECT_TRUE(std::holds_alternative<Export::InProgress>(row.state())) << row.state_name();
  EXPECT_GE(worker_->failures(), 1u);
  EXPECT_TRUE(logs.contains(
      log::Level::error, "file missing from storage: " + gone + " with key ObjectKey(\"file-1\")"));
  // No archive object was left behind.
  run(exports_->list_objects("")).empty() ? SUCCEED()
                                          : ADD_FAILURE() << "an archive object remains";
}

TEST_F(SnapshotArchiveTest, ReplaceAllImportOfTheArchiveRestoresEverything) {
  const auto before = contents();
  const std::string unpacked = dir_.path() + "/rt";
  const Export done = export_once(false);
  ASSERT_FALSE(unpack(done, unpacked).empty());
  const auto& completed = std::get<Export::Completed>(done.state());
  const std::string archive = archive_bytes(completed);

  // Changes after the export: a document gone, a table added.
  run(database::testing::create_table(*db_, "later"));
  {
    database::Transaction tx = begin();
    (void)run(
        database::testing::insert_doc(tx, "later", database::testing::int_object({{"x", 1}})));
    (void)run(tx.delete_inner(before.at("notes").second.front().id()));
    commit(std::move(tx));
  }
  wait_for_counts();

  const auto imported = import_archive(archive, model::snapshot_imports::ImportMode::ReplaceAll);
  ASSERT_TRUE(std::holds_alternative<model::snapshot_imports::ImportState::Completed>(
      imported.state.v))
      << imported.state.debug_string();

  const auto after = contents();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, table] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.contains(name));
    EXPECT_EQ(after.at(name).first, table.first);  // table number
    const auto& docs = after.at(name).second;
    ASSERT_EQ(docs.size(), table.second.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(docs[i].developer_id(), table.second[i].developer_id());
      EXPECT_EQ(docs[i].creation_time().value(), table.second[i].creation_time().value());
      // Bit for bit: the internal JSON form keeps NaN payloads, -0.0 and bytes exactly.
      EXPECT_EQ(
          json::to_string(value::export_object(docs[i].value(), value::ValueFormat::EncodedJson)),
          json::to_string(
              value::export_object(table.second[i].value(), value::ValueFormat::EncodedJson)));
    }
  }
}

// Stored files travel with the archive: a Replace import brings back each file's document
// under its id, storage id, digest, size, content type and creation time, with its bytes
// uploaded anew into file storage; a file stored after the export is gone. The import's usage is
// one call: each file as a storage call and ingress under "snapshot_import", the archive as
// storage egress.
TEST_F(SnapshotArchiveTest, ReplaceImportRestoresStoredFiles) {
  std::string picture(70008, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7);
  store_file(picture, "image/png");
  store_file("no type", std::nullopt);
  wait_for_counts();
  const auto before = stored_file_docs();
  ASSERT_EQ(before.size(), 2u);
  const Export done = export_once(true);
  const auto* completed = std::get_if<Export::Completed>(&done.state());
  ASSERT_NE(completed, nullptr) << done.state_name();
  const std::string archive = archive_bytes(*completed);
  store_file("stored later", "text/plain");
  wait_for_counts();

  // The copied by_storage_id index of the new `_file_storage` is backfilled by the index worker.
  auto index_worker = application::spawn_index_worker(rt_, ModelDatabaseTest::store_, *db_,
                                                      "quorva", nullptr);
  auto usage = std::make_shared<KeptUsage>();
  snapshot_import::ImportServices services{
      std::make_shared<file_storage::TransactionalFileStorage>(
          rt_, files_, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"}),
      usage,
      {}};
  const auto imported =
      import_archive(archive, model::snapshot_imports::ImportMode::Replace, services);
  const auto* finished =
      std::get_if<model::snapshot_imports::ImportState::Completed>(&imported.state.v);
  ASSERT_NE(finished, nullptr) << imported.state.debug_string();
  index_worker.reset();

  const auto after = stored_file_docs();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].developer_id(), before[i].developer_id());
    EXPECT_EQ(after[i].creation_time().value(), before[i].creation_time().value());
    const auto was = model::file_storage::FileStorageEntry::from_object(before[i].value());
    const auto now = model::file_storage::FileStorageEntry::from_object(after[i].value());
    EXPECT_EQ(now.storage_id, was.storage_id);
    EXPECT_EQ(now.sha256, was.sha256);
    EXPECT_EQ(now.size, was.size);
    EXPECT_EQ(now.content_type, was.content_type);
    // The bytes were uploaded again under a key of their own.
    EXPECT_NE(now.storage_key, was.storage_key);
    auto got = run(storage::get(files_, now.storage_key));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(run(std::move(*got).collect()), was.size == 7 ? std::string("no type") : picture);
  }
  const auto progress = imported.checkpoints.value();
  bool saw = false;
  for (const auto& cp : progress) {
    if (cp.display_table_name == "_storage") {
      saw = true;
      EXPECT_EQ(cp.num_rows_written, 2);
    }
  }
  EXPECT_TRUE(saw);

  ASSERT_EQ(usage->calls.size(), 1u);
  const database::FunctionUsageStats& stats = usage->calls[0];
  const common::components::ComponentPath root = common::components::ComponentPath::root();
  EXPECT_EQ(stats.storage_calls.at({root, "snapshot_import"}), 2u);
  EXPECT_EQ(stats.storage_ingress.at(root), 70008u + 7u);
  EXPECT_EQ(stats.storage_egress.at(root), archive.size());
  EXPECT_GT(stats.database_ingress.size(), 0u);
}

}  // namespace snapshot_archive_test
}  // namespace
}  // namespace quorva::application::exports
