#pragma once
// What the task bodies of the tests need of the dispatch layer: the entries of stored files, kept
// in memory; every other callback fails.
#include <array>
#include <map>
#include <mutex>
#include <string>

#include "function_runner/tests/function_runner_test_util.h"

namespace quorva::isolate::action::testing {

class FileEntries final : public function_runner::testing::UnusedActionCallbacks {
 public:
  runtime::Future<std::optional<udf::ComponentFileEntry>> storage_get_file_entry(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageId id) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id.display());
    if (it == entries_.end()) co_return std::nullopt;
    co_return udf::ComponentFileEntry{common::components::ComponentPath::root(), it->second};
  }
  runtime::Future<value::DeveloperDocumentId> storage_store_file_entry(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageEntry entry) override {
    std::lock_guard lock(mu_);
    std::array<uint8_t, 16> bytes{};
    bytes[15] = static_cast<uint8_t>(entries_.size() + 1);
    value::DeveloperDocumentId id(value::TableNumber::try_from(7), value::InternalId(bytes));
    entries_.emplace(id.encode(), std::move(entry));
    co_return id;
  }

 private:
  std::mutex mu_;
  std::map<std::string, model::file_storage::types::FileStorageEntry> entries_;
};

}  // namespace quorva::isolate::action::testing
