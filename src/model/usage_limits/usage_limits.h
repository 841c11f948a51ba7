#pragma once
// `_usage_limits`: one row per configured usage limit, identified by its row's id. At most one
// row per selector (metric, window, limit type), enabled or not; `validate_write` keeps that
// rule, no unique index does (its reads put the selector's range in the caller's read set, so of
// two concurrent writers of one selector the second to commit conflicts).
#include <memory>
#include <optional>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/usage_limits/types.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::usage_limits {

struct UsageLimitsTable {
  using Metadata = UsageLimitConfig;
  // "_usage_limits".
  static value::TableName table_name();
  // `by_selector`.
  static std::vector<database::SystemIndex<UsageLimitsTable>> indexes();
};

// "metric", "window", "limitType".
const value::FieldPath& USAGE_LIMIT_METRIC_FIELD();
const value::FieldPath& USAGE_LIMIT_WINDOW_FIELD();
const value::FieldPath& USAGE_LIMIT_TYPE_FIELD();
// `by_selector` on metric, window, limit type and `_creationTime`.
const database::SystemIndex<UsageLimitsTable>& USAGE_LIMITS_INDEX_BY_SELECTOR();

using UsageLimitDoc = common::document::ParsedDocument<UsageLimitConfig>;

// Works only within the caller's transaction. A failed check writes nothing.
class UsageLimitsModel {
 public:
  explicit UsageLimitsModel(database::Transaction& tx) : tx_(tx) {}

  // None when no document has `id`. The id's table is not checked: a document of another table
  // fails to convert ("Failed to parse document id: {}" above the conversion error).
  runtime::Future<std::optional<std::shared_ptr<const UsageLimitDoc>>> get(
      value::ResolvedDocumentId id);

  // `validate` first (nothing read for a zero limit), then `DuplicateUsageLimit` when another row
  // (not `replacing`) has the record's selector, then, for a warning limit,
  // `UsageLimitWarningNotSupported` when the deployment information says "dev".
  runtime::Future<void> validate_write(UsageLimitConfig record,
                                       std::optional<value::ResolvedDocumentId> replacing);

  // The new row's id.
  runtime::Future<value::ResolvedDocumentId> create(UsageLimitConfig record);

  // `UsageLimitNotFound` when no row has `id`; then `validate_write` and the replace.
  runtime::Future<void> replace(value::ResolvedDocumentId id, UsageLimitConfig record);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::usage_limits
