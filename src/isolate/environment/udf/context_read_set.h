#pragma once
// What a saved query or mutation context depends on, and the check before it is reused.
//
// Evaluating a module reads only system tables (the preload: function configuration, environment
// variables, canonical URLs, module rows), never user tables. A context in which a module was
// evaluated can therefore serve the next request of the same module and component as long as
// those reads would see the same rows: each index range read is kept with a digest of what it
// held, and the next request's transaction recomputes the digests. Equal digests mean the
// context is reused and its reads join the new transaction, so its read set is the one a fresh
// evaluation would have recorded; any difference (a changed environment variable, a new push)
// means a fresh context.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/interval/interval_set.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "database/reads.h"
#include "database/transaction.h"
#include "isolate/environment/udf/import_cache.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::isolate {

struct ContextReadSet {
  struct Dependency {
    value::TableNamespace ns;
    common::types::TabletIndexName index;
    value::TableName table;
    common::interval::IntervalSet intervals;
    std::array<uint8_t, 32> digest{};
  };
  std::vector<Dependency> dependencies;
  database::TransactionReadSet reads;
  // The in-memory indexes with the timestamps of their last change when the reads were made;
  // empty when a read was of an index not held in memory. While every one of them still carries
  // its timestamp the rows read are the same, and the digests need not be recomputed.
  std::vector<std::pair<common::types::IndexId, sync_types::Timestamp>> versions;
};

// The read set of a module evaluation from the reads snooped while it ran; none when the
// transaction holds its own writes in a range it read (such a context cannot be reused). Text
// searches ("searches can't be done during init") and user tables ("context init read non-system
// table {}?") are internal errors.
// `versions`, when given, are the run's index versions, kept for the check before reuse.
runtime::Future<std::optional<ContextReadSet>> capture_context_read_set(
    database::Transaction& tx, database::TransactionReadSet reads,
    const IndexVersions* versions = nullptr);

// Whether a saved context may serve a run in `tx`; when it may, its reads are merged into `tx`.
// A table renamed or moved to another namespace since is an internal error; a table deleted or
// rows changed answer false.
// With the run's `versions` equal to the saved ones, no digest is recomputed.
runtime::Future<bool> validate_reused_context(database::Transaction& tx,
                                              const ContextReadSet& saved,
                                              const IndexVersions* versions = nullptr);

}  // namespace quorva::isolate
