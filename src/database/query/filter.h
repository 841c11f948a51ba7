#pragma once
// A filter step: passes on only the documents of its source for which the query's expression is
// true, pulling from the source until one passes, the source ends or an error occurs. It asks its
// source for pages of the caller's hint, but never fewer than 100 rows (`filter_prefetch`).
#include <cstdint>
#include <optional>

#include "common/query/expression.h"
#include "common/runtime/runtime.h"
#include "database/query/mod.h"

namespace quorva::database::query::filter {

// The prefetch hint a filter passes to its source for the caller's `prefetch_hint`.
uint64_t filter_prefetch(std::optional<uint64_t> prefetch_hint);

class Filter {
 public:
  Filter(QueryNode source, common::query::Expression expression)
      : source(std::move(source)), expression(std::move(expression)) {}

  // Errors of the source, of the evaluation and of the Boolean conversion ("EvalError") pass
  // unchanged; the tested document has then already been taken from the source.
  runtime::Future<StreamStep> next(Transaction& tx, std::optional<uint64_t> prefetch_hint);

  QueryNode source;
  common::query::Expression expression;
};

}  // namespace quorva::database::query::filter
