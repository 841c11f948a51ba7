#include "postgres/init_sql.h"

#include <fmt/format.h>

namespace quorva::postgres {

namespace {

// "IF to_regclass(<schema>.<name>) IS NULL THEN <body> END IF;" inside an anonymous block.
std::string if_missing(const std::string& schema_literal, std::string_view name,
                       std::string_view body) {
  return fmt::format("IF to_regclass({} || '.{}') IS NULL THEN {} END IF;", schema_literal, name,
                     body);
}

// The block's body is dollar-quoted with a tag that the schema name (substituted into the body
// later) does not contain, so no name can end the body early.
std::string block(std::string_view body, const std::string& tag) {
  return fmt::format("DO {0} BEGIN {1} END {0};", tag, body);
}

std::string dollar_tag(const SchemaName& schema) {
  std::string tag = "$init$";
  while (schema.quoted().find(tag) != std::string::npos) tag.insert(tag.size() - 1, "_");
  return tag;
}

}  // namespace

std::vector<InitStatement> init_statements(bool multitenant, const SchemaName& schema) {
  const std::string s = quote_literal(schema.quoted());
  const std::string tag = dollar_tag(schema);
  auto block = [&tag](std::string_view body) { return postgres::block(body, tag); };
  const std::string inst = multitenant ? "instance_name TEXT NOT NULL, " : "";
  const std::string ik = multitenant ? "instance_name, " : "";
  std::vector<InitStatement> out;

  out.push_back({block(if_missing(
                     s, "documents",
                     fmt::format("CREATE TABLE @db_name.documents ({}id BYTEA NOT NULL, ts BIGINT "
                                 "NOT NULL, table_id BYTEA NOT NULL, json_value BYTEA NOT NULL, "
                                 "deleted BOOLEAN DEFAULT false, prev_ts BIGINT);",
                                 inst))),
                 false});
  out.push_back(
      {block(if_missing(s, "documents_pkey",
                        fmt::format("ALTER TABLE @db_name.documents ADD CONSTRAINT documents_pkey "
                                    "PRIMARY KEY ({}ts, table_id, id);",
                                    ik)) +
             if_missing(s, "documents_by_table_and_id",
                        fmt::format("CREATE INDEX documents_by_table_and_id ON @db_name.documents "
                                    "({}table_id, id, ts);",
                                    ik)) +
             if_missing(s, "documents_by_table_ts_and_id",
                        fmt::format("CREATE INDEX documents_by_table_ts_and_id ON "
                                    "@db_name.documents ({}table_id, ts, id);",
                                    ik))),
       true});
  out.push_back(
      {block(if_missing(s, "indexes",
                        fmt::format("CREATE TABLE @db_name.indexes ({}index_id BYTEA NOT NULL, ts "
                                    "BIGINT NOT NULL, key_prefix BYTEA NOT NULL, key_suffix BYTEA "
                                    "NULL, key_sha256 BYTEA NOT NULL, deleted BOOLEAN, table_id "
                                    "BYTEA NULL, document_id BYTEA NULL);",
                                    inst))),
       false});
  // Older stores carry the index under its former name (with ts): it serves the same scans.
  out.push_back(
      {block(if_missing(s, "indexes_pkey",
                        fmt::format("ALTER TABLE @db_name.indexes ADD CONSTRAINT indexes_pkey "
                                    "PRIMARY KEY ({}index_id, key_sha256, ts);",
                                    ik)) +
             fmt::format(
                 "IF to_regclass({0} || '.indexes_by_index_id_key_prefix_key_sha256') IS NULL AND "
                 "to_regclass({0} || '.indexes_by_index_id_key_prefix_key_sha256_ts') IS NULL THEN "
                 "CREATE INDEX indexes_by_index_id_key_prefix_key_sha256 ON @db_name.indexes "
                 "({1}index_id, key_prefix, key_sha256); END IF;",
                 s, ik)),
       true});
  out.push_back({block(if_missing(
                     s, "leases",
                     multitenant ? "CREATE TABLE @db_name.leases (instance_name TEXT NOT NULL "
                                   "PRIMARY KEY, ts BIGINT NOT NULL);"
                                 : "CREATE TABLE @db_name.leases (id BIGINT NOT NULL PRIMARY KEY, "
                                   "ts BIGINT NOT NULL);")),
                 false});
  out.push_back(
      {block(if_missing(s, "read_only",
                        multitenant
                            ? "CREATE TABLE @db_name.read_only (instance_name TEXT NOT NULL "
                              "PRIMARY KEY);"
                            : "CREATE TABLE @db_name.read_only (id BIGINT NOT NULL PRIMARY KEY);")),
       false});
  out.push_back(
      {block(if_missing(
           s, "persistence_globals",
           multitenant ? "CREATE TABLE @db_name.persistence_globals (instance_name TEXT NOT NULL, "
                         "key TEXT NOT NULL, json_value BYTEA NOT NULL, CONSTRAINT "
                         "persistence_globals_pkey PRIMARY KEY (instance_name, key));"
                       : "CREATE TABLE @db_name.persistence_globals (key TEXT NOT NULL, "
                         "json_value BYTEA NOT NULL, CONSTRAINT persistence_globals_pkey PRIMARY "
                         "KEY (key));")),
       false});
  out.push_back({multitenant ? "INSERT INTO @db_name.leases (instance_name, ts) VALUES "
                               "(@instance_name, 0) ON CONFLICT DO NOTHING;"
                             : "INSERT INTO @db_name.leases (id, ts) VALUES (1, 0) ON CONFLICT DO "
                               "NOTHING;",
                 false});
  return out;
}

}  // namespace quorva::postgres
