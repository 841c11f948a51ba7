#pragma once
// Helpers of the retention and index-worker tests: a history of the writes made to one user
// table (so that what any timestamp should show can be computed), raw reads of the SQLite file
// (to see exactly which rows retention left), and polling on the runtime's clock.
#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/interval/interval.h"
#include "common/persistence/persistence.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "sync_types/timestamp.h"
#include "value/document_id.h"

namespace quorva::database::testing {

using sync_types::Timestamp;

// Polls `condition` once per second of the runtime's clock until it holds or `limit` has passed.
inline runtime::Future<bool> eventually(runtime::Runtime& rt, std::function<bool()> condition,
                                        runtime::Duration limit) {
  const runtime::Instant end = rt.monotonic_now() + limit;
  while (!condition()) {
    if (rt.monotonic_now() >= end) co_return false;
    co_await rt.wait(std::chrono::seconds(1));
  }
  co_return true;
}

// One row of the `documents` or `indexes` table of a SQLite store.
struct RawRow {
  std::string group;  // documents: table id + id; indexes: index id + key
  int64_t ts = 0;
  bool deleted = false;
  friend bool operator==(const RawRow&, const RawRow&) = default;
};

inline std::vector<RawRow> raw_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw errors::Error("cannot open " + path);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw errors::Error(message);
  }
  std::vector<RawRow> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* a = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    const auto* b = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
    std::string group(a, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    group.append(b, static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
    out.push_back(RawRow{std::move(group), sqlite3_column_int64(stmt, 2),
                         sqlite3_column_int64(stmt, 3) != 0});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Every document revision of one tablet, by (id, ts).
inline std::vector<RawRow> raw_documents(const std::string& path, const value::TabletId& tablet) {
  std::string hex;
  for (uint8_t b : tablet.bytes) hex += fmt::format("{:02x}", b);
  return raw_rows(path, "SELECT table_id, id, ts, deleted FROM documents WHERE table_id = x'" +
                            hex + "' ORDER BY table_id, id, ts");
}

// Every row of the given indexes, by (index id, key, ts).
inline std::vector<RawRow> raw_index_rows(const std::string& path,
                                          const std::vector<common::types::IndexId>& indexes) {
  std::string in;
  for (const auto& id : indexes) {
    if (!in.empty()) in += ", ";
    in += "x'";
    for (uint8_t b : id.bytes()) in += fmt::format("{:02x}", b);
    in += "'";
  }
  return raw_rows(path, "SELECT index_id, key, ts, deleted FROM indexes WHERE index_id IN (" + in +
                            ") ORDER BY index_id, key, ts");
}

// Rows that must be gone once every revision below `bound` was processed: within each group, all
// rows below the bound but the last, and the last too when it is a deletion.
inline std::vector<RawRow> expected_after_retention(const std::vector<RawRow>& rows,
                                                    Timestamp bound) {
  std::vector<RawRow> out;
  const int64_t b = static_cast<int64_t>(bound.nanos());
  for (size_t i = 0; i < rows.size(); ++i) {
    const RawRow& row = rows[i];
    const bool last_of_group = i + 1 == rows.size() || rows[i + 1].group != row.group;
    if (row.ts >= b) {
      out.push_back(row);
      continue;
    }
    const bool superseded_below = !last_of_group && rows[i + 1].ts < b;
    if (superseded_below) continue;
    if (row.deleted) continue;
    out.push_back(row);
  }
  return out;
}

// The writes made to one table: for each document, its revisions (commit timestamp, value of
// "n", none for a deletion).
class History {
 public:
  void record(const value::ResolvedDocumentId& id, Timestamp ts, std::optional<int64_t> n) {
    revisions_[id.display()].emplace_back(ts, n);
    if (ts > last_write_) last_write_ = ts;
  }
  Timestamp last_write() const { return last_write_; }
  // (public id, n) of every document live at `ts`, by public id.
  std::map<std::string, int64_t> at(Timestamp ts) const {
    std::map<std::string, int64_t> out;
    for (const auto& [id, revs] : revisions_) {
      std::optional<int64_t> value;
      for (const auto& [rev_ts, n] : revs) {
        if (rev_ts <= ts) value = n;
      }
      if (value.has_value()) out.emplace(id, *value);
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<std::pair<Timestamp, std::optional<int64_t>>>> revisions_;
  Timestamp last_write_ = Timestamp::min();
};

// What an index scan of the whole `by_id` index of `tablet` at `ts` shows, as (public id, n).
inline runtime::Future<std::map<std::string, int64_t>> scan_at(
    common::persistence::PersistenceReaderPtr reader, common::types::IndexId by_id,
    value::TabletId tablet, Timestamp ts, common::persistence::RetentionValidatorPtr validator) {
  auto stream = reader->index_scan(by_id, tablet, ts, common::interval::Interval::all(),
                                   common::interval::Order::Asc, 100, validator);
  std::map<std::string, int64_t> out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item.has_value()) break;
    const value::QuorvaValue* n = item->second.value.value().get("n");
    out.emplace(item->second.value.id().display(), n ? n->as_int64().value_or(-1) : -1);
  }
  co_return out;
}

}  // namespace quorva::database::testing
