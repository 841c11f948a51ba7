// Snapshot exports written by the export worker (the in-process provider) from a SQLite database
// into a local export store, against Info-ZIP `zip -6` compressing the same bytes:
//
//   documents: N documents of about 110 bytes (as exported lines) over 10 tables. Ours: one
//              worker pass from the requested row to the completed archive. Peer: `zip -6` over
//              the documents.jsonl files of our archive, unzipped. Both archives pass `unzip -t`
//              first. MB/s of uncompressed documents.jsonl text. Apart from the run, the same
//              snapshot read by the table iterator, its documents serialized to the exported
//              lines, and those lines deflated by the archive's entry writer, each timed alone.
//   storage:   F stored files of 64 KiB of text-like bytes. Ours: an export with storage. Peer:
//              `zip -6` over the same files, unzipped from our archive. MB/s of file bytes.
//
//   snapshot_export_compare [documents] [files] [directory]
//   (defaults: 1000000, 10000; a new directory under /var/tmp, removed at the end). A directory
//   of an earlier run is kept, and its stores are exported again as they are, without refilling.
// Prints the figures of each side and, last, one comparison line per workload.
#include <stdlib.h>
#include <sys/wait.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "application/exports/worker.h"
#include "base/log/log.h"
#include "base/zip/zip_deflate_stream_writer.h"
#include "common/document/pending_document.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "database/table_summary/table_summary.h"
#include "exports/in_process.h"
#include "model/exports/exports.h"
#include "model/file_storage/file_storage.h"
#include "model/initialize.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"
#include "table_iteration/table_iterator.h"
#include "value/pending_value.h"
#include "value/sha256.h"
#include "value/value_json.h"

namespace {

namespace db = quorva::database;
namespace fs = std::filesystem;
namespace value = quorva::value;
namespace exports_model = quorva::model::exports;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int kTables = 10;
constexpr size_t kFileBytes = 64 * 1024;
const value::TableNamespace kGlobal = value::TableNamespace::global();

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The seconds `command` took; exits when it fails.
double timed(const std::string& command) {
  const auto start = Clock::now();
  if (sh(command) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// Ends the run unless Info-ZIP's `unzip -t` passes the archive.
void check_archive(const std::string& path, const char* what) {
  if (sh("unzip -tq '" + path + "' >/dev/null") != 0) {
    std::fprintf(stderr, "%s fails unzip -t\n", what);
    std::exit(1);
  }
}

std::string table_name(int t) { return "table" + std::to_string(t); }

// With its id and creation time, about 110 bytes as an exported line.
value::QuorvaObject document(int64_t n) {
  static const char* const kWords[] = {"note", "task", "draft", "memo", "list", "plan", "idea"};
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("n"), value::QuorvaValue::int64(n));
  m.insert_or_assign(value::FieldName::from_str("title"),
                     value::QuorvaValue::string(std::string(kWords[n % 7]) + " " +
                                                std::to_string(n * 7919 % 100003)));
  m.insert_or_assign(value::FieldName::from_str("done"), value::QuorvaValue::boolean(n % 3 == 0));
  return value::QuorvaObject::try_from(std::move(m));
}

// Text-like bytes: words of a small vocabulary in a seeded random order.
std::string file_bytes(uint64_t seed) {
  static const char* const kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ",
                                       "foxtrot ", "golf ", "hotel ", "india ", "juliet ",
                                       "kilo ", "lima ", "mike ", "november ", "oscar ",
                                       "papa\n"};
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(kFileBytes + 16);
  while (out.size() < kFileBytes) out += kWords[rng() % 16];
  out.resize(kFileBytes);
  return out;
}

struct Store {
  std::shared_ptr<quorva::runtime::ProdRuntime> rt;
  quorva::common::persistence::PersistencePtr persistence;
  std::optional<db::Database> database;
  std::shared_ptr<quorva::storage::LocalDirStorage> exports;
  std::shared_ptr<quorva::storage::LocalDirStorage> files;

