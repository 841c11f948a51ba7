#pragma once
// The index range read over the `indexes` and `documents` tables: one statement per page, keyed
// by the split key columns (key_prefix, key_sha256); long keys that share their 2500-byte prefix
// are re-sorted here because the database orders them by digest.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/interval/interval.h"
#include "common/persistence/persistence.h"
#include "common/persistence/retention_validator.h"
#include "postgres/pool.h"

namespace quorva::postgres {

enum class BoundType { None, Included, Excluded };

struct SqlBound {
  BoundType type = BoundType::None;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> sha256;
};

// The SQL bounds of an interval: an inclusive lower bound (start prefix, all-zero digest); no
// upper bound, or for an end key of 2500 bytes or more an inclusive (its prefix, all-0xFF
// digest), else an exclusive (end key, all-zero digest).
std::pair<SqlBound, SqlBound> to_sql_bounds(const common::interval::Interval& interval);

// The statement text and its parameters for one page.
std::pair<std::string, std::vector<Arg>> index_query(const common::types::IndexId& index_id,
                                                     sync_types::Timestamp read_ts,
                                                     const SqlBound& lower, const SqlBound& upper,
                                                     common::interval::Order order, int64_t limit,
                                                     bool multitenant, const std::string& instance);

// The six index-row columns of a scan row: index id, key prefix, key digest, key suffix, ts,
// deleted. A wrong-sized index id fails with "index_id wrong size".
struct ParsedIndexRow {
  value::InternalId index_id;
  std::string key_prefix;
  std::string key_sha256;
  std::optional<std::string> key_suffix;
  sync_types::Timestamp ts;
  bool deleted;
};
ParsedIndexRow parse_row(const Row& row);

struct IndexScanTarget {
  std::shared_ptr<QuorvaPgPool> pool;
  SchemaName schema;
  PgInstanceName instance;
  bool multitenant = false;
};

// The live entries of `index_id` inside `interval` as of `read_ts`, each with its document.
common::persistence::BoxStream<common::persistence::IndexScanItem> index_scan(
    IndexScanTarget target, common::types::IndexId index_id, value::TabletId tablet_id,
    sync_types::Timestamp read_ts, common::interval::Interval interval,
    common::interval::Order order, size_t size_hint,
    common::persistence::RetentionValidatorPtr retention_validator);

}  // namespace quorva::postgres
