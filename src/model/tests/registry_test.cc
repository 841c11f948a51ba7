// The registry of the application's system tables: the list and its order, default numbers,
// in-memory tables, the creation-time rule of own indexes and the virtual-table mapping.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "database/bootstrap_model/defaults.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "model/scheduled_jobs/virtual_table.h"
#include "model/system_tables.h"
#include "runtime/testing.h"

namespace quorva::model {
namespace {
namespace registry_test {

using common::types::IndexName;
using value::TableName;

TableName tn(std::string_view s) { return TableName::from_str(s); }

std::vector<std::string> names_of(const std::vector<database::ErasedSystemTablePtr>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t->table_name().to_string());
  return out;
}

// "descriptor: f1, f2; descriptor2: ..." for a definition's own indexes.
std::string indexes_text(const database::ErasedSystemTable& table) {
  std::string out;
  for (const auto& index : table.indexes()) {
    if (!out.empty()) out += "; ";
    out += index.name.descriptor().to_string() + ":";
    for (const auto& f : index.fields) out += " " + f.to_string();
  }
  return out;
}

TEST(RegistryTest, ListsInOrderWithComponentAndBootstrapTails) {
  const auto all = app_system_tables();
  ASSERT_EQ(all.size(), 35u);
  const std::vector<std::string> names = names_of(all);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 17),
            (std::vector<std::string>{"_db", "_deployment_audit_log", "_environment_variables",
                                      "_auth", "_external_deps_packages", "_session_requests",
                                      "_backend_state", "_exports", "_snapshot_imports",
                                      "_function_handles", "_canonical_urls", "_log_sinks",
                                      "_audit_log_config", "_aws_lambda_versions", "_backend_info",
                                      "_usage_limits", "_data_sync_progress"}));
  EXPECT_EQ(names_of(component_system_tables()),
            (std::vector<std::string>{"_file_storage", "_scheduled_jobs", "_scheduled_job_args",
                                      "_cron_jobs", "_cron_job_logs", "_cron_next_run", "_modules",
                                      "_udf_config", "_source_packages"}));
  // The tails are the very same singletons, not look-alikes.
  const auto component = component_system_tables();
  const auto bootstrap = database::bootstrap_model::bootstrap_system_tables();
  for (size_t i = 0; i < component.size(); ++i) EXPECT_EQ(all[17 + i], component[i]);
  for (size_t i = 0; i < bootstrap.size(); ++i) EXPECT_EQ(all[26 + i], bootstrap[i]);

  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 35u);
  std::set<std::string> numbered;
  for (const auto& [name, number] : DEFAULT_TABLE_NUMBERS()) {
    if (name.to_string() != "_storage" && name.to_string() != "_scheduled_functions") {
      numbered.insert(name.to_string());
    }
  }
  EXPECT_EQ(numbered, distinct);
}

TEST(RegistryTest, DefaultNumbers) {
  const auto& numbers = DEFAULT_TABLE_NUMBERS();
  EXPECT_EQ(numbers.size(), 37u);
  const std::map<std::string, uint32_t> expected = {{"_storage", 540},
                                                    {"_file_storage", 540},
                                                    {"_scheduled_functions", 539},
                                                    {"_scheduled_jobs", 539},
                                                    {"_scheduled_job_args", 550},
                                                    {"_tables", 513},
                                                    {"_index", 514},
                                                    {"_db", 520},
                                                    {"_next_persistence_index_id", 554},
                                                    {"_exports", 516},
                                                    {"_data_sync_progress", 553},
                                                    {"_usage_limits", 552}};
  for (const auto& [name, number] : expected) {
    ASSERT_TRUE(numbers.contains(tn(name))) << name;
    EXPECT_EQ(numbers.at(tn(name)).value(), number) << name;
  }
  // System tables own 35 distinct numbers within [513, 554]; the gaps are exactly these.
  std::set<uint32_t> used;
  for (const auto& table : app_system_tables()) {
    used.insert(numbers.at(table->table_name()).value());
  }
  EXPECT_EQ(used.size(), 35u);
  std::set<uint32_t> gaps;
  for (uint32_t n = 513; n <= 554; ++n) {
    if (!used.contains(n)) gaps.insert(n);
  }
  EXPECT_EQ(gaps, (std::set<uint32_t>{515, 522, 523, 528, 530, 534, 538}));
}

TEST(RegistryTest, TablesKeptInMemory) {
  std::set<std::string> names;
  for (const auto& n : APP_TABLES_TO_LOAD_IN_MEMORY()) names.insert(n.to_string());
  EXPECT_EQ(names, (std::set<std::string>{"_udf_config", "_auth", "_db", "_modules",
                                          "_environment_variables", "_cron_jobs", "_cron_next_run",
                                          "_backend_state", "_canonical_urls", "_backend_info",
                                          "_aws_lambda_versions", "_source_packages",
                                          "_usage_limits", "_next_persistence_index_id"}));
}