  template <typename T>
  T run(Future<T> f) {
    return rt->block_on("main", std::move(f));
  }
  void close() {
    if (database.has_value()) run(database->shutdown());
    database.reset();
    persistence.reset();
  }
};

// Table summaries bootstrapped on the empty store, so that every later snapshot has counts.
Future<void> bootstrap_summaries(db::Database database,
                                 quorva::common::persistence::PersistencePtr persistence) {
  db::table_summary::TableSummarySnapshot snapshot =
      co_await database.table_summaries_at(database.now_ts_for_reads());
  co_await db::table_summary::TableSummaryWriter::checkpoint(*persistence, snapshot);
  co_await database.finish_table_summary_bootstrap();
}

Store open_store(std::shared_ptr<quorva::runtime::ProdRuntime> rt, const std::string& dir) {
  Store out{rt, nullptr, std::nullopt, nullptr, nullptr};
  fs::create_directories(dir);
  out.persistence = out.run(quorva::sqlite::SqlitePersistence::open(dir + "/db.sqlite3", rt));
  out.database.emplace(out.run(db::Database::load(out.persistence, rt, db::DatabaseOptions{})));
  out.run(quorva::model::initialize_application_system_tables(*out.database));
  out.run(bootstrap_summaries(*out.database, out.persistence));
  out.exports = quorva::storage::LocalDirStorage::for_use_case(
      rt, dir + "/storage", quorva::storage::StorageUseCase::Exports);
  out.files = quorva::storage::LocalDirStorage::for_use_case(
      rt, dir + "/storage", quorva::storage::StorageUseCase::Files);
  return out;
}

Future<void> create_tables(db::Database database) {
  db::Transaction tx = co_await database.begin_system();
  for (int t = 0; t < kTables; ++t) {
    co_await db::bootstrap_model::TableModel(tx).insert_table_metadata(
        kGlobal, value::TableName::from_str(table_name(t)));
  }
  const char* source = "bench_create_tables";
  co_await database.commit_with_write_source(std::move(tx), source);
}

// Documents [from, to) of every table in one commit.
Future<void> insert_batch(db::Database database, int64_t from, int64_t to) {
  db::Transaction tx = co_await database.begin_system();
  for (int t = 0; t < kTables; ++t) {
    const value::TabletIdAndTableNumber tablet =
        tx.table_mapping().namespace_view(kGlobal).id(value::TableName::from_str(table_name(t)));
    for (int64_t n = from; n < to; ++n) {
      value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
      auto creation_time = tx.take_next_creation_time();
      value::PendingValue pending(value::QuorvaValue(document(n * kTables + t)));
      auto doc =
          quorva::common::document::PendingDocument::make(id, creation_time, std::move(pending));
      (void)co_await tx.insert_pending_document(std::move(doc));
    }
  }
  const char* source = "bench_insert";
  co_await database.commit_with_write_source(std::move(tx), source);
}

// Files [from, to): their bytes put into file storage, their entries in one commit.
Future<void> store_files(Store* store, int from, int to) {
  std::vector<quorva::model::file_storage::FileStorageEntry> entries;
  for (int i = from; i < to; ++i) {
    std::string bytes = file_bytes(static_cast<uint64_t>(i));
    value::Sha256 hash;
    hash.write(bytes);
    auto key = quorva::storage::ObjectKey::try_from("file-" + std::to_string(i));
    co_await store->files->put_object(key, quorva::storage::Bytes(std::move(bytes)));
    entries.push_back({quorva::common::types::StorageUuid(store->rt->new_uuid_v4()), key,
                       hash.finalize(), static_cast<int64_t>(kFileBytes),
                       std::optional<std::string>("text/plain")});
  }
  db::Transaction tx = co_await store->database->begin_system();
  for (auto& entry : entries) {
    (void)co_await quorva::model::file_storage::FileStorageModel(tx, kGlobal)
        .store_file(std::move(entry));
  }
  const char* source = "bench_store_files";
  co_await store->database->commit_with_write_source(std::move(tx), source);
}

Future<value::DeveloperDocumentId> request_export(db::Database database, bool include_storage) {
  db::Transaction tx = co_await database.begin_system();
  const exports_model::Export row = exports_model::Export::requested(
      exports_model::ExportFormat{include_storage}, exports_model::ComponentId::root(),
      exports_model::ExportRequestor::SnapshotExport, 4'000'000'000'000'000'000ull);
  value::QuorvaObject object = row.to_object();
  const value::ResolvedDocumentId id =
      co_await db::bootstrap_model::SystemMetadataModel(tx, kGlobal)
          .insert(exports_model::ExportsTable::table_name(), std::move(object));
  const char* source = "bench_request_export";
  co_await database.commit_with_write_source(std::move(tx), source);
  co_return id.developer_id;
}

Future<exports_model::Export> export_row(db::Database database, value::DeveloperDocumentId id) {
  db::Transaction tx = co_await database.begin_system();
  std::optional<exports_model::ParsedExport> row = co_await exports_model::ExportsModel(tx).get(id);
  co_return row->value();
}

// One worker pass over a requested export: the seconds it took and the archive's path.
std::pair<double, std::string> export_by_worker(Store& store, bool include_storage) {
  auto worker = std::make_shared<quorva::application::exports::ExportWorker>(
      store.rt, *store.database, store.exports, store.files,
      std::make_shared<quorva::exports::InProcessExportProvider>(), nullptr, "quorva");
  const value::DeveloperDocumentId id = store.run(request_export(*store.database, include_storage));
  const auto start = Clock::now();
  (void)store.run(worker->run());
  const double seconds = seconds_since(start);
  const exports_model::Export done = store.run(export_row(*store.database, id));
  const auto* completed = std::get_if<exports_model::Export::Completed>(&done.state());
  if (completed == nullptr) {
    std::fprintf(stderr, "the export ended %s\n", std::string(done.state_name()).c_str());
    std::exit(1);
  }
  return {seconds, store.exports->fully_qualified_key(completed->zip_object_key).as_str()};
}

uint64_t file_size(const std::string& path) { return fs::file_size(path); }

// The snapshot's tables read, serialized and deflated, each step timed alone.
struct Steps {
  double read_s = 0;
  double serialize_s = 0;
  double deflate_s = 0;
  uint64_t text_bytes = 0;
  uint64_t documents = 0;
};

Future<Steps> time_steps(db::Database database) {
  Steps out;
  const db::DatabaseSnapshot snapshot = database.latest_database_snapshot();
  db::Transaction tx = co_await database.begin_system();
  const auto by_id = tx.index().index_registry().by_id_indexes();
  quorva::table_iteration::TableIterator iterator(
      database.runtime(), snapshot.persistence_reader(), snapshot.retention_validator(),
      *quorva::common::knobs::EXPORT_WORKER_PAGE_SIZE, snapshot.timestamp());
  quorva::zip::ZipDeflateStreamWriter zip;
  std::string compressed;
  for (int t = 0; t < kTables; ++t) {
    const value::TabletId tablet =
        tx.table_mapping().namespace_view(kGlobal).id(value::TableName::from_str(table_name(t))).tablet_id;
    std::vector<quorva::common::persistence::LatestDocument> docs;
    auto start = Clock::now();
    {
      auto stream = iterator.stream_documents_in_table(tablet, by_id.at(tablet), std::nullopt);
      while (auto doc = co_await stream->next()) docs.push_back(std::move(*doc));
    }
    out.read_s += seconds_since(start);
    out.documents += docs.size();

    std::vector<std::string> lines;
    lines.reserve(docs.size());
    start = Clock::now();
    for (const auto& doc : docs) {
      std::string line = quorva::json::to_string(
          value::export_object(doc.value.value(), value::ValueFormat::ExportJson));
      line.push_back('\n');
      lines.push_back(std::move(line));
    }
    out.serialize_s += seconds_since(start);

    start = Clock::now();
    zip.begin_entry(table_name(t) + "/documents.jsonl", compressed);
    for (const std::string& line : lines) {
      zip.write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}, compressed);
      out.text_bytes += line.size();
      if (compressed.size() >= (1 << 20)) compressed.clear();
    }
    zip.end_entry(compressed);
    compressed.clear();
    out.deflate_s += seconds_since(start);
  }
  co_return out;
}

