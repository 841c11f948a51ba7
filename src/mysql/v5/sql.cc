#include "mysql/v5/sql.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <tuple>

#include "mysql/chunks.h"

namespace quorva::mysql::v5::sql {

namespace {

using common::interval::Order;

constexpr std::string_view kInitSingle =
    "CREATE TABLE IF NOT EXISTS @db_name.documents (\n"
    "    id BINARY(16) NOT NULL,\n"
    "    ts BIGINT NOT NULL,\n"
    "    table_id BINARY(16) NOT NULL,\n"
    "    json_value LONGBLOB NOT NULL,\n"
    "    deleted BOOLEAN DEFAULT false,\n"
    "    prev_ts BIGINT,\n"
    "    PRIMARY KEY (ts, table_id, id),\n"
    "    INDEX documents_by_table_and_id (table_id, id, ts)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.indexes (\n"
    "    index_id BINARY(16) NOT NULL,\n"
    "    ts BIGINT NOT NULL,\n"
    "    key_prefix VARBINARY(2500) NOT NULL,\n"
    "    key_suffix LONGBLOB NULL,\n"
    "    key_sha256 BINARY(32) NOT NULL,\n"
    "    deleted BOOLEAN,\n"
    "    table_id BINARY(16) NULL,\n"
    "    document_id BINARY(16) NULL,\n"
    "    PRIMARY KEY (index_id, key_prefix, key_sha256, ts)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.leases (\n"
    "    id BIGINT NOT NULL,\n"
    "    ts BIGINT NOT NULL,\n"
    "    PRIMARY KEY (id)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.read_only (\n"
    "    id BIGINT NOT NULL,\n"
    "    PRIMARY KEY (id)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.persistence_globals (\n"
    "    `key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NOT NULL,\n"
    "    json_value LONGBLOB NOT NULL,\n"
    "    PRIMARY KEY (`key`)\n"
    ") ROW_FORMAT=DYNAMIC;\n";

constexpr std::string_view kInitMulti =
    "CREATE TABLE IF NOT EXISTS @db_name.documents (\n"
    "    instance_name VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NOT NULL,\n"
    "    id BINARY(16) NOT NULL,\n"
    "    ts BIGINT NOT NULL,\n"
    "    table_id BINARY(16) NOT NULL,\n"
    "    json_value LONGBLOB NOT NULL,\n"
    "    deleted BOOLEAN DEFAULT false,\n"
    "    prev_ts BIGINT,\n"
    "    PRIMARY KEY (instance_name, ts, table_id, id),\n"
    "    INDEX documents_by_table_and_id (instance_name, table_id, id, ts)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.indexes (\n"
    "    instance_name VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NOT NULL,\n"
    "    index_id BINARY(16) NOT NULL,\n"
    "    ts BIGINT NOT NULL,\n"
    "    key_prefix VARBINARY(2500) NOT NULL,\n"
    "    key_suffix LONGBLOB NULL,\n"
    "    key_sha256 BINARY(32) NOT NULL,\n"
    "    deleted BOOLEAN,\n"
    "    table_id BINARY(16) NULL,\n"
    "    document_id BINARY(16) NULL,\n"
    "    PRIMARY KEY (instance_name, index_id, key_prefix, key_sha256, ts)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.leases (\n"
    "    instance_name VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NOT NULL,\n"
    "    ts BIGINT NOT NULL,\n"
    "    PRIMARY KEY (instance_name)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.read_only (\n"
    "    instance_name VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NOT NULL,\n"
    "    PRIMARY KEY (instance_name)\n"
    ") ROW_FORMAT=DYNAMIC;\n"
    "CREATE TABLE IF NOT EXISTS @db_name.persistence_globals (\n"
    "    instance_name VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NOT NULL,\n"
    "    `key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_0900_bin NOT NULL,\n"
    "    json_value LONGBLOB NOT NULL,\n"
    "    PRIMARY KEY (instance_name, `key`)\n"
    ") ROW_FORMAT=DYNAMIC;\n";

const char* dir(Order o) { return o == Order::Asc ? "ASC" : "DESC"; }

std::string documents_columns(bool mt) {
  return mt ? "(instance_name, id, ts, table_id, json_value, deleted, prev_ts)"
            : "(id, ts, table_id, json_value, deleted, prev_ts)";
}
std::string index_columns(bool mt) {
  return mt ? "(instance_name, index_id, ts, key_prefix, key_suffix, key_sha256, deleted, "
              "table_id, document_id)"
            : "(index_id, ts, key_prefix, key_suffix, key_sha256, deleted, table_id, document_id)";
}
std::string doc_groups(size_t n, bool mt) { return repeat_joined(row_group(mt ? 7 : 6), n, ", "); }
std::string index_groups(size_t n, bool mt) {
  return repeat_joined(row_group(mt ? 9 : 8), n, ", ");
}

}  // namespace

std::string_view init_sql(bool mt) { return mt ? kInitMulti : kInitSingle; }

std::string_view init_lease(bool mt) {
  return mt ? "INSERT INTO @db_name.leases (instance_name, ts) VALUES (?, 0) ON DUPLICATE KEY "
              "UPDATE instance_name = instance_name;"
            : "INSERT INTO @db_name.leases (id, ts) VALUES (1, 0) ON DUPLICATE KEY UPDATE id = id;";
}
std::string_view check_is_fresh(bool mt) {
  return mt ? "SELECT 1 FROM @db_name.documents WHERE instance_name = ? LIMIT 1"
            : "SELECT 1 FROM @db_name.documents  LIMIT 1";
}
std::string_view check_read_only(bool mt) {
  return mt ? "SELECT 1 FROM @db_name.read_only WHERE instance_name = ? LIMIT 1"
            : "SELECT 1 FROM @db_name.read_only  LIMIT 1";
}
std::string_view acquire_lease(bool mt) {
  return mt ? "UPDATE @db_name.leases SET ts=? WHERE ts<? AND instance_name = ?"
            : "UPDATE @db_name.leases SET ts=? WHERE ts<? AND id = 1";
}
std::string_view lease_precondition(bool mt) {
  return mt ? "SELECT 1 FROM @db_name.leases FORCE INDEX (PRIMARY) WHERE ts=? AND instance_name = "
              "? FOR SHARE"
            : "SELECT 1 FROM @db_name.leases FORCE INDEX (PRIMARY) WHERE ts=? AND id = 1 FOR SHARE";
}
std::string_view write_persistence_global(bool mt) {
  return mt ? "INSERT INTO @db_name.persistence_globals\n                (instance_name, `key`, "
              "json_value)\n                VALUES (?, ?, ?)\n                ON DUPLICATE KEY "
              "UPDATE\n                json_value = VALUES(json_value)\n            "
            : "INSERT INTO @db_name.persistence_globals\n                ( `key`, json_value)\n  "
              "              VALUES ( ?, ?)\n                ON DUPLICATE KEY UPDATE\n          "
              "      json_value = VALUES(json_value)\n            ";
}
std::string_view get_persistence_global(bool mt) {
  return mt ? "SELECT json_value FROM @db_name.persistence_globals FORCE INDEX (PRIMARY) WHERE "
              "`key` = ? AND instance_name = ?"
            : "SELECT json_value FROM @db_name.persistence_globals FORCE INDEX (PRIMARY) WHERE "
              "`key` = ? ";
}
std::string_view has_index_entries(bool mt) {
  return mt ? "SELECT 1 FROM @db_name.indexes WHERE instance_name = ? LIMIT 1"
            : "SELECT 1 FROM @db_name.indexes  LIMIT 1";
}

const std::string& insert_document_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    return "INSERT INTO @db_name.documents\n    " + documents_columns(m) + "\n    VALUES " +
           doc_groups(k, m);
  });
  return cache.get(n, mt);
}
const std::string& insert_overwrite_document_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    return "REPLACE INTO @db_name.documents\n    " + documents_columns(m) + "\n    VALUES " +
           doc_groups(k, m);
  });
  return cache.get(n, mt);
}
const std::string& insert_index_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    return "INSERT INTO @db_name.indexes\n            " + index_columns(m) +
           "\n            VALUES " + index_groups(k, m);
  });
  return cache.get(n, mt);
}
const std::string& insert_overwrite_index_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    return "INSERT INTO @db_name.indexes\n            " + index_columns(m) +
           "\n            VALUES\n                " + index_groups(k, m) +
           "\n                ON DUPLICATE KEY UPDATE\n                deleted = "
           "VALUES(deleted),\n                table_id = VALUES(table_id),\n                "
           "document_id = VALUES(document_id)\n        ";
  });
  return cache.get(n, mt);
}

