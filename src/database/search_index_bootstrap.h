#pragma once
// The search index bootstrap: after a start, rebuilds the in-memory part of every text and vector
// index from the document log and hands the indexes to the committer.
//
// Memory indexes are not persisted, so the database starts with its text and vector index
// managers bootstrapping (searches refused). The worker ("search_and_vector_bootstrap") replays
// the log from each index's last disk snapshot (or its fast-forward timestamp, when later) up to a
// fixed upper bound (the latest snapshot's timestamp when the worker was made), in one pass over
// the log that serves every index, then asks the committer to replay the commits made since the
// bound and install the managers. Each attempt starts from nothing; a failed one is retried after
// a back-off of 10 ms up to 5 s until the committer accepts.
//
// Text indexes get one memory index each, filled from the replay. Until the vector engine keeps
// per-index memory state, the vector manager built here holds none: the replay applies each
// vector index's timestamp rules and counts what it reads.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/bootstrap_model/index_metadata.h"
#include "common/persistence/repeatable.h"
#include "common/persistence_helpers/revision_pair.h"
#include "common/runtime/runtime.h"
#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "common/types/repeatable_timestamp.h"
#include "database/committer_client.h"
#include "database/search_index_managers.h"
#include "indexing/index_registry.h"
#include "search/memory_index/memory_text_index.h"
#include "search/schema.h"
#include "search/text_index_manager.h"
#include "sync_types/backoff.h"
#include "value/table_mapping.h"

namespace quorva::database {

using common::persistence_helpers::RevisionPair;
using common::types::IndexId;
using common::types::RepeatableTimestamp;

// The revision pairs in `range`, ascending, of the tables in `tables`; pairs of other tables are
// dropped and counted in search_and_vector_bootstrap_documents_skipped_total.
common::persistence::BoxStream<RevisionPair> stream_revision_pairs_for_indexes(
    std::set<value::TabletId> tables, const common::persistence::RepeatablePersistence& persistence,
    common::persistence::TimestampRange range);

struct TextIndexBootstrapData {
  IndexId index_id;
  common::search_index::TextIndexState disk_state;
  // Takes the revisions from its first timestamp (`min_ts`) on.
  search::MemoryTextIndex memory_index;
  std::shared_ptr<const search::LumivarSearchIndexSchema> schema;
  // Applies one pair (nothing before the memory index's first timestamp). Fails with "Found a
  // pending write timestamp for search memory index created during bootstrapping. This should
  // always be a committed timestamp." for a memory index that began at a pending timestamp, and
  // with the schema's errors.
  void update(const RevisionPair& pair);
  // The manager's entry mirroring the stored state. "Unrecognized state: {}" for snapshot data
  // that is not in multi-segment form.
  search::TextIndex into_text_index() &&;
};

struct VectorIndexBootstrapData {
  IndexId index_id;
  common::search_index::VectorIndexState disk_state;
  common::types::WriteTimestamp memory_index_start;
  void update(const RevisionPair& pair) const;
};

struct IndexesToBootstrap {
  std::map<value::TabletId, std::vector<TextIndexBootstrapData>> table_to_text_indexes;
  std::map<value::TabletId, std::vector<VectorIndexBootstrapData>> table_to_vector_indexes;
  sync_types::Timestamp oldest_index_ts = sync_types::Timestamp::min();

  // From the index records and their fast-forward timestamps. Text snapshot data not in
  // multi-segment form fails with "Unrecognized state: {}"; a timestamp without successor fails.
  static IndexesToBootstrap create(
      RepeatableTimestamp upper_bound,
      const std::vector<
          std::pair<indexing::SharedIndexDocument, std::optional<sync_types::Timestamp>>>& indexes);

  std::set<value::TabletId> tables_with_indexes() const;

  // Replays (oldest_index_ts, upper_bound] into the indexes.
  runtime::Future<void> bootstrap(const common::persistence::RepeatablePersistence& persistence);

  struct Finished {
    TextIndexManager text;
    VectorIndexManager vector;
    std::set<value::TabletId> tables;
  };
  Finished finish() &&;
};

class SearchIndexBootstrapWorker {
 public:
  SearchIndexBootstrapWorker(runtime::RuntimePtr runtime, indexing::IndexRegistry index_registry,
                             common::persistence::RepeatablePersistence persistence,
                             value::NamespacedTableMapping table_mapping,
                             CommitterClient committer_client);

  // The task body: attempts until the committer accepts, then ends.
  runtime::Future<void> start();
  // One attempt.
  runtime::Future<IndexesToBootstrap> bootstrap();

 private:
  runtime::Future<std::optional<sync_types::Timestamp>> fast_forward_ts(
      indexing::SharedIndexDocument index);

  runtime::RuntimePtr runtime_;
  indexing::IndexRegistry index_registry_;
  common::persistence::RepeatablePersistence persistence_;
  value::NamespacedTableMapping table_mapping_;
  CommitterClient committer_client_;
  sync_types::Backoff backoff_;
};

}  // namespace quorva::database
