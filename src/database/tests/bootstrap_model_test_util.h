#pragma once
// A fresh database for the system-model tests: the bootstrap documents written to a SQLite store
// the way a new deployment starts, loaded back as a snapshot, and transactions begun on it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/persistence/retention_validator.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/schema.h"
#include "database/database_snapshot.h"
#include "database/tests/snapshot_test_util.h"
#include "database/transaction.h"

namespace quorva::database::testing {

// Commits land at this timestamp (late enough that an hour before it is still a timestamp).
inline constexpr uint64_t kBootstrapTs = 1'700'000'000'000'000'000ULL;

class FreshDatabase {
 public:
  // `extra` adds documents to the first commit (given the bootstrap documents).
  using Extra =
      std::function<std::vector<ResolvedDocument>(const bootstrap_model::BootstrapDocuments&)>;
  explicit FreshDatabase(bool allocate_persistence_index_ids = true, Extra extra = nullptr) {
    bootstrap_model::register_schema_enforcer();
    uint32_t counter = 0;
    boot_ = bootstrap_model::bootstrap_documents(
        [&counter] {
          std::array<uint8_t, 16> b{};
          b[0] = 0xB0;
          ++counter;
          b[14] = static_cast<uint8_t>(counter >> 8);
          b[15] = static_cast<uint8_t>(counter);
          return value::InternalId(b);
        },
        CreationTime::try_from(1000.0), allocate_persistence_index_ids);
    std::vector<common::document::PackedDocument> index_docs;
    for (const auto& d : boot_.documents) {
      if (d.id().tablet_id == boot_.globals.index_table_id) {
        index_docs.push_back(common::document::PackedDocument::pack(d));
      }
    }
    auto registry = indexing::IndexRegistry::bootstrap(boot_.table_mapping, index_docs);
    std::vector<ResolvedDocument> docs = boot_.documents;
    if (extra) {
      for (auto& d : extra(boot_)) docs.push_back(std::move(d));
    }
    store_.write_initial(registry, docs, kBootstrapTs);
    store_.run(write_bootstrap_globals(store_.persistence(), boot_.globals));
    snapshot_.emplace(store_.load(kBootstrapTs, boot_.globals));
  }

  Transaction begin(common::identity::Identity identity = common::identity::Identity::system(),
                    common::virtual_system_mapping::VirtualSystemMapping virtual_mapping = {}) {
    DatabaseSnapshot view(
        RepeatableTimestamp::new_validated(Timestamp::from_u64(kBootstrapTs)), *snapshot_,
        store_.reader(), std::make_shared<cp::NoopRetentionValidator>(), std::nullopt,
        std::static_pointer_cast<runtime::Runtime>(store_.rt().shared_from_this()),
        std::move(virtual_mapping), nullptr, nullptr);
    return view.begin_tx(std::move(identity), nullptr);
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return store_.run(std::move(f));
  }

  // The error `f` fails with (the test fails when it succeeds).
  template <typename T>
  errors::Error run_error(runtime::Future<T> f) {
    try {
      (void)store_.run(std::move(f));
    } catch (errors::Error& e) {
      return std::move(e);
    }
    ADD_FAILURE() << "expected an error";
    return errors::Error("no error");
  }

  const bootstrap_model::BootstrapDocuments& boot() const { return boot_; }
  const Snapshot& snapshot() const { return *snapshot_; }

 private:
  Store store_;
  bootstrap_model::BootstrapDocuments boot_;
  std::optional<Snapshot> snapshot_;
};

inline value::TableName tn(std::string_view name) { return value::TableName::from_str(name); }

}  // namespace quorva::database::testing