const std::string& index_range_query(BoundType lower, BoundType upper, Order order, bool mt) {
  static const auto table = [] {
    std::map<std::tuple<int, int, int, bool>, std::string> out;
    for (int lo = 0; lo < 3; ++lo) {
      for (int hi = 0; hi < 3; ++hi) {
        for (int o = 0; o < 2; ++o) {
          for (bool m : {false, true}) {
            std::string cond = m ? "instance_name = ? AND " : "";
            cond += "index_id = ? AND ts <= ?";
            if (lo == 1) cond += " AND (key_prefix > ? OR (key_prefix = ? AND key_sha256 >= ?))";
            if (lo == 2) cond += " AND (key_prefix > ? OR (key_prefix = ? AND key_sha256 > ?))";
            if (hi == 1) cond += " AND (key_prefix < ? OR (key_prefix = ? AND key_sha256 <= ?))";
            if (hi == 2) cond += " AND (key_prefix < ? OR (key_prefix = ? AND key_sha256 < ?))";
            const char* d = dir(o == 0 ? Order::Asc : Order::Desc);
            out[{lo, hi, o, m}] = fmt::format(
                "\nSELECT I2.index_id, I2.key_prefix, I2.key_sha256, I2.key_suffix, I2.ts, "
                "I2.deleted, I2.document_id, D.table_id, D.json_value, D.prev_ts FROM\n(\n    "
                "SELECT\n        {}I1.index_id, I1.key_prefix, I1.key_sha256, I1.key_suffix, "
                "I1.ts,\n        I1.deleted, I1.table_id, I1.document_id\n    FROM\n    (\n      "
                "  SELECT {}index_id, key_prefix, key_sha256, MAX(ts) as ts_at_snapshot FROM "
                "@db_name.indexes\n        FORCE INDEX FOR GROUP BY (PRIMARY)\n        WHERE "
                "{}\n        GROUP BY {}index_id, key_prefix, key_sha256\n        ORDER BY "
                "index_id {}, key_prefix {}, key_sha256 {}\n        LIMIT ?\n    ) snapshot\n    "
                "LEFT JOIN @db_name.indexes I1 FORCE INDEX FOR JOIN (PRIMARY)\n    ON\n    ({}"
                "I1.index_id, I1.key_prefix, I1.key_sha256, I1.ts) = ({}snapshot.index_id, "
                "snapshot.key_prefix, snapshot.key_sha256, snapshot.ts_at_snapshot)\n) I2\nLEFT "
                "JOIN @db_name.documents D FORCE INDEX FOR JOIN (PRIMARY)\nON\n{}D.ts = I2.ts AND "
                "D.table_id = I2.table_id AND D.id = I2.document_id AND NOT I2.deleted\nORDER BY "
                "I2.key_prefix {}, I2.key_sha256 {}\n",
                m ? "I1.instance_name, " : "", m ? "instance_name, " : "", cond,
                m ? "instance_name, " : "", d, d, d, m ? "I1.instance_name, " : "",
                m ? "snapshot.instance_name, " : "",
                m ? "D.instance_name = I2.instance_name AND " : "", d, d);
          }
        }
      }
    }
    return out;
  }();
  return table.at(
      {static_cast<int>(lower), static_cast<int>(upper), order == Order::Asc ? 0 : 1, mt});
}

