// A user-facing insert through the whole database against raw sqlite3 storing the same bytes, on
// the same kind of file with the same (default) settings (no PRAGMAs):
//
//   ours: each operation is one transaction: `UserFacingModel::insert` of a ~300-byte document into
//         "users", checked against the active schema of the namespace (every field validated),
//         then `UserFacingModel::get_with_ts` of the new id, then the commit (the document and its
//         two index rows, by_id and by_creation_time).
//   peer: each operation is one sqlite3 transaction of prepared statements: INSERT of the
//         document row (the same JSON text, serialised beforehand) and its two index rows, then
//         SELECT of the row back by table and id, then COMMIT.
//
//   user_insert_compare [operations] [directory]   (defaults: 2000, a new directory under /var/tmp)
// Prints the figures of each side and, last, the comparison line.
#include <sqlite3.h>
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/schemas/database_schema.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/user_facing.h"
#include "database/database.h"
#include "errors/error_chain.h"
#include "runtime/prod.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "value/field_name.h"
#include "value/value_json.h"

namespace {

namespace db = quorva::database;
namespace bm = quorva::database::bootstrap_model;
namespace value = quorva::value;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

// users: name, email and bio strings, age a number, active a boolean; nothing else.
constexpr const char* kSchema =
    R"({"tables":[{"tableName":"users","indexes":[],"documentType":{"type":"object","value":{)"
    R"("name":{"fieldType":{"type":"string"},"optional":false},)"
    R"("email":{"fieldType":{"type":"string"},"optional":false},)"
    R"("age":{"fieldType":{"type":"number"},"optional":false},)"
    R"("active":{"fieldType":{"type":"boolean"},"optional":false},)"
    R"("bio":{"fieldType":{"type":"string"},"optional":false}}}}],"schemaValidation":true})";
const std::string kBio(200, 'b');

value::FieldMap user_fields(int64_t n) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("name"),
                     value::QuorvaValue::string("user-" + std::to_string(n)));
  m.insert_or_assign(value::FieldName::from_str("email"),
                     value::QuorvaValue::string("user" + std::to_string(n) + "@example.com"));
  m.insert_or_assign(value::FieldName::from_str("age"),
                     value::QuorvaValue::float64(static_cast<double>(18 + n % 60)));
  m.insert_or_assign(value::FieldName::from_str("active"),
                     value::QuorvaValue::boolean(n % 3 != 0));
  m.insert_or_assign(value::FieldName::from_str("bio"), value::QuorvaValue::string(kBio));
  return m;
}

value::QuorvaObject user(int64_t n) { return value::QuorvaObject::try_from(user_fields(n)); }

// ---- Ours --------------------------------------------------------------------------------------

value::TableName users() { return value::TableName::from_str("users"); }

// Submits the schema and makes it active; then checks that it is enforced.
Future<void> activate_schema(db::Database database) {
  db::Transaction tx = co_await database.begin_system();
  bm::SchemaModel model(tx, value::TableNamespace::global());
  auto submitted =
      co_await model.submit_pending(quorva::common::schemas::DatabaseSchema::json_deserialize(kSchema));
  co_await model.mark_validated(submitted.first);
  co_await model.apply(submitted.first);
  const char* source = "activate_schema";
  co_await database.commit_with_write_source(std::move(tx), source);

  db::Transaction bad = co_await database.begin_system();
  value::FieldMap fields = user_fields(0);
  fields.insert_or_assign(value::FieldName::from_str("age"), value::QuorvaValue::string("old"));
  bool refused = false;
  try {
    co_await bm::UserFacingModel(bad, value::TableNamespace::global())
        .insert(users(), value::QuorvaObject::try_from(std::move(fields)));
  } catch (const quorva::errors::Error& e) {
    const auto* md = quorva::errors::find_metadata(e);
    refused = md != nullptr && md->short_msg.str() == "SchemaEnforcementError";
    if (!refused) std::fprintf(stderr, "unexpected error: %s\n", e.display().c_str());
  }
  if (!refused) {
    std::fprintf(stderr, "the schema did not refuse a document that breaks it\n");
    std::exit(1);
  }
}