double mb_per_s(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

void print_line(const char* topic, double ours, double peer, const char* unit) {
  std::printf("%s: ours %.1f, peer %.1f, ratio %.2f (%s, higher is better)\n", topic, ours, peer,
              ours / peer, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t documents = argc > 1 ? std::max<int64_t>(kTables, std::atoll(argv[1])) : 1000000;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  std::string dir;
  bool remove_dir = false;
  if (argc > 3) {
    dir = argv[3];
    fs::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-snapshot-export-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
    remove_dir = true;
  }
  quorva::log::set_default_level(quorva::log::Level::warn);
  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);

  // ---- documents
  double ours_docs_s = 0;
  std::string ours_docs_zip;
  Steps steps;
  {
    // A directory given again keeps the documents written into it the first time.
    const bool reuse = fs::exists(dir + "/documents/db.sqlite3");
    Store store = open_store(rt, dir + "/documents");
    const int64_t per_table = documents / kTables;
    if (!reuse) {
      store.run(create_tables(*store.database));
      const auto fill_start = Clock::now();
      for (int64_t from = 0; from < per_table; from += 500) {
        store.run(insert_batch(*store.database, from, std::min(per_table, from + 500)));
      }
      std::printf("documents: %lld in %d tables written in %.1f s\n",
                  static_cast<long long>(per_table * kTables), kTables, seconds_since(fill_start));
    }
    std::tie(ours_docs_s, ours_docs_zip) = export_by_worker(store, false);
    steps = store.run(time_steps(*store.database));
    store.close();
  }
  const std::string docs_out = dir + "/documents-unzipped";
  fs::remove_all(docs_out);
  check_archive(ours_docs_zip, "our archive");
  (void)timed("unzip -q '" + ours_docs_zip + "' -d '" + docs_out + "'");
  uint64_t jsonl_bytes = 0;
  std::string jsonl_list;
  for (int t = 0; t < kTables; ++t) {
    const std::string entry = table_name(t) + "/documents.jsonl";
    jsonl_bytes += file_size(docs_out + "/" + entry);
    jsonl_list += " '" + entry + "'";
  }
  const std::string peer_docs_zip = dir + "/peer-documents.zip";
  fs::remove(peer_docs_zip);
  const double peer_docs_s =
      timed("cd '" + docs_out + "' && zip -6 -q '" + peer_docs_zip + "'" + jsonl_list);
  check_archive(peer_docs_zip, "the peer's archive");
  std::printf(
      "documents.jsonl: %.1f MB of text, %.1f bytes a line; archive %.1f MB ours, %.1f MB zip -6\n",
      static_cast<double>(jsonl_bytes) / 1e6,
      static_cast<double>(jsonl_bytes) / static_cast<double>(documents / kTables * kTables),
      static_cast<double>(file_size(ours_docs_zip)) / 1e6,
      static_cast<double>(file_size(peer_docs_zip)) / 1e6);
  std::printf("  ours, the worker's pass: %.2f s, %.1f MB/s\n", ours_docs_s,
              mb_per_s(jsonl_bytes, ours_docs_s));
  std::printf("  ours, apart: reading %.2f s (%.1f MB/s), serializing %.2f s (%.1f MB/s), "
              "deflating %.2f s (%.1f MB/s) over %llu documents\n",
              steps.read_s, mb_per_s(steps.text_bytes, steps.read_s), steps.serialize_s,
              mb_per_s(steps.text_bytes, steps.serialize_s), steps.deflate_s,
              mb_per_s(steps.text_bytes, steps.deflate_s),
              static_cast<unsigned long long>(steps.documents));
  std::printf("  peer, zip -6: %.2f s, %.1f MB/s\n", peer_docs_s, mb_per_s(jsonl_bytes, peer_docs_s));

  // ---- storage
  double ours_files_s = 0;
  std::string ours_files_zip;
  {
    const bool reuse = fs::exists(dir + "/storage/db.sqlite3");
    Store store = open_store(rt, dir + "/storage");
    if (!reuse) {
      const auto fill_start = Clock::now();
      for (int from = 0; from < files; from += 500) {
        store.run(store_files(&store, from, std::min(files, from + 500)));
      }
      std::printf("storage: %d files of %zu bytes stored in %.1f s\n", files, kFileBytes,
                  seconds_since(fill_start));
    }
    std::tie(ours_files_s, ours_files_zip) = export_by_worker(store, true);
    store.close();
  }
  const std::string files_out = dir + "/storage-unzipped";
  fs::remove_all(files_out);
  check_archive(ours_files_zip, "our storage archive");
  (void)timed("unzip -q '" + ours_files_zip + "' -d '" + files_out + "'");
  const std::string peer_files_zip = dir + "/peer-storage.zip";
  fs::remove(peer_files_zip);
  const double peer_files_s = timed("cd '" + files_out + "/_storage' && ls | grep -v '^documents.jsonl$' | "
                                    "zip -6 -q '" + peer_files_zip + "' -@");
  check_archive(peer_files_zip, "the peer's storage archive");
  const uint64_t file_total = static_cast<uint64_t>(files) * kFileBytes;
  std::printf("storage: %.1f MB of files; archive %.1f MB ours, %.1f MB zip -6\n",
              static_cast<double>(file_total) / 1e6,
              static_cast<double>(file_size(ours_files_zip)) / 1e6,
              static_cast<double>(file_size(peer_files_zip)) / 1e6);
  std::printf("  ours, the worker's pass: %.2f s; peer, zip -6: %.2f s\n", ours_files_s,
              peer_files_s);

  if (remove_dir) fs::remove_all(dir);
  print_line("export documents", mb_per_s(jsonl_bytes, ours_docs_s),
             mb_per_s(jsonl_bytes, peer_docs_s), "MB/s of documents.jsonl text");
  print_line("export storage", mb_per_s(file_total, ours_files_s),
             mb_per_s(file_total, peer_files_s), "MB/s of file bytes");
  return 0;
}
