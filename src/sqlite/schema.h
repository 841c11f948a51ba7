#pragma once
// The tables of a SQLite store and the fixed statements that write them. Stored files depend on
// these names and column definitions: never change one. Statement texts are constants; outside
// input reaches SQL only as bound parameters.
#include <string_view>

namespace quorva::sqlite::schema {

// Opening runs these batches in order; existing tables and indexes are left as they are.
inline constexpr const char* kDocumentsBatch =
    "\n"
    "CREATE TABLE IF NOT EXISTS documents (\n"
    "    id BLOB NOT NULL,\n"
    "    ts INTEGER NOT NULL,\n"
    "\n"
    "    table_id BLOB NOT NULL,\n"
    "\n"
    "    json_value TEXT NULL,\n"
    "    deleted INTEGER NOT NULL,\n"
    "\n"
    "    prev_ts INTEGER,\n"
    "\n"
    "    PRIMARY KEY (ts, table_id, id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS documents_by_table_and_id ON documents (table_id, id, ts);\n";

inline constexpr const char* kIndexesBatch =
    "\n"
    "CREATE TABLE IF NOT EXISTS indexes (\n"
    "    index_id BLOB NOT NULL,\n"
    "    ts INTEGER NOT NULL,\n"
    "\n"
    "    key BLOB NOT NULL,\n"
    "\n"
    "    deleted INTEGER NOT NULL,\n"
    "\n"
    "    table_id BLOB NULL,\n"
    "    document_id BLOB NULL,\n"
    "\n"
    "    PRIMARY KEY (index_id, key, ts)\n"
    ");\n";

inline constexpr const char* kGlobalsBatch =
    "\n"
    "CREATE TABLE IF NOT EXISTS persistence_globals (\n"
    "    key TEXT NOT NULL,\n"
    "    json_value TEXT NOT NULL,\n"
    "\n"
    "    PRIMARY KEY (key)\n"
    ");\n";

// The document log of one tablet is read page by page in (ts, id) order; without this index each
// page would sort all of the tablet's rows again. (Files made before it existed get it at their
// next opening.)
inline constexpr const char* kDocumentsByTableTsBatch =
    "\n"
    "CREATE INDEX IF NOT EXISTS documents_by_table_ts_and_id ON documents (table_id, ts, id);\n";

inline constexpr std::string_view kInsertDocument =
    "INSERT INTO documents (id, ts, table_id, json_value, deleted, prev_ts) VALUES (?, ?, ?, ?, ?, "
    "?)";
inline constexpr std::string_view kReplaceDocument =
    "INSERT OR REPLACE INTO documents (id, ts, table_id, json_value, deleted, prev_ts) VALUES (?, "
    "?, ?, ?, ?, ?)";
inline constexpr std::string_view kInsertIndex = "INSERT INTO indexes VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kReplaceIndex =
    "INSERT OR REPLACE INTO indexes VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kWriteGlobal =
    "INSERT OR REPLACE INTO persistence_globals VALUES (?, ?)";

inline constexpr std::string_view kBegin = "BEGIN DEFERRED";
inline constexpr std::string_view kCommit = "COMMIT";

inline constexpr std::string_view kHasIndexEntries = "SELECT 1 FROM indexes LIMIT 1";
inline constexpr std::string_view kHasDocuments = "SELECT 1 FROM documents LIMIT 1";
inline constexpr std::string_view kDeleteDocument =
    "DELETE FROM documents WHERE table_id = ? AND id = ? AND ts <= ?";
inline constexpr std::string_view kDeleteTabletDocuments =
    "DELETE FROM documents WHERE table_id = ? AND id IN (SELECT id FROM documents WHERE table_id = "
    "? LIMIT ?)";
inline constexpr std::string_view kDeleteIndexRows =
    "DELETE FROM indexes WHERE index_id = ? AND ts <= ? AND key = ?";

inline constexpr std::string_view kPreviousRevision =
    "\n"
    "SELECT id, ts, table_id, json_value, deleted, prev_ts\n"
    "FROM documents\n"
    "WHERE\n"
    "    table_id = $1 AND\n"
    "    id = $2 AND\n"
    "    ts < $3\n"
    "ORDER BY ts desc\n"
    "LIMIT 1\n";
inline constexpr std::string_view kExactRevision =
    "\n"
    "SELECT id, ts, table_id, json_value, deleted, prev_ts\n"
    "FROM documents\n"
    "WHERE\n"
    "    table_id = $1 AND\n"
    "    id = $2 AND\n"
    "    ts = $3\n"
    "ORDER BY ts ASC, table_id ASC, id ASC\n";
inline constexpr std::string_view kReadGlobal =
    "SELECT json_value FROM persistence_globals WHERE key = ?";
// The newest timestamp of the log: one step down the primary key.
inline constexpr std::string_view kMaxDocumentTs =
    "SELECT ts FROM documents ORDER BY ts DESC LIMIT 1";

// Statements in the cache at once: the writes, the deletes, BEGIN and COMMIT, and every shape of
// the page reads (order, cursor, bounds, tablet) and point reads fit together.
inline constexpr size_t kStatementCacheCapacity = 48;
inline constexpr int kBusyTimeoutMs = 5000;

}  // namespace quorva::sqlite::schema