Future<void> insert_and_get(db::Database database, int64_t n) {
  db::Transaction tx = co_await database.begin_system();
  bm::UserFacingModel model(tx, value::TableNamespace::global());
  value::DeveloperDocumentId id = co_await model.insert(users(), user(n));
  std::optional<db::query::DocumentAndTs> doc = co_await model.get_with_ts(id, std::nullopt);
  if (!doc.has_value() || doc->first.value.get("bio") == nullptr) {
    std::fprintf(stderr, "the inserted document did not read back\n");
    std::exit(1);
  }
  const char* source = "bench_user_insert";
  co_await database.commit_with_write_source(std::move(tx), source);
}

Future<double> our_ops(db::Database database, int64_t from, int64_t to) {
  auto start = Clock::now();
  for (int64_t n = from; n < to; ++n) co_await insert_and_get(database, n);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Peer --------------------------------------------------------------------------------------

void check(int rc, sqlite3* conn, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(conn));
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s, nullptr), conn,
        "prepare");
  return s;
}

void step_done(sqlite3* conn, sqlite3_stmt* s) {
  check(sqlite3_step(s), conn, "step");
  sqlite3_reset(s);
}

// One peer document: its row and its two index rows (by_id, by_creation_time), made beforehand.
struct PeerDoc {
  std::array<uint8_t, 16> id{};
  std::string json;
  std::array<std::vector<uint8_t>, 2> keys;
};

std::vector<PeerDoc> peer_docs(int64_t count) {
  std::mt19937_64 rng(42);
  std::vector<PeerDoc> out(static_cast<size_t>(count));
  for (int64_t n = 0; n < count; ++n) {
    PeerDoc& d = out[static_cast<size_t>(n)];
    for (auto& b : d.id) b = static_cast<uint8_t>(rng());
    // The stored form: the system fields, then the user's fields.
    value::FieldMap m = user_fields(n);
    m.insert_or_assign(value::FieldName::from_str("_id"),
                       value::QuorvaValue::string("j57c3q8w3dnm9x2k4v6r1ts8yb5fg0ha"));
    m.insert_or_assign(value::FieldName::from_str("_creationTime"),
                       value::QuorvaValue::float64(1.7e12 + static_cast<double>(n)));
    d.json = value::json_serialize(value::QuorvaObject::try_from(std::move(m)));
    // by_id: the id's string key; by_creation_time: a float key, then the id's string key.
    std::vector<uint8_t> id_key(34, 0x5a);
    std::copy(d.id.begin(), d.id.end(), id_key.begin() + 1);
    d.keys[0] = id_key;
    std::vector<uint8_t> ct_key(9, 0x40);
    for (int s = 0; s < 8; ++s) ct_key[1 + s] = static_cast<uint8_t>(n >> (8 * (7 - s)));
    ct_key.insert(ct_key.end(), id_key.begin(), id_key.end());
    d.keys[1] = std::move(ct_key);
  }
  return out;
}

// The newest revision of one document: what a read of a document by id runs.
constexpr std::string_view kGetSql =
    "SELECT id, ts, table_id, json_value, deleted, prev_ts FROM documents "
    "WHERE table_id = ? AND id = ? AND ts <= ? ORDER BY ts DESC LIMIT 1";