std::string_view index_point_query(bool mt) {
  return mt ? "\nSELECT I.ts, I.table_id, D.json_value, D.prev_ts FROM\n(\n    SELECT "
              "instance_name, ts, deleted, table_id, document_id\n    FROM @db_name.indexes\n    "
              "FORCE INDEX (PRIMARY)\n    WHERE index_id = ? AND key_prefix = ? AND key_sha256 = "
              "? AND ts <= ?\n    AND instance_name = ?\n    ORDER BY ts DESC\n    LIMIT 1\n) "
              "I\nLEFT JOIN @db_name.documents D FORCE INDEX FOR JOIN (PRIMARY)\nON\n"
              "D.instance_name = I.instance_name AND D.ts = I.ts AND D.table_id = I.table_id AND "
              "D.id = I.document_id\nWHERE I.deleted = false\n"
            : "\nSELECT I.ts, I.table_id, D.json_value, D.prev_ts FROM\n(\n    SELECT ts, "
              "deleted, table_id, document_id\n    FROM @db_name.indexes\n    FORCE INDEX "
              "(PRIMARY)\n    WHERE index_id = ? AND key_prefix = ? AND key_sha256 = ? AND ts <= "
              "?\n    \n    ORDER BY ts DESC\n    LIMIT 1\n) I\nLEFT JOIN @db_name.documents D "
              "FORCE INDEX FOR JOIN (PRIMARY)\nON\nD.ts = I.ts AND D.table_id = I.table_id AND "
              "D.id = I.document_id\nWHERE I.deleted = false\n";
}

