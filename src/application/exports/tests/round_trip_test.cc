// The snapshot round trip on SQLite and on the Postgres test cluster: a deployment with tables in
// the root and in two components (one inside the other) holding every kind of value at its edges,
// exported by the export worker, then imported with replaceAll into a fresh deployment with the
// same components: every table number, index, id, creation time and value comes back bit for bit,
// and an export of the fresh deployment has the same entries with the same bytes.
//
// The edges are the largest a user document may hold: 16 levels of nesting (a flat object is
// one) and 1 MiB in all, so the large bytes value fills a document of exactly MAX_USER_SIZE; the
// 1,024-field object is a nested object (a document keeps two of its fields for _id and
// _creationTime, so the widest document has 1,022 fields of its own, also checked).
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "application/database_workers.h"
#include "application/exports/tests/archive_test_util.h"
#include "application/exports/worker.h"
#include "application/snapshot_import/import_run.h"
#include "application/snapshot_import/in_progress.h"
#include "application/snapshot_import/uploaded.h"
#include "application/table_summary_worker.h"
#include "base/json/json.h"
#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/document/validation.h"
#include "database/bootstrap_model/components.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/tests/store_process_test_util.h"
#include "database/usage_stats.h"
#include "exports/in_process.h"
#include "file_storage/transactional_file_storage.h"
#include "exports/storage_export.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/exports/exports.h"
#include "model/file_storage/file_storage.h"
#include "model/initialize.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "model/system_tables.h"
#include "storage/local.h"
#include "storage/storage_ext.h"
#include "value/value_json.h"

