#pragma once
// The committed history read back as transactions. Persistence stores one row per document
// revision, each carrying its commit's timestamp; background work that brings state forward
// commit by commit (table summaries, schema checks, table shapes at a past timestamp) needs the
// revisions regrouped into one item per commit, in the order the committer applied them.
#include <optional>
#include <vector>

#include "common/interval/interval.h"
#include "common/persistence/repeatable.h"
#include "common/persistence/rows.h"
#include "common/persistence/stream.h"
#include "common/persistence/timestamp_range.h"
#include "database/bootstrap_table_ids.h"
#include "sync_types/timestamp.h"

namespace quorva::database {

using common::persistence::RevisionPair;
using sync_types::Timestamp;

// One commit as read back: its timestamp and its revisions, all at that timestamp, ordered by the
// committer's table-dependency order (changes to `_tables` and `_index` before other documents),
// then by document id.
class TransactionRevisions {
 public:
  // Every pair must carry `ts` (a broken invariant stops the process otherwise).
  static TransactionRevisions make(const BootstrapTableIds& bootstrap, Timestamp ts,
                                   std::vector<RevisionPair> revision_pairs);

  Timestamp ts() const noexcept { return ts_; }
  const std::vector<RevisionPair>& revision_pairs() const noexcept { return revision_pairs_; }
  std::vector<RevisionPair> into_revision_pairs() && { return std::move(revision_pairs_); }

 private:
  TransactionRevisions(Timestamp ts, std::vector<RevisionPair> pairs)
      : ts_(ts), revision_pairs_(std::move(pairs)) {}
  Timestamp ts_;
  std::vector<RevisionPair> revision_pairs_;
};

// The commits with timestamps in `range` (its end capped at the reader's repeatable bound), one
// item per commit, in `order` of timestamp. Lazy: nothing is read before the first `next()`.
// A read error is thrown from `next()` and ends the stream; the commit being assembled then is
// not delivered. Holds one commit's revisions (plus the next commit's first) at a time.
common::persistence::BoxStream<TransactionRevisions> stream_transactions(
    common::persistence::RepeatablePersistence reader, BootstrapTableIds bootstrap,
    common::persistence::TimestampRange range, common::interval::Order order);

}  // namespace quorva::database
