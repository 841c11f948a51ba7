#pragma once
// The counter of persistence index ids: the one row of `_next_persistence_index_id` (global
// namespace) holds the next id to hand out.
#include <cstddef>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/types/index_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

class NextPersistenceIndexIdModel {
 public:
  explicit NextPersistenceIndexIdModel(Transaction& tx) : tx_(tx) {}

  // Creates the table and its row (next id 1) when the database has none; else writes nothing.
  runtime::Future<void> initialize();

  // `count` consecutive ids from the row's next id, advancing the row past them. Zero asks for
  // nothing and reads nothing. Errors: "too many persistence index IDs requested" (count beyond
  // 32 bits), "next persistence index ID is not initialized" (no row), "expected at most 1
  // document from index {}, got {}", "exhausted persistence index IDs" (the end would pass
  // 4294967295), and the transaction's read and write errors. Nothing is written on an error.
  runtime::Future<std::vector<common::types::PersistenceIndexId>> allocate(size_t count);

 private:
  Transaction& tx_;
};

}  // namespace quorva::database::bootstrap_model