namespace quorva::application::exports {
namespace {
namespace round_trip_test {

namespace bmd = database::bootstrap_model;
namespace cc = common::components;
using database::testing::Driver;
using model::exports::Export;
using model::exports::ExportFormat;
using model::exports::ExportRequestor;
using value::QuorvaValue;
using value::TableName;
using value::TableNamespace;

using testing::object_of;
using testing::read_file;

QuorvaValue float_bits(uint64_t bits) { return QuorvaValue::float64(std::bit_cast<double>(bits)); }

// Every scalar at its edges, 1,024 fields in a nested object and the deepest nesting a document
// may have (arrays and objects in turn below the document's own level).
value::QuorvaObject every_kind() {
  std::string control;
  for (char c = 1; c < 0x20; ++c) control += c;
  control += '\x7f';
  std::vector<std::pair<std::string, QuorvaValue>> wide;
  for (int i = 0; i < 1024; ++i) wide.emplace_back("f" + std::to_string(i), QuorvaValue::int64(i));
  QuorvaValue nested = QuorvaValue::string("deep");
  for (uint64_t depth = 1; depth < common::document::MAX_DOCUMENT_NESTING; ++depth) {
    nested = depth % 2 ? QuorvaValue::array({nested})
                       : QuorvaValue(object_of({{"in", nested}}));
  }
  return object_of({
      {"imin", QuorvaValue::int64(std::numeric_limits<int64_t>::min())},
      {"imax", QuorvaValue::int64(std::numeric_limits<int64_t>::max())},
      {"izero", QuorvaValue::int64(0)},
      {"ineg", QuorvaValue::int64(-1)},
      {"iodd", QuorvaValue::int64((int64_t{1} << 53) + 1)},
      {"fneg0", QuorvaValue::float64(-0.0)},
      {"fsub", QuorvaValue::float64(std::numeric_limits<double>::denorm_min())},
      {"fmax", QuorvaValue::float64(std::numeric_limits<double>::max())},
      {"fnan", QuorvaValue::float64(std::numeric_limits<double>::quiet_NaN())},
      {"fnanpay", float_bits(0x7ff8'0000'dead'beefull)},
      {"fnanneg", float_bits(0xfff0'0000'0000'0001ull)},
      {"fpinf", QuorvaValue::float64(std::numeric_limits<double>::infinity())},
      {"fninf", QuorvaValue::float64(-std::numeric_limits<double>::infinity())},
      {"f3", QuorvaValue::float64(3.0)},
      {"bempty", QuorvaValue::bytes({})},
      {"bsmall", QuorvaValue::bytes({0, 255, '"', '\\'})},
      {"text", QuorvaValue::string("quote \" backslash \\ slash / " + control +
                                   " \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xE2\x80\xA8")},
      {"sempty", QuorvaValue::string("")},
      {"nested", nested},
      {"wide", QuorvaValue(object_of(std::move(wide)))},
      {"flag", QuorvaValue::boolean(false)},
      {"none", QuorvaValue::null()},
  });
}

// A deployment: its store, its database, its table summaries and its local stores.
struct Deployment {
  database::testing::TempDir dir;
  std::optional<database::testing::OpenDatabase> od;
  application::TableSummaryClient summaries;
  std::shared_ptr<storage::LocalDirStorage> exports, files, imports;
  std::shared_ptr<ExportWorker> worker;
  std::unique_ptr<runtime::SpawnHandle> loop;
  // The index backfill worker, as the server runs it: an import copies the indexes of the tables
  // it replaces (the stored-file table's among them) and waits for their backfill.
  std::unique_ptr<runtime::SpawnHandle> index_worker;
  // The component instances by path ("" the root).
  std::map<std::string, TableNamespace> namespaces;

  template <typename T>
  T run(runtime::Future<T> f) {
    return od->run(std::move(f));
  }
  database::Transaction begin() { return run(od->db->begin(common::identity::Identity::system())); }
  void commit(database::Transaction tx) {
    (void)run(od->db->commit_with_write_source(std::move(tx), "test"));
  }
  void close() {
    if (loop) {
      loop->shutdown();
      try {
        run(loop->join());
      } catch (...) {
      }
      loop.reset();
    }
    worker.reset();
    index_worker.reset();
    if (od) {
      run(summaries.shutdown());
      od->close();
    }
  }
};

class SnapshotRoundTripTest : public ::testing::TestWithParam<Driver> {
 protected:
  void TearDown() override {
    for (Deployment* d : {&source_, &fresh_}) d->close();
  }

  // Opens a new store with the system tables, the app and the components "a" and "a/b" mounted,
  // their system tables created, and its stores under its directory.
  void open(Deployment& d) {
    database::DatabaseOptions options;
    options.virtual_system_mapping = model::virtual_system_mapping();
    d.od.emplace(database::testing::open_database(database::testing::new_store(GetParam(), d.dir),
                                                  std::move(options)));
    d.run(model::initialize_application_system_tables(*d.od->db));
    database::Transaction tx = d.begin();
    bmd::SystemMetadataModel model(tx, TableNamespace::global());
    auto definition = [&](std::string_view path, std::optional<std::string_view> child_name) {
      cc::ComponentDefinitionMetadata m;
      m.path = cc::ComponentDefinitionPath::from_str(path);
      if (child_name) {
        m.definition_type.v = cc::ComponentDefinitionType::ChildComponent{
            cc::ComponentName::from_str(*child_name), {}};
      } else {
        m.definition_type.v = cc::ComponentDefinitionType::App{};
      }
      return d.run(model.insert(bmd::ComponentDefinitionsTable::table_name(), m.to_object()));
    };
    auto component = [&](value::DeveloperDocumentId def, cc::ComponentType type) {
      cc::ComponentMetadata m{def, std::move(type), cc::ComponentState::Active, std::nullopt};
      return d.run(model.insert(bmd::ComponentsTable::table_name(), m.to_object()));
    };
    auto child = [](const value::ResolvedDocumentId& parent, std::string_view name) {
      return cc::ComponentType{cc::ComponentType::ChildComponent{
          parent.developer_id, cc::ComponentName::from_str(name), {}, {}}};
    };
    auto ns_of = [](const value::ResolvedDocumentId& id) {
      return TableNamespace::by_component(cc::ComponentId::child(
          id.developer_id.table().value(), id.developer_id.internal_id().bytes()));
    };
    const auto root = component(definition("", std::nullopt).developer_id,
                                cc::ComponentType{cc::ComponentType::App{}});
    const auto a = component(definition("a", "a").developer_id, child(root, "a"));
    const auto b = component(definition("a/b", "b").developer_id, child(a, "b"));
    d.commit(std::move(tx));
    d.namespaces = {{"", TableNamespace::global()}, {"a", ns_of(a)}, {"a/b", ns_of(b)}};
    d.run(model::initialize_application_system_tables(*d.od->db));

    const runtime::RuntimePtr rt = d.od->rt;
    d.exports = storage::LocalDirStorage::for_use_case(rt, d.dir.path() + "/exports",
                                                       storage::StorageUseCase::Exports);
    d.files = storage::LocalDirStorage::for_use_case(rt, d.dir.path() + "/files",
                                                     storage::StorageUseCase::Files);
    d.imports = storage::LocalDirStorage::for_use_case(rt, d.dir.path() + "/imports",
                                                       storage::StorageUseCase::SnapshotImports);
  }

  // Starts the table summaries and the export worker, once the summaries are counted.
  void start_workers(Deployment& d) {
    d.summaries = application::TableSummaryWorker::start(d.od->rt, *d.od->db, d.od->persistence,
                                                         runtime::ShutdownSignal::empty());
    bool counted = false;
    for (int i = 0; i < 600 && !counted; ++i) {
      counted = d.od->db->latest_snapshot().table_summaries.has_value();
      if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(counted) << "table summaries never bootstrapped";
    d.worker = std::make_shared<ExportWorker>(
        d.od->rt, *d.od->db, d.exports, d.files,
        std::make_shared<quorva::exports::InProcessExportProvider>(),
        std::make_shared<database::NoopUsageCounter>(), "quorva");
    d.loop = d.od->rt->spawn("export_worker", ExportWorker::start(d.worker));
    d.index_worker =
        application::spawn_index_worker(d.od->rt, d.od->persistence, *d.od->db, "quorva", nullptr);
  }

  // `object` as a new document of `table` in the component at `path`.
  static void insert(Deployment& d, database::Transaction& tx, const std::string& path,
                     const std::string& table, value::QuorvaObject object) {
    const value::TabletIdAndTableNumber tablet =
        tx.table_mapping().namespace_view(d.namespaces.at(path)).id(TableName::from_str(table));
    const value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
    const common::document::CreationTime creation_time = tx.take_next_creation_time();
    (void)d.run(tx.insert_pending_document(common::document::PendingDocument::make(
        id, creation_time, value::PendingValue(QuorvaValue(std::move(object))))));
  }

  // Tables in the root ("messages" with every kind, one document of exactly the largest user
  // size and the widest document; "notes"; "empty") and an "items" table in each component.
  void fill(Deployment& d) {
    database::Transaction tables = d.begin();
    for (const auto& [path, table] : std::vector<std::pair<std::string, std::string>>{
             {"", "messages"}, {"", "empty"}, {"", "notes"}, {"a", "items"}, {"a/b", "items"}}) {
      d.run(bmd::TableModel(tables).insert_table_metadata(d.namespaces.at(path),
                                                          TableName::from_str(table)));
    }
    d.commit(std::move(tables));

    database::Transaction tx = d.begin();
    insert(d, tx, "", "messages", every_kind());
    std::vector<std::pair<std::string, QuorvaValue>> widest;
    for (int i = 0; i < 1022; ++i) widest.emplace_back("w" + std::to_string(i), QuorvaValue::null());
    insert(d, tx, "", "messages", object_of(std::move(widest)));
    for (int i = 0; i < 5; ++i) {
      insert(d, tx, "", "notes", object_of({{"n", QuorvaValue::int64(i)}}));
      insert(d, tx, "a", "items", i == 2 ? every_kind() : object_of({{"i", QuorvaValue::int64(i)}}));
    }
    insert(d, tx, "a/b", "items", every_kind());
    d.commit(std::move(tx));

    // The large bytes value fills its document up to the largest user size exactly.
    database::Transaction big = d.begin();
    const auto tablet = big.table_mapping()
                            .namespace_view(TableNamespace::global())
                            .id(TableName::from_str("messages"));
    const value::ResolvedDocumentId id = big.id_generator().generate_resolved(tablet);
    const common::document::CreationTime creation_time = big.take_next_creation_time();
    auto bytes_object = [](size_t n) {
      std::vector<uint8_t> bytes(n);
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
      return object_of({{"bbig", QuorvaValue::bytes(std::move(bytes))}});
    };
    const uint64_t base = common::document::ResolvedDocument::make(id, creation_time, bytes_object(0))
                              .size();
    const auto filled = common::document::ResolvedDocument::make(
        id, creation_time, bytes_object(common::document::MAX_USER_SIZE - base));
    ASSERT_EQ(filled.size(), common::document::MAX_USER_SIZE);
    filled.check_user_size();
    (void)d.run(big.insert_pending_document(common::document::PendingDocument::make(
        id, creation_time,
        value::PendingValue(QuorvaValue(bytes_object(common::document::MAX_USER_SIZE - base))))));
    d.commit(std::move(big));
  }

  // Requests an export of the root with its components and waits for the worker to complete it.
  Export export_once(Deployment& d, bool include_storage = false) {
    database::Transaction tx = d.begin();
    auto id = d.run(bmd::SystemMetadataModel(tx, TableNamespace::global())
                        .insert(model::exports::ExportsTable::table_name(),
                                Export::requested(ExportFormat{include_storage},
                                                  model::exports::ComponentId::root(),
                                                  ExportRequestor::SnapshotExport,
                                                  4'000'000'000'000'000'000ull)
                                    .to_object()));
    d.commit(std::move(tx));
    for (int i = 0; i < 1200; ++i) {
      database::Transaction read = d.begin();
      auto row = d.run(model::exports::ExportsModel(read).get(id.developer_id));
      if (row && std::holds_alternative<Export::Completed>(row->value().state())) {
        return row->value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "export never completed";
    return Export::requested(ExportFormat{false}, model::exports::ComponentId::root(),
                             ExportRequestor::SnapshotExport, 0);
  }

  std::string archive_bytes(Deployment& d, const Export& done) {
    const auto* completed = std::get_if<Export::Completed>(&done.state());
    if (completed == nullptr) return {};
    auto object = d.run(storage::get(d.exports, completed->zip_object_key));
    EXPECT_TRUE(object.has_value());
    return object ? d.run(std::move(*object).collect()) : std::string();
  }

  // The archive's entries (name → bytes) as Python's zipfile reads them, after `unzip -t`.
  std::map<std::string, std::string> entries(const std::string& archive, const std::string& at) {
    std::map<std::string, std::string> out;
    for (const std::string& name : testing::unpack_archive(archive, at)) {
      out[name] = read_file(at + "/" + name);
    }
    return out;
  }

  // Imports `archive` into `d` with replaceAll, confirmed, by the import run's handlers; the
  // import's final state.
  model::snapshot_imports::ImportState import_replace_all(
      Deployment& d, const std::string& archive,
      const snapshot_import::ImportServices& services = {}) {
    const auto key = storage::ObjectKey::try_from("archive.zip");
    d.run(d.imports->put_object(key, storage::Bytes(std::string(archive))));
    using namespace snapshot_import;
    const common::identity::Identity system = common::identity::Identity::system();
    const auto id = d.run(start_stored_import(
        *d.od->db, system,
        model::snapshot_imports::ImportFormat{model::snapshot_imports::ImportFormat::Zip{}},
        model::snapshot_imports::ImportMode::ReplaceAll, cc::ComponentPath::root(),
        d.imports->fully_qualified_key(key),
        model::snapshot_imports::ImportRequestor{
            model::snapshot_imports::ImportRequestor::SnapshotImport{}}));
    auto record = [&] {
      database::Transaction tx = d.begin();
      return d.run(model::snapshot_imports::SnapshotImportModel(tx).must_get(id));
    };
    d.run(handle_uploaded_state(*d.od->db, d.imports, record(), 0));
    d.run(perform_import(*d.od->db, system, id));
    d.run(handle_in_progress_state(*d.od->db, d.imports, record(), 0, services));
    return record().value().state;
  }

  struct Table {
    uint32_t number = 0;
    std::vector<std::string> indexes;
    // Id, creation time, the value in the internal JSON form (which keeps NaN payloads, -0.0
    // and bytes exactly).
    std::vector<std::tuple<std::string, double, std::string>> docs;
    std::vector<QuorvaValue> values;
  };
  // Every user table by (component path, name).
  std::map<std::pair<std::string, std::string>, Table> contents(Deployment& d) {
    database::Transaction tx = d.begin();
    std::map<std::pair<std::string, std::string>, Table> out;
    const auto& registry = tx.index().index_registry();
    const auto by_id = registry.by_id_indexes();
    auto iterator = d.od->db->table_iterator(d.od->db->latest_ts_and_snapshot().first, 100);
    for (const auto& entry : tx.table_mapping().iter()) {
      if (entry.name.is_system() || !tx.table_mapping().is_active(entry.tablet_id)) continue;
      std::string path = "?";
      for (const auto& [p, ns] : d.namespaces) {
        if (ns == entry.table_namespace) path = p;
      }
      Table& t = out[{path, std::string(entry.name.as_str())}];
      t.number = entry.number.value();
      for (const auto& index : registry.enabled_indexes_for_table(entry.tablet_id)) {
        t.indexes.emplace_back(index.name_ref().descriptor().as_str());
      }
      std::sort(t.indexes.begin(), t.indexes.end());
      auto stream = iterator.stream_documents_in_table(entry.tablet_id, by_id.at(entry.tablet_id),
                                                       std::nullopt);
      while (auto doc = d.run(stream->next())) {
        t.docs.emplace_back(doc->value.developer_id().encode(), doc->value.creation_time().value(),
                            json::to_string(value::export_object(doc->value.value(),
                                                                 value::ValueFormat::EncodedJson)));
        t.values.emplace_back(QuorvaValue(doc->value.value()));
      }
    }
    return out;
  }

  Deployment source_, fresh_;
};

// The bits of the double at `field` of `object`.
std::optional<uint64_t> bits_at(const QuorvaValue& object, const char* field) {
  const QuorvaValue* v = object.as_object() ? object.as_object()->get(field) : nullptr;
  if (v == nullptr || !v->as_float64()) return std::nullopt;
  return std::bit_cast<uint64_t>(*v->as_float64());
}

TEST_P(SnapshotRoundTripTest, ReplaceAllIntoAFreshDeploymentRestoresEverything) {
  open(source_);
  fill(source_);
  start_workers(source_);
  const auto before = contents(source_);
  ASSERT_EQ(before.size(), 5u);
  ASSERT_EQ(before.at({"", "messages"}).docs.size(), 3u);
  ASSERT_EQ(before.at({"a/b", "items"}).docs.size(), 1u);
  // With storage on and no stored files: the archive's (empty) storage entries import too.
  const std::string archive = archive_bytes(source_, export_once(source_, true));
  ASSERT_FALSE(archive.empty());
  const auto first = entries(archive, source_.dir.path() + "/first");
  for (const char* entry : {"_tables/documents.jsonl", "messages/documents.jsonl",
                            "_storage/documents.jsonl",
                            "_components/a/items/documents.jsonl",
                            "_components/a/_components/b/items/documents.jsonl"}) {
    EXPECT_TRUE(first.contains(entry)) << entry;
  }

  open(fresh_);
  start_workers(fresh_);
  const auto state = import_replace_all(fresh_, archive);
  ASSERT_TRUE(std::holds_alternative<model::snapshot_imports::ImportState::Completed>(state.v))
      << state.debug_string();

  const auto after = contents(fresh_);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, table] : before) {
    SCOPED_TRACE(name.first + ":" + name.second);
    ASSERT_TRUE(after.contains(name));
    const Table& got = after.at(name);
    EXPECT_EQ(got.number, table.number);
    EXPECT_EQ(got.indexes, table.indexes);
    ASSERT_EQ(got.docs.size(), table.docs.size());
    for (size_t i = 0; i < got.docs.size(); ++i) {
      EXPECT_EQ(std::get<0>(got.docs[i]), std::get<0>(table.docs[i]));
      EXPECT_EQ(std::bit_cast<uint64_t>(std::get<1>(got.docs[i])),
                std::bit_cast<uint64_t>(std::get<1>(table.docs[i])));
      EXPECT_TRUE(std::get<2>(got.docs[i]) == std::get<2>(table.docs[i]))
          << std::get<2>(got.docs[i]).substr(0, 300);
      for (const char* f : {"fneg0", "fsub", "fmax", "fnan", "fnanpay", "fnanneg", "fpinf",
                            "fninf", "f3"}) {
        EXPECT_EQ(bits_at(got.values[i], f), bits_at(table.values[i], f)) << f;
      }
    }
  }
  // The NaN payloads were there to be kept.
  EXPECT_EQ(bits_at(before.at({"a/b", "items"}).values[0], "fnanpay"),
            std::optional<uint64_t>(0x7ff8'0000'dead'beefull));

  // The fresh deployment exports the same entries, byte for byte.
  const auto second =
      entries(archive_bytes(fresh_, export_once(fresh_, true)), fresh_.dir.path() + "/second");
  EXPECT_EQ(second.size(), first.size());
  for (const auto& [name, bytes] : first) {
    ASSERT_TRUE(second.contains(name)) << name;
    EXPECT_TRUE(second.at(name) == bytes) << name;
  }
}

// Stored files go into the archive with their bytes, digest and content type, and come back with
// them (and their ids and creation times) in a fresh deployment.
TEST_P(SnapshotRoundTripTest, ArchiveCarriesStoredFilesWithTheirMetadata) {
  open(source_);
  fill(source_);
  std::string bytes("stored \0 file", 13);
  bytes += std::string(70000, 'x');
  const auto file_key = storage::ObjectKey::try_from("file-1");
  source_.run(source_.files->put_object(file_key, storage::Bytes(std::string(bytes))));
  const value::Sha256Digest digest = value::Sha256::hash(std::string_view(bytes));
  std::string file_id;
  {
    model::file_storage::FileStorageEntry entry{
        common::types::StorageUuid(source_.od->rt->new_uuid_v4()), file_key, digest,
        static_cast<int64_t>(bytes.size()), std::string("text/plain")};
    database::Transaction tx = source_.begin();
    file_id = source_
                  .run(model::file_storage::FileStorageModel(tx, TableNamespace::global())
                           .store_file(std::move(entry)))
                  .encode();
    source_.commit(std::move(tx));
  }
  start_workers(source_);
  const std::string archive = archive_bytes(source_, export_once(source_, true));
  const auto unpacked = entries(archive, source_.dir.path() + "/files");
  ASSERT_TRUE(unpacked.contains("_storage/" + file_id + ".txt"));
  EXPECT_TRUE(unpacked.at("_storage/" + file_id + ".txt") == bytes);
  const json::Value meta = json::parse(unpacked.at("_storage/documents.jsonl"));
  const auto parsed = quorva::exports::FileStorageZipMetadata::from_json(meta);
  EXPECT_EQ(parsed.id, file_id);
  EXPECT_EQ(parsed.sha256, std::optional<std::string>(digest.as_base64()));
  EXPECT_EQ(parsed.size, std::optional<int64_t>(static_cast<int64_t>(bytes.size())));
  EXPECT_EQ(parsed.content_type, std::optional<std::string>("text/plain"));

  auto stored_files = [](Deployment& d) {
    database::Transaction tx = d.begin();
    const auto tablet = tx.table_mapping()
                            .namespace_view(TableNamespace::global())
                            .id(TableName::from_str("_file_storage"))
                            .tablet_id;
    auto iterator = d.od->db->table_iterator(d.od->db->latest_ts_and_snapshot().first, 100);
    auto stream = iterator.stream_documents_in_table(
        tablet, tx.index().index_registry().by_id_indexes().at(tablet), std::nullopt);
    std::vector<common::document::ResolvedDocument> out;
    while (auto doc = d.run(stream->next())) out.push_back(doc->value);
    return out;
  };
  const auto before = stored_files(source_);
  ASSERT_EQ(before.size(), 1u);
  open(fresh_);
  start_workers(fresh_);
  snapshot_import::ImportServices services{
      std::make_shared<file_storage::TransactionalFileStorage>(
          fresh_.od->rt, fresh_.files, file_storage::QuorvaOrigin{"http://127.0.0.1:3210"}),
      nullptr,
      {}};
  const auto state = import_replace_all(fresh_, archive, services);
  ASSERT_TRUE(std::holds_alternative<model::snapshot_imports::ImportState::Completed>(state.v))
      << state.debug_string();
  const auto after = stored_files(fresh_);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].developer_id(), before[0].developer_id());
  EXPECT_EQ(std::bit_cast<uint64_t>(after[0].creation_time().value()),
            std::bit_cast<uint64_t>(before[0].creation_time().value()));
  const auto was = model::file_storage::FileStorageEntry::from_object(before[0].value());
  const auto now = model::file_storage::FileStorageEntry::from_object(after[0].value());
  EXPECT_EQ(now.storage_id, was.storage_id);
  EXPECT_EQ(now.sha256, was.sha256);
  EXPECT_EQ(now.size, was.size);
  EXPECT_EQ(now.content_type, was.content_type);
  auto got = fresh_.run(storage::get(fresh_.files, now.storage_key));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(fresh_.run(std::move(*got).collect()) == bytes);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SnapshotRoundTripTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         [](const ::testing::TestParamInfo<Driver>& info) {
                           return database::testing::driver_name(info.param);
                         });

}  // namespace round_trip_test
}  // namespace
}  // namespace quorva::application::exports