class Peer {
 public:
  explicit Peer(const std::string& path) {
    check(
        sqlite3_open_v2(path.c_str(), &conn_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        conn_, "open");
    sqlite3_extended_result_codes(conn_, 1);
    sqlite3_busy_timeout(conn_, 5000);
    namespace schema = quorva::sqlite::schema;
    for (const char* batch : {schema::kDocumentsBatch, schema::kIndexesBatch, schema::kGlobalsBatch,
                              schema::kDocumentsByTableTsBatch}) {
      check(sqlite3_exec(conn_, batch, nullptr, nullptr, nullptr), conn_, "schema");
    }
    begin_ = prepare(conn_, schema::kBegin);
    commit_ = prepare(conn_, schema::kCommit);
    ins_doc_ = prepare(conn_, schema::kInsertDocument);
    ins_idx_ = prepare(conn_, schema::kInsertIndex);
    get_ = prepare(conn_, kGetSql);
    table_.fill(7);
    index_ids_[0].fill(0x21);
    index_ids_[1].fill(0x22);
  }
  ~Peer() {
    for (sqlite3_stmt* s : {begin_, commit_, ins_doc_, ins_idx_, get_}) sqlite3_finalize(s);
    sqlite3_close(conn_);
  }

  // Operations [from, to); the seconds taken.
  double run(const std::vector<PeerDoc>& docs, size_t from, size_t to) {
    auto start = Clock::now();
    for (size_t i = from; i < to; ++i) {
      const PeerDoc& d = docs[i];
      const int64_t ts = ++ts_;
      step_done(conn_, begin_);
      sqlite3_bind_blob(ins_doc_, 1, d.id.data(), 16, SQLITE_STATIC);
      sqlite3_bind_int64(ins_doc_, 2, ts);
      sqlite3_bind_blob(ins_doc_, 3, table_.data(), 16, SQLITE_STATIC);
      sqlite3_bind_text(ins_doc_, 4, d.json.data(), static_cast<int>(d.json.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(ins_doc_, 5, 0);
      sqlite3_bind_null(ins_doc_, 6);
      step_done(conn_, ins_doc_);
      for (size_t k = 0; k < d.keys.size(); ++k) {
        sqlite3_bind_blob(ins_idx_, 1, index_ids_[k].data(), 16, SQLITE_STATIC);
        sqlite3_bind_int64(ins_idx_, 2, ts);
        sqlite3_bind_blob(ins_idx_, 3, d.keys[k].data(), static_cast<int>(d.keys[k].size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(ins_idx_, 4, 0);
        sqlite3_bind_blob(ins_idx_, 5, table_.data(), 16, SQLITE_STATIC);
        sqlite3_bind_blob(ins_idx_, 6, d.id.data(), 16, SQLITE_STATIC);
        step_done(conn_, ins_idx_);
      }
      sqlite3_bind_blob(get_, 1, table_.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(get_, 2, d.id.data(), 16, SQLITE_STATIC);
      sqlite3_bind_int64(get_, 3, ts);
      check(sqlite3_step(get_), conn_, "get");
      const int len = sqlite3_column_bytes(get_, 3);
      if (sqlite3_column_text(get_, 3) == nullptr || len != static_cast<int>(d.json.size())) {
        std::fprintf(stderr, "peer: the inserted row did not read back\n");
        std::exit(1);
      }
      sqlite3_reset(get_);
      step_done(conn_, commit_);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* ins_doc_ = nullptr;
  sqlite3_stmt* ins_idx_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  std::array<uint8_t, 16> table_{};
  std::array<std::array<uint8_t, 16>, 2> index_ids_{};
  int64_t ts_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t ops = std::max<int64_t>(argc > 1 ? std::atoll(argv[1]) : 2000, 4);
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-user-insert-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  // Only warnings and errors: the figures are the output.
  quorva::log::set_default_level(quorva::log::Level::warn);
  bm::register_schema_enforcer();
  const std::string ours_path = dir + "/ours.sqlite3", peer_path = dir + "/peer.sqlite3";
  std::filesystem::remove(ours_path);
  std::filesystem::remove(peer_path);

  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  auto store = rt->block_on("main", quorva::sqlite::SqlitePersistence::open(ours_path, rt));
  std::optional<db::Database> database;
  database.emplace(rt->block_on("main", db::Database::load(store, rt, db::DatabaseOptions{})));
  rt->block_on("main", activate_schema(*database));

  const std::vector<PeerDoc> docs = peer_docs(ops);
  double ours_secs = 0, peer_secs = 0;
  {
    Peer peer(peer_path);
    // The sides take turns in blocks so that changes in the disk's flush latency fall on both.
    constexpr int kBlocks = 4;
    for (int b = 0; b < kBlocks; ++b) {
      const int64_t from = ops * b / kBlocks, to = ops * (b + 1) / kBlocks;
      peer_secs += peer.run(docs, static_cast<size_t>(from), static_cast<size_t>(to));
      ours_secs += rt->block_on("main", our_ops(*database, from, to));
    }
  }
  rt->block_on("main", database->shutdown());
  database.reset();
  store.reset();
  exec->shutdown();
  if (argc <= 2) std::filesystem::remove_all(dir);

  const double ours = static_cast<double>(ops) / ours_secs;
  const double peer = static_cast<double>(ops) / peer_secs;
  std::printf("user insert: ours %.0f ops/s (%.3f ms), peer %.0f ops/s (%.3f ms); %lld operations "
              "of insert, get by id and commit\n",
              ours, 1000 / ours, peer, 1000 / peer, static_cast<long long>(ops));
  std::printf("user insert: ours %.0f, peer %.0f, ratio %.2f (ops/s, higher is better)\n", ours,
              peer, ours / peer);
  return 0;
}
