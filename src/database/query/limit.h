#pragma once
// A limit step: passes on at most `limit` documents of its source, asking it for no more rows
// than it can still return; once exhausted it answers the end without asking the source again, so
// the source's position stays after the last document it let through.
#include <cstdint>
#include <optional>

#include "common/runtime/runtime.h"
#include "database/query/mod.h"

namespace quorva::database::query::limit {

class Limit {
 public:
  Limit(QueryNode source, uint64_t limit) : source(std::move(source)), limit(limit) {}

  runtime::Future<StreamStep> next(Transaction& tx, std::optional<uint64_t> prefetch_hint);

  QueryNode source;
  uint64_t limit;
  uint64_t rows_emitted = 0;
};

}  // namespace quorva::database::query::limit