const std::string& load_docs(Order order, bool mt, bool table_filter, bool with_prev) {
  static const auto table = [] {
    std::map<std::tuple<int, bool, bool, bool>, std::string> out;
    for (int o = 0; o < 2; ++o) {
      for (bool m : {false, true}) {
        for (bool f : {false, true}) {
          for (bool p : {false, true}) {
            const char* c = o == 0 ? ">" : "<";
            const char* d = o == 0 ? "ASC" : "DESC";
            std::string b;
            if (p) {
              b = "LEFT JOIN @db_name.documents P\n                    FORCE INDEX FOR JOIN "
                  "(PRIMARY)\n                    ON P.table_id = D.table_id\n                    "
                  "AND P.id = D.id\n                    AND P.ts = D.prev_ts\n                    ";
              if (m) b += "AND P.instance_name = D.instance_name";
            }
            out[{o, m, f, p}] = fmt::format(
                "SELECT D.id, D.ts, D.table_id, D.json_value, D.deleted, D.prev_ts\n    {}\n    "
                "FROM @db_name.documents D\n    FORCE INDEX FOR ORDER BY (PRIMARY)\n    {}\n    "
                "WHERE D.ts >= ?\n    AND D.ts < ?\n    AND (D.ts {} ? OR (D.ts = ? AND "
                "(D.table_id {} ? OR (D.table_id = ? AND D.id {} ?))))\n    {}\n    {}\n    ORDER "
                "BY D.ts {}, D.table_id {}, D.id {}\n    LIMIT ?\n",
                p ? ", P.json_value" : "", b, c, c, c, f ? "AND D.table_id = ?" : "",
                m ? "AND D.instance_name = ?" : "", d, d, d);
          }
        }
      }
    }
    return out;
  }();
  return table.at({order == Order::Asc ? 0 : 1, mt, table_filter, with_prev});
}

const std::string& prev_rev_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    std::string part =
        std::string(
            "(\nSELECT id, ts, table_id, json_value, deleted, prev_ts, ? as "
            "query_ts\nFROM @db_name.documents FORCE INDEX "
            "(documents_by_table_and_id)\nWHERE table_id = ? AND id = ? and ts < ?") +
        (m ? " AND instance_name = ?" : "") +
        "\nORDER BY table_id DESC, id DESC, ts DESC LIMIT 1\n)";
    return repeat_joined(part, k, " UNION ALL ");
  });
  return cache.get(n, mt);
}

const std::string& exact_rev_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    return "SELECT id, ts, table_id, json_value, deleted, prev_ts\nFROM @db_name.documents FORCE "
           "INDEX (PRIMARY)\nWHERE " +
           repeat_joined(m ? "(table_id = ? AND id = ? AND ts = ? AND instance_name = ?)"
                           : "(table_id = ? AND id = ? AND ts = ?)",
                         k, " OR ") +
           "\nORDER BY ts ASC, table_id ASC, id ASC";
  });
  return cache.get(n, mt);
}

const std::string& delete_index_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    return "DELETE FROM @db_name.indexes WHERE " +
           repeat_joined(m ? "(index_id = ? AND key_prefix = ? AND key_sha256 = ? AND ts <= ? AND "
                             "instance_name = ?)"
                           : "(index_id = ? AND key_prefix = ? AND key_sha256 = ? AND ts <= ?)",
                         k, " OR ");
  });
  return cache.get(n, mt);
}

const std::string& delete_document_chunk(size_t n, bool mt) {
  static const ChunkStatements cache([](size_t k, bool m) {
    return "DELETE @db_name.documents FROM @db_name.documents FORCE INDEX "
           "(documents_by_table_and_id) WHERE " +
           repeat_joined(m ? "(table_id = ? AND id = ? AND ts <= ? AND instance_name = ?)"
                           : "(table_id = ? AND id = ? AND ts <= ?)",
                         k, " OR ");
  });
  return cache.get(n, mt);
}

std::string_view delete_tablet_chunk(bool mt) {
  return mt ? "DELETE /*+ INDEX(documents documents_by_table_and_id) */ FROM @db_name.documents "
              "WHERE (table_id = ? AND instance_name = ?) LIMIT ?"
            : "DELETE /*+ INDEX(documents documents_by_table_and_id) */ FROM @db_name.documents "
              "WHERE (table_id = ?) LIMIT ?";
}

}  // namespace quorva::mysql::v5::sql
