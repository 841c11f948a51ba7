#pragma once
// The fixture of the embedded system functions: each runs by its path below "_system/"
// ("frontend/addDocument.js:default") through the real query and mutation environment, as an
// admin whose allowed operations a test chooses (or as any other identity), and a mutation's
// writes are committed when it succeeds. The committed documents of a table and the deployment's
// audit log can be read back.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "database/bootstrap_model/table.h"
#include "database/query/mod.h"
#include "isolate/environment/udf/tests/udf_test_fixture.h"
#include "model/file_storage/file_storage.h"
#include "model/system_tables.h"

namespace quorva::isolate::testing {

class SystemUdfFixture : public UdfRunFixture {
 protected:
  void SetUp() override {
    UdfRunFixture::SetUp();
    if (HasFatalFailure()) return;
    // Table counts, as a started deployment has them.
    run(od_->db->finish_table_summary_bootstrap());
  }

  // With the virtual system tables ("_storage") of a deployment.
  database::DatabaseOptions database_options() override {
    database::DatabaseOptions options;
    options.virtual_system_mapping = model::virtual_system_mapping();
    return options;
  }

  // A stored file's entry (its bytes are not in any store) in `ns`, committed.
  void store_file(uint8_t n, int64_t size,
                  value::TableNamespace ns = value::TableNamespace::global()) {
    common::types::StorageUuid::Bytes uuid{};
    uuid[0] = 0x5A;
    uuid[15] = n;
    model::file_storage::FileStorageEntry entry{
        common::types::StorageUuid(uuid),
        common::types::ObjectKey::try_from("files/" + std::to_string(n)),
        value::Sha256::hash("file " + std::to_string(n)), size, "text/plain"};
    database::Transaction tx = begin();
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, std::move(ns))
                  .insert_metadata(model::file_storage::FileStorageTable::table_name(),
                                   entry.to_object()));
    commit(std::move(tx));
  }

  // An admin of the deployment whose key allows exactly `operations` ("ViewData", ...).
  static common::identity::Identity admin(std::set<std::string> operations) {
    namespace id = common::identity;
    return id::Identity::InstanceAdmin{id::AdminIdentity{
        "quorva-test", id::AdminIdentityPrincipal{id::AdminIdentityPrincipal::Member{{7}}},
        std::move(operations)}};
  }

  // Runs the system function `fn` ("frontend/addDocument.js:default") with the argument object
  // `args` (JSON) as `identity`; a mutation that succeeds is committed.
  Ran run_system(std::string_view fn, UdfType kind, std::string args = "{}",
                 common::identity::Identity identity = common::identity::Identity::system()) {
    run_identity_ = std::move(identity);
    // At the present time: upload tokens are issued for it.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    Ran ran = run_udf("_system/" + std::string(fn), kind, std::move(args), {},
                      static_cast<uint64_t>(now.count()));
    run_identity_ = common::identity::Identity::system();
    if (kind == UdfType::Mutation && ran.value && last_tx_) {
      commit(std::move(*last_tx_));
      last_tx_.reset();
    }
    return ran;
  }

  // The committed documents of `table` in `ns` (system tables included), oldest first, as
  // internal JSON objects.
  std::vector<json::Value> documents(std::string_view table,
                                     value::TableNamespace ns = value::TableNamespace::global()) {
    database::Transaction tx = begin();
    auto query = database::query::ResolvedQuery::new_bounded(
        tx, ns,
        common::query::Query::full_table_scan(value::TableName::from_str(table),
                                              common::query::Order::Asc),
        database::query::QueryPaging::unpaged(), std::nullopt,
        database::bootstrap_model::TableFilter::IncludePrivateSystemTables);
    return run(collect(tx, query));
  }

  static runtime::Future<std::vector<json::Value>> collect(database::Transaction& tx,
                                                           database::query::ResolvedQuery& query) {
    std::vector<json::Value> out;
    while (auto doc = co_await query.next(tx, 1000)) {
      out.push_back(value::to_internal_json(doc->value()));
    }
    co_return out;
  }

  // The deployment audit log's entries, oldest first, each as its action and metadata.
  std::vector<std::pair<std::string, json::Value>> audit_log() {
    std::vector<std::pair<std::string, json::Value>> out;
    for (const json::Value& e : documents("_deployment_audit_log")) {
      out.emplace_back(e.find("action")->as_string(), *e.find("metadata"));
    }
    return out;
  }
};

}  // namespace quorva::isolate::testing
