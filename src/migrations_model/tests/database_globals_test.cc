// The `_db` row: its stored form and reading rules, and the model that creates it, reads it and
// records the storage backend.
#include "migrations_model/database_globals.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/system_tables.h"
#include "database/tests/bootstrap_model_test_util.h"

namespace quorva::migrations_model {
namespace {
namespace database_globals_test {

using database::Transaction;
using value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

value::QuorvaObject obj(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

QuorvaValue s(std::string_view text) { return QuorvaValue::string(text); }

value::QuorvaObject row(QuorvaValue version, std::optional<QuorvaValue> storage) {
  std::vector<std::pair<std::string, QuorvaValue>> fields = {{"version", std::move(version)},
                                                             {"awsPrefixSecret", s("secret")}};
  if (storage) fields.emplace_back("storageType", std::move(*storage));
  return obj(std::move(fields));
}

std::string parse_error(const value::QuorvaObject& o) {
  try {
    (void)value::from_value<SerializedDatabaseGlobals>(QuorvaValue(o));
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(DatabaseGlobalsRecordTest, ReadingRules) {
  const QuorvaValue v = QuorvaValue::int64(7);
  struct Case {
    std::string name;
    value::QuorvaObject object;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"no storage key", row(v, std::nullopt), ""},
      {"null storage", row(v, QuorvaValue::null()), ""},
      {"s3", row(v, QuorvaValue(obj({{"tag", s("s3")}, {"s3Prefix", s("inst-x/")}}))), ""},
      {"local, extra key",
       row(v, QuorvaValue(obj({{"tag", s("local")}, {"dir", s("/d")}, {"x", s("")}}))), ""},
      {"float version", row(QuorvaValue::float64(129), std::nullopt),
       "Invalid type: received Float64, expected Int64"},
      {"no secret", obj({{"version", v}}), "missing field `awsPrefixSecret`"},
      {"no tag", row(v, QuorvaValue(obj({{"dir", s("/d")}}))), "missing field `tag`"},
      {"unknown tag", row(v, QuorvaValue(obj({{"tag", s("gcs")}}))),
       "unknown variant `gcs`, expected `s3` or `local`"},
      {"no variant key", row(v, QuorvaValue(obj({{"tag", s("s3")}}))), "missing field `s3Prefix`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.object), c.error) << c.name;
  }
  // A storage type of a scalar kind names the enum it expected.
  EXPECT_NE(
      parse_error(row(v, s("local"))).find("expected internally tagged enum SerializedStorageType"),
      std::string::npos);
}

TEST(DatabaseGlobalsRecordTest, WritesEveryKeyAndReadsBack) {
  for (const std::optional<StorageType>& storage :
       {std::optional<StorageType>(), std::optional(StorageType::s3("inst-1/")),
        std::optional(StorageType::local("/data"))}) {
    DatabaseGlobals g{129, "secret", storage};
    value::QuorvaObject o = g.to_object();
    EXPECT_EQ(o.len(), 3u);
    ASSERT_NE(o.get("storageType"), nullptr);
    EXPECT_EQ(o.get("storageType")->is_null(), !storage.has_value());
    EXPECT_EQ(DatabaseGlobals::from_serialized(
                  value::from_value<SerializedDatabaseGlobals>(QuorvaValue(o))),
              g);
  }
  EXPECT_EQ(optional_storage_type_debug(StorageType::s3("a\"b")),
            "Some(S3 { s3_prefix: \"a\\\"b\" })");
  EXPECT_EQ(optional_storage_type_debug(std::nullopt), "None");
  EXPECT_EQ(StorageTagInitializer::local("/x").debug_string(), "Local { dir: \"/x\" }");
  EXPECT_EQ(path_text_lossy(std::filesystem::path(std::string("a\xff") + "b")),
            "a\xEF\xBF\xBD"
            "b");
}

class DatabaseGlobalsModelTest : public ::testing::Test {
 protected:
  // A transaction with `_db` created, empty.
  Transaction begin_with_table() {
    Transaction tx = db_.begin();
    database::bootstrap_model::DefaultSystemTableModels models;
    EXPECT_TRUE(db_.run(database::create_system_table(tx, models, kGlobal,
                                                      DatabaseGlobalsTable::table_name(),
                                                      value::TableNumber::try_from(520))));
    return tx;
  }
  void set_storage(Transaction& tx, std::optional<StorageType> storage) {
    ParsedDatabaseGlobals g = db_.run(DatabaseGlobalsModel(tx).database_globals());
    g = std::move(g).map([&](DatabaseGlobals v) {
      v.storage_type = storage;
      return v;
    });
    db_.run(DatabaseGlobalsModel(tx).replace_database_globals(std::move(g)));
  }

  database::testing::FreshDatabase db_;
};

TEST_F(DatabaseGlobalsModelTest, InitializeAndRead) {
  Transaction tx = begin_with_table();
  EXPECT_EQ(db_.run_error(DatabaseGlobalsModel(tx).database_globals()).display(),
            "Database globals were not found??");
  db_.run(DatabaseGlobalsModel(tx).initialize());
  ParsedDatabaseGlobals g = db_.run(DatabaseGlobalsModel(tx).database_globals());
  EXPECT_EQ(g->version, DB_METADATA_VERSION);
  ASSERT_EQ(g->aws_prefix_secret.size(), 36u);
  EXPECT_EQ(g->aws_prefix_secret[14], '4');
  EXPECT_FALSE(g->storage_type.has_value());

  // A second row makes every read fail rather than pick one.
  db_.run(database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
              .insert(DatabaseGlobalsTable::table_name(), g->to_object()));
  EXPECT_EQ(db_.run_error(DatabaseGlobalsModel(tx).database_globals()).display(),
            "Received more than one value for query");
}

TEST_F(DatabaseGlobalsModelTest, UnreadableRowIsRefused) {
  Transaction tx = begin_with_table();
  auto id = db_.run(
      database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
          .insert(DatabaseGlobalsTable::table_name(), row(QuorvaValue::float64(1), std::nullopt)));
  errors::Error e = db_.run_error(DatabaseGlobalsModel(tx).database_globals());
  EXPECT_EQ(e.display(), "Failed to parse document id: " + id.developer_id.encode());
  EXPECT_NE(e.chain().find("Invalid type: received Float64, expected Int64"), std::string::npos);
}

TEST_F(DatabaseGlobalsModelTest, StorageTag) {
  struct Case {
    std::string name;
    std::optional<StorageType> recorded;
    StorageTagInitializer init;
    std::string result;  // the recorded storage type after the call, or the error
  };
  const std::vector<Case> cases = {
      {"local, none recorded", std::nullopt, StorageTagInitializer::local("/a"),
       "Local { dir: \"/a\" }"},
      {"local, same dir", StorageType::local("/a"), StorageTagInitializer::local("/a"),
       "Local { dir: \"/a\" }"},
      {"local, moved", StorageType::local("/a"), StorageTagInitializer::local("/b"),
       "Local { dir: \"/b\" }"},
      {"s3, kept prefix", StorageType::s3("inst-anything/"), StorageTagInitializer::s3(),
       "S3 { s3_prefix: \"inst-anything/\" }"},
      {"s3, other instance", StorageType::s3("other-x/"), StorageTagInitializer::s3(),
       "Cannot use s3 storage path other-x/ with inst"},
      {"s3, prefix without dash", StorageType::s3("instx/"), StorageTagInitializer::s3(),
       "Cannot use s3 storage path instx/ with inst"},
      {"local to s3", StorageType::local("/a"), StorageTagInitializer::s3(),
       "Database was initialized with Some(Local { dir: \"/a\" }), but backend started up with "
       "S3."},
      {"s3 to local", StorageType::s3("inst-1/"), StorageTagInitializer::local("/a"),
       "Database was initialized with Some(S3 { s3_prefix: \"inst-1/\" }), but backend started "
       "up with Local { dir: \"/a\" }."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = begin_with_table();
    db_.run(DatabaseGlobalsModel(tx).initialize());
    set_storage(tx, c.recorded);
    std::string got;
    try {
      got = db_.run(DatabaseGlobalsModel(tx).initialize_storage_tag(c.init, "inst")).debug_string();
      std::optional<StorageType> stored =
          db_.run(DatabaseGlobalsModel(tx).database_globals())->storage_type;
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->debug_string(), got);
    } catch (const errors::Error& e) {
      got = e.display();
      EXPECT_EQ(db_.run(DatabaseGlobalsModel(tx).database_globals())->storage_type, c.recorded);
    }
    EXPECT_EQ(got, c.result);
  }

  // A fresh object-store deployment gets "<instance>-<uuid>/".
  Transaction tx = begin_with_table();
  db_.run(DatabaseGlobalsModel(tx).initialize());
  StorageType s3 =
      db_.run(DatabaseGlobalsModel(tx).initialize_storage_tag(StorageTagInitializer::s3(), "inst"));
  const std::string& prefix = std::get<StorageType::S3>(s3.v).s3_prefix;
  EXPECT_EQ(prefix.size(), std::string("inst-").size() + 36 + 1);
  EXPECT_TRUE(prefix.starts_with("inst-") && prefix.ends_with("/")) << prefix;
}

TEST(DatabaseGlobalsTableTest, Definition) {
  const auto& table = database::erased_system_table<DatabaseGlobalsTable>();
  EXPECT_EQ(table->table_name().to_string(), "_db");
  EXPECT_TRUE(table->indexes().empty());
  EXPECT_FALSE(table->virtual_table().has_value());
}

}  // namespace database_globals_test
}  // namespace
}  // namespace quorva::migrations_model
