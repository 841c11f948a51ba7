// The bootstrap system tables: definitions, default numbers, the documents of a fresh database,
// and the records of `_next_persistence_index_id` and `_schema_validation_progress`.
#include <gtest/gtest.h>

#include "common/bootstrap_model/record_sources.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/types.h"
#include "database/tests/bootstrap_model_test_util.h"
#include "value/value_json.h"

namespace quorva::database::testing {
namespace {
namespace bootstrap_model_defaults_test {

namespace bmd = bootstrap_model;

std::string fields_text(const common::types::IndexedFields& f) { return f.to_text(); }

TEST(BootstrapTablesTest, ListOrderNumbersAndIndexes) {
  struct Row {
    const char* name;
    uint32_t number;
    std::vector<std::pair<std::string, std::string>> indexes;  // descriptor, fields
  };
  const std::vector<Row> expected = {
      {"_tables", 513, {{"by_name", "[name]"}}},
      {"_index", 514, {}},
      {"_schemas", 532, {{"by_state", "[state]"}}},
      {"_index_backfills", 548, {{"by_index_id", "[indexId, _creationTime]"}}},
      {"_index_worker_metadata", 542, {{"by_index_doc_id", "[index_id]"}}},
      {"_next_persistence_index_id", 554, {}},
      {"_component_definitions", 543, {}},
      {"_components", 544, {{"by_parent_and_name", "[parent, name]"}}},
      {"_schema_validation_progress", 549, {{"by_schema_id", "[schemaId, _creationTime]"}}},
  };
  auto tables = bmd::bootstrap_system_tables();
  ASSERT_EQ(tables.size(), expected.size());
  const auto& numbers = bmd::DEFAULT_BOOTSTRAP_TABLE_NUMBERS();
  EXPECT_EQ(numbers.size(), 9u);
  for (size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(tables[i]->table_name(), tn(expected[i].name));
    EXPECT_EQ(numbers.at(tn(expected[i].name)).value(), expected[i].number);
    EXPECT_FALSE(tables[i]->virtual_table().has_value());
    auto indexes = tables[i]->indexes();
    ASSERT_EQ(indexes.size(), expected[i].indexes.size());
    for (size_t j = 0; j < indexes.size(); ++j) {
      EXPECT_EQ(indexes[j].name.table(), tn(expected[i].name));
      EXPECT_EQ(indexes[j].name.descriptor().to_string(), expected[i].indexes[j].first);
      EXPECT_EQ(fields_text(indexes[j].fields), expected[i].indexes[j].second);
    }
  }
  EXPECT_TRUE(bmd::is_bootstrap_system_table(tn("_components")));
  EXPECT_FALSE(bmd::is_bootstrap_system_table(tn("_modules")));
}

TEST(SystemIndexTest, CreateChecksDescriptorAndFields) {
  using Idx = SystemIndex<bmd::TablesTable>;
  auto path = [](const char* p) { return value::FieldPath::from_str(p); };
  struct Case {
    const char* descriptor;
    std::vector<value::FieldPath> fields;
    std::string message_part;
  };
  std::vector<value::FieldPath> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(path(("f" + std::to_string(i)).c_str()));
  const std::vector<Case> cases = {
      {"by_id", {path("a")}, "In table \"_tables\" cannot name an index \"by_id\""},
      {"by_creation_time", {path("a")}, "cannot name an index \"by_creation_time\""},
      {"_private", {path("a")}, "because the name is reserved"},
      {"1abc", {path("a")}, "Invalid index name: \"1abc\""},
      {"", {path("a")}, "Invalid index name"},
      {"ok", seventeen, "Indexes may have up to 16 fields"},
      {"ok", {path("a"), path("a")}, ""},
      {"ok", {path("_id")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    try {
      (void)Idx::create(c.descriptor, c.fields);
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_NE(e.chain().find(c.message_part), std::string::npos) << e.chain();
      EXPECT_NE(e.find<errors::ErrorMetadata>(), nullptr);
    }
  }
  Idx ok = Idx::create("by_name", {path("name")});
  ErasedSystemIndex erased = ok.erase();
  EXPECT_EQ(erased.name.to_string(), "_tables.by_name");
  EXPECT_EQ(Idx::by_creation_time().fields(), common::types::IndexedFields::creation_time());
  EXPECT_TRUE(Idx::by_id().fields().is_empty());
  EXPECT_EQ(SystemTableName<bmd::SchemaValidationProgressTable>().to_string(),
            "_schema_validation_progress");
}

TEST(BootstrapTablesTest, ValidateDocumentNamesTheDocument) {
  FreshDatabase db;
  const auto& boot = db.boot();
  // A `_tables` row is valid as itself and refused as a `_schemas` row.
  const common::document::ResolvedDocument& tables_row = boot.documents.front();
  auto tables = bmd::bootstrap_system_tables();
  EXPECT_NO_THROW(tables[0]->validate_document(tables_row));
  try {
    tables[2]->validate_document(tables_row);
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Failed to parse document id: " + tables_row.id().developer_id.encode());
    EXPECT_GT(e.layer_count(), 1u);
  }
}

TEST(BootstrapDocumentsTest, FreshDatabaseLayout) {
  FreshDatabase db;
  const auto& boot = db.boot();
  // Nine `_tables` rows, 9 by_id + 8 by_creation_time + 6 own indexes, one counter row.
  ASSERT_EQ(boot.documents.size(), 9u + 23u + 1u);
  BootstrapTableIds ids = bmd::bootstrap_table_ids(boot.table_mapping);
  EXPECT_EQ(ids.tables_id.table_number.value(), 513u);
  EXPECT_EQ(ids.tables_id.tablet_id, boot.globals.tables_table_id);
  EXPECT_EQ(ids.index_id, boot.globals.index_table_id);

  std::set<uint32_t> persistence_ids;
  std::set<std::string> names;
  double last_creation = 0;
  for (const auto& d : boot.documents) {
    EXPECT_GT(d.creation_time().value(), last_creation);
    last_creation = d.creation_time().value();
    if (d.id().tablet_id == ids.tables_id.tablet_id) {
      auto md = common::bootstrap_model::TableMetadata::try_from_object(d.value());
      // A table's tablet is the internal id of its `_tables` row.
      value::TabletId tablet{d.id().developer_id.internal_id().bytes()};
      EXPECT_EQ(boot.table_mapping.tablet_name(tablet), md.name);
    } else if (d.id().tablet_id == ids.index_id) {
      auto md =
          common::bootstrap_model::TabletIndexMetadata::from_value(value::QuorvaValue(d.value()));
      names.insert(boot.table_mapping.tablet_name(md.name.table()).to_string() + "." +
                   md.name.descriptor().to_string());
      const auto& db_config = std::get<common::bootstrap_model::IndexConfig::Database>(md.config.v);
      ASSERT_TRUE(db_config.persistence_index_id.has_value());
      persistence_ids.insert(db_config.persistence_index_id->value());
    } else {
      auto md = common::document::parse_document<bmd::NextPersistenceIndexIdMetadata>(d);
      EXPECT_EQ(md->next_id.value(), 24u);
    }
  }
  EXPECT_EQ(persistence_ids.size(), 23u);
  EXPECT_EQ(*persistence_ids.begin(), 1u);
  EXPECT_EQ(*persistence_ids.rbegin(), 23u);
  EXPECT_TRUE(names.contains("_index.by_id"));
  EXPECT_FALSE(names.contains("_index.by_creation_time"));
  EXPECT_TRUE(names.contains("_components.by_parent_and_name"));
  EXPECT_TRUE(names.contains("_next_persistence_index_id.by_creation_time"));

  // The store loads back into a snapshot with the nine tables.
  EXPECT_EQ(db.snapshot().table_registry.table_mapping().num_tablets(), 9u);
}

TEST(BootstrapDocumentsTest, WithoutAllocationTheCounterStartsAtOne) {
  FreshDatabase db(/*allocate_persistence_index_ids=*/false);
  const auto& last = db.boot().documents.back();
  EXPECT_EQ(
      common::document::parse_document<bmd::NextPersistenceIndexIdMetadata>(last)->next_id.value(),
      1u);
}

TEST(BootstrapTableIdsDeathTest, MissingTablesEndsTheProcess) {
  value::TableMapping mapping;
  std::array<uint8_t, 16> b{};
  b[0] = 1;
  mapping.insert(value::TabletId{b}, value::TableNamespace::global(),
                 value::TableNumber::try_from(514), tn("_index"));
  EXPECT_DEATH((void)bmd::bootstrap_table_ids(mapping), "_tables should exist");
}

using V = value::QuorvaValue;
value::QuorvaObject obj(std::vector<std::pair<const char*, V>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.emplace(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

TEST(NextPersistenceIndexIdRecordTest, Conversions) {
  using common::bootstrap_model::record_from_object;
  struct Case {
    value::QuorvaObject object;
    std::optional<uint32_t> next;
    const char* error;
  };
  const std::vector<Case> cases = {
      {obj({{"nextId", V::int64(4294967295)}, {"other", V::int64(1)}}), 4294967295u, ""},
      {obj({{"nextId", V::int64(0)}}), std::nullopt, "persistence index IDs must be nonzero"},
      {obj({{"nextId", V::int64(4294967296)}}), std::nullopt,
       "out of range integral type conversion attempted"},
      {obj({{"nextId", V::int64(-1)}}), std::nullopt,
       "out of range integral type conversion attempted"},
      {obj({}), std::nullopt, "missing field `nextId`"},
      {obj({{"nextId", V::float64(5.0)}}), std::nullopt, "Invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(value::json_serialize(c.object));
    try {
      auto r = record_from_object<bmd::NextPersistenceIndexIdMetadata>(c.object);
      ASSERT_TRUE(c.next.has_value());
      EXPECT_EQ(r.next_id.value(), *c.next);
      EXPECT_EQ(record_from_object<bmd::NextPersistenceIndexIdMetadata>(r.to_object()), r);
    } catch (const errors::Error& e) {
      EXPECT_FALSE(c.next.has_value()) << e.chain();
      EXPECT_NE(e.chain().find(c.error), std::string::npos) << e.chain();
    }
  }
}

TEST(SchemaValidationProgressRecordTest, Conversions) {
  using common::bootstrap_model::record_from_object;
  value::DeveloperDocumentId schema_id(value::TableNumber::try_from(532), value::InternalId());
  bmd::SchemaValidationProgressMetadata without_total{schema_id, 7, std::nullopt};
  value::QuorvaObject stored = without_total.to_object();
  // "totalDocs" is written as null, not left out.
  EXPECT_NE(value::json_serialize(stored).find("\"totalDocs\":null"), std::string::npos);
  EXPECT_EQ(record_from_object<bmd::SchemaValidationProgressMetadata>(stored), without_total);
  bmd::SchemaValidationProgressMetadata big{schema_id, (uint64_t{1} << 63) - 1, 9};
  EXPECT_EQ(record_from_object<bmd::SchemaValidationProgressMetadata>(big.to_object()), big);

  const V id_text = V::string(schema_id.encode());
  struct Case {
    value::QuorvaObject object;
    const char* error;
  };
  const std::vector<Case> cases = {
      {obj({{"schemaId", id_text}}), "missing field `numDocsValidated`"},
      {obj({{"schemaId", id_text}, {"numDocsValidated", V::float64(5.0)}}), "Invalid type"},
      {obj({{"schemaId", V::string("nope")}, {"numDocsValidated", V::int64(5)}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      (void)record_from_object<bmd::SchemaValidationProgressMetadata>(c.object);
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_NE(e.chain().find(c.error), std::string::npos) << e.chain();
    }
  }
  auto absent_total = record_from_object<bmd::SchemaValidationProgressMetadata>(
      obj({{"schemaId", id_text}, {"numDocsValidated", V::int64(3)}}));
  EXPECT_FALSE(absent_total.total_docs.has_value());
  EXPECT_EQ(absent_total.num_docs_validated, 3u);
}

}  // namespace bootstrap_model_defaults_test
}  // namespace
}  // namespace quorva::database::testing