// The own indexes are what stored index records are compared against at every start: a changed
// field name would stop the server on an existing store.
TEST(RegistryTest, OwnIndexesOfEveryTable) {
  const std::map<std::string, std::string> expected = {
      {"_deployment_audit_log", "by_action_and_creation_time: action _creationTime"},
      {"_environment_variables", "by_name: name"},
      {"_session_requests", "by_session_id_and_request_id: sessionId requestId"},
      {"_exports", "by_state_and_ts: state start_ts; by_requestor: requestor _creationTime"},
      {"_function_handles", "by_component_path: component path"},
      {"_usage_limits", "by_selector: metric window limitType _creationTime"},
      {"_data_sync_progress",
       "by_sync_id: syncId _creationTime; by_last_updated: lastUpdatedMs _creationTime"},
      {"_file_storage", "by_storage_id: storageId"},
      {"_scheduled_jobs",
       "by_completed_ts: completedTs; by_next_ts: nextTs; by_udf_path_and_next_event_ts: "
       "udfPath nextTs"},
      {"_cron_jobs", "by_name: name"},
      {"_cron_job_logs", "by_name_and_ts: name ts"},
      {"_cron_next_run", "by_next_ts: nextTs; by_cron_job_id: cronJobId"},
      {"_modules", "by_path: path"},
      {"_tables", "by_name: name"},
      {"_schemas", "by_state: state"},
      {"_index_backfills", "by_index_id: indexId _creationTime"},
      {"_index_worker_metadata", "by_index_doc_id: index_id"},
      {"_components", "by_parent_and_name: parent name"},
      {"_schema_validation_progress", "by_schema_id: schemaId _creationTime"},
  };
  for (const auto& table : app_system_tables()) {
    const std::string name = table->table_name().to_string();
    auto it = expected.find(name);
    EXPECT_EQ(indexes_text(*table), it == expected.end() ? "" : it->second) << name;
  }
}

TEST(RegistryTest, CreationTimeRuleHoldsForEveryOwnIndex) {
  const auto& exempt = SYSTEM_INDEXES_WITHOUT_CREATION_TIME();
  EXPECT_EQ(exempt.size(), 17u);
  size_t exempt_seen = 0;
  for (const auto& table : app_system_tables()) {
    for (const auto& index : table->indexes()) {
      const bool ends = !index.fields.is_empty() &&
                        index.fields[index.fields.len() - 1].to_string() == "_creationTime";
      EXPECT_NE(ends, exempt.contains(index.name)) << index.name.to_string();
      if (exempt.contains(index.name)) ++exempt_seen;
    }
  }
  // Every exempt name is a declared index, not a stray entry.
  EXPECT_EQ(exempt_seen, exempt.size());
}

TEST(RegistryTest, VirtualTables) {
  std::set<std::string> with_virtual;
  for (const auto& table : app_system_tables()) {
    if (table->virtual_table().has_value()) with_virtual.insert(table->table_name().to_string());
  }
  EXPECT_EQ(with_virtual,
            (std::set<std::string>{"_file_storage", "_scheduled_jobs", "_scheduled_job_args"}));

  const auto& m = virtual_system_mapping();
  EXPECT_TRUE(m.is_virtual_table(tn("_storage")));
  EXPECT_TRUE(m.is_virtual_table(tn("_scheduled_functions")));
  EXPECT_FALSE(m.is_virtual_table(tn("_file_storage")));
  EXPECT_EQ(m.virtual_to_system_table(tn("_storage")), tn("_file_storage"));
  EXPECT_EQ(m.virtual_to_system_table(tn("_scheduled_functions")), tn("_scheduled_jobs"));

  const TableName* args_virtual = m.associated_virtual_table_name(tn("_scheduled_job_args"));
  ASSERT_NE(args_virtual, nullptr);
  EXPECT_EQ(*args_virtual, tn("_scheduled_functions"));
  EXPECT_EQ(m.system_to_virtual_doc_mapper(tn("_scheduled_job_args")), nullptr);
  EXPECT_EQ(m.primary_system_to_virtual_table(tn("_scheduled_job_args")), nullptr);
  ASSERT_NE(m.primary_system_to_virtual_table(tn("_file_storage")), nullptr);
  EXPECT_EQ(*m.primary_system_to_virtual_table(tn("_file_storage")), tn("_storage"));
  EXPECT_NE(m.system_to_virtual_doc_mapper(tn("_scheduled_jobs")), nullptr);

  EXPECT_EQ(m.virtual_to_system_index(IndexName::by_id(tn("_scheduled_functions"))),
            IndexName::by_id(tn("_scheduled_jobs")));
  EXPECT_EQ(m.virtual_to_system_index(IndexName::by_creation_time(tn("_storage"))),
            IndexName::by_creation_time(tn("_file_storage")));
  try {
    (void)m.virtual_to_system_index(IndexName::create(tn("_storage"), "by_storage_id"));
    ADD_FAILURE() << "the own index of _file_storage has no virtual name";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Could not find system index for virtual index _storage.by_storage_id");
  }
  // One shared mapping, not rebuilt per call.
  EXPECT_EQ(&virtual_system_mapping(), &m);
}

TEST(RegistryTest, ScheduledFunctionDocumentsGoThroughTheirMapper) {
  auto mapper = virtual_system_mapping().system_to_virtual_doc_mapper(tn("_scheduled_jobs"));
  ASSERT_NE(mapper, nullptr);
  EXPECT_NE(dynamic_cast<const scheduled_jobs::ScheduledJobsDocMapper*>(mapper.get()), nullptr);
}

}  // namespace registry_test
}  // namespace
}  // namespace quorva::model
