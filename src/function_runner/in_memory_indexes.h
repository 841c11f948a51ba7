#pragma once
// Function-runner transactions, begun from a shared cache instead of the database handle.
//
// A run hands over an index reader pinned at its timestamp, the bootstrap table ids and, for every
// index the database keeps whole in memory, the timestamp at which it last changed. A copy of an
// index read at or after its last change is the index at every later timestamp until its next
// change, so the cache keys whole-index copies (and the four registries derived from system
// tables) by those last-modified timestamps: one copy serves every run in that window, a change
// makes a new key, and stale entries age out by size. Nothing is ever invalidated.
//
// The cache is one `MultiTypeAsyncLru` ("ostrel_index_cache") holding five kinds of entries:
// index contents (`IndexCacheKey` -> `IndexCacheValue`) and the table, index, component and schema
// registries (their own key kinds -> `WithSize<Registry>`). Loads run on the cache's worker, one
// per key however many transactions wait for it; a failed load is not cached.
#include <absl/hash/hash.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_lru/multi_type.h"
#include "common/document/pending_document.h"
#include "common/identity/identity.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/persistence/index_reader.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "database/component_registry.h"
#include "database/schema_registry.h"
#include "database/snapshot_loader.h"
#include "database/table_count_snapshot.h"
#include "database/table_registry.h"
#include "database/transaction.h"
#include "database/transaction_text_search.h"
#include "indexing/in_memory_indexes.h"
#include "indexing/index_registry.h"
#include "sync_types/timestamp.h"
#include "value/table_name.h"

namespace quorva::function_runner {

using common::types::IndexId;
using sync_types::Timestamp;
// Where `_tables` and `_index` live and the ids of their `by_id` indexes.
using BootstrapTableIds = database::BootstrapGlobals;
using LastModifiedMap = std::map<IndexId, Timestamp>;

// The key of one index's full contents.
struct IndexCacheKey final : async_lru::LruKey<IndexCacheKey> {
  IndexCacheKey(std::string deployment_name, IndexId index_id, Timestamp last_modified)
      : deployment_name(std::move(deployment_name)),
        index_id(index_id),
        last_modified(last_modified) {}
  std::string deployment_name;
  IndexId index_id;
  Timestamp last_modified;

  friend bool operator==(const IndexCacheKey& a, const IndexCacheKey& b) {
    return a.deployment_name == b.deployment_name && a.index_id == b.index_id &&
           a.last_modified == b.last_modified;
  }
  template <typename H>
  friend H AbslHashValue(H h, const IndexCacheKey& k) {
    return H::combine(std::move(h), k.deployment_name, k.index_id.bytes(), k.last_modified.nanos());
  }
  std::string debug_string() const;
};

// The full contents of one index, immutable once built: rows in ascending key order (unsigned
// bytewise), each with its revision timestamp and a shared in-memory document.
class IndexCacheValue final : public async_lru::BaseLruValue {
 public:
  struct Row {
    common::index::IndexKeyBytes key;
    Timestamp ts;
    indexing::MemoryDocument document;
  };
  // `rows` must be in ascending key order without duplicates (as an index scan gives them).
  explicit IndexCacheValue(std::vector<Row> rows);

  // Key bytes plus packed document bytes of every row.
  uint64_t size() const override { return size_; }
  size_t len() const noexcept { return rows_.size(); }
  // The rows whose keys lie in the interval (start included, end excluded), in `order`; a copy of
  // each key and a new reference to each document.
  std::vector<indexing::MemoryIndexEntry> range(const common::interval::Interval& interval,
                                                common::interval::Order order) const;

 private:
  std::vector<Row> rows_;
  uint64_t size_ = 0;
};

// A cached registry with the summed value sizes of the documents it was built from.
template <typename R>
class WithSize final : public async_lru::BaseLruValue {
 public:
  WithSize(R value, uint64_t size) : value(std::move(value)), size_(size) {}
  uint64_t size() const override { return size_; }
  R value;

 private:
  uint64_t size_;
};

// The keys of the four cached registries. Each is its own kind: keys of different kinds never
// meet, even with equal fields.
template <int Kind>
struct RegistryKey final : async_lru::LruKey<RegistryKey<Kind>> {
  RegistryKey(std::string deployment_name, Timestamp last_modified)
      : deployment_name(std::move(deployment_name)), last_modified(last_modified) {}
  std::string deployment_name;
  // For the table registry, the last-modified timestamp of `_tables`.
  Timestamp last_modified;

  friend bool operator==(const RegistryKey& a, const RegistryKey& b) {
    return a.deployment_name == b.deployment_name && a.last_modified == b.last_modified;
  }
  template <typename H>
  friend H AbslHashValue(H h, const RegistryKey& k) {
    return H::combine(std::move(h), Kind, k.deployment_name, k.last_modified.nanos());
  }
  std::string debug_string() const;
};
using TableRegistryKey = RegistryKey<0>;
using IndexRegistryKey = RegistryKey<1>;
using ComponentRegistryKey = RegistryKey<2>;
using SchemaRegistryKey = RegistryKey<3>;

// The four registries of a transaction, each the transaction's own (structurally shared) copy,
// with the key timestamps they were cached under.
struct LoadedRegistries {
  database::TableRegistry table_registry;
  indexing::IndexRegistry index_registry;
  database::SchemaRegistry schema_registry;
  database::ComponentRegistry component_registry;
  Timestamp table_key_ts;
  Timestamp index_key_ts;
  Timestamp component_key_ts;
  Timestamp schema_key_ts;
};

// The labels under which registry loads are counted and timed.
inline constexpr std::string_view kTableRegistryLabel = "_table_registry";
inline constexpr std::string_view kIndexRegistryLabel = "_index_registry";
inline constexpr std::string_view kComponentRegistryLabel = "_component_registry";
inline constexpr std::string_view kSchemaRegistryLabel = "_schema_registry";

// Reads one index whole through `reader`, ascending; records the time under `label` on success
// and failure and the row count on success.
runtime::Future<std::shared_ptr<const IndexCacheValue>> load_index(
    std::string label, std::shared_ptr<common::persistence::IndexReader> reader, IndexId index_id,
    value::TabletId tablet_id);

// The in-memory indexes of one function-runner transaction: ranges of the indexes in the
// last-modified map come from cached copies; every other index answers "not held".
class FunctionRunnerInMemoryIndexes final : public indexing::InMemoryIndexes {
 public:
  FunctionRunnerInMemoryIndexes(std::shared_ptr<async_lru::MultiTypeAsyncLru> cache,
                                std::string deployment_name,
                                std::shared_ptr<common::persistence::IndexReader> reader,
                                LastModifiedMap last_modified)
      : cache_(std::move(cache)),
        deployment_name_(std::move(deployment_name)),
        reader_(std::move(reader)),
        last_modified_(std::move(last_modified)) {}

  runtime::Future<std::optional<std::vector<indexing::MemoryIndexEntry>>> range(
      IndexId index_id, common::interval::Interval interval, common::interval::Order order,
      value::TabletId tablet_id, value::TableName table_name) const override;

  // The cached copy of the index (loaded on a miss); none, without touching the cache, when the
  // index is not in the last-modified map.
  runtime::Future<std::optional<std::shared_ptr<const IndexCacheValue>>> get_or_load(
      IndexId index_id, value::TabletId tablet_id, value::TableName table_name) const;

  // The table, index, component and schema registries at the reader's timestamp, each from the
  // cache under the latest last-modified timestamp of the tables it derives from. Errors: "_tables
  // not configured to be in-memory" (likewise "_index", "_components", "_schemas") when a needed
  // index is missing from the map; a lookup's, load's, parse's or check's own error. A component
  // namespace without a `_schemas` table (none is made before its first schema) adds no schemas.
  runtime::Future<LoadedRegistries> load_registries(BootstrapTableIds bootstrap) const;

  const LastModifiedMap& last_modified() const noexcept { return last_modified_; }

 private:
  const Timestamp* last_modified_of(const IndexId& id) const;
  // Reads one system table whole; its documents and their summed value sizes.
  struct Unpacked {
    std::vector<common::document::PackedDocument> documents;
    uint64_t size = 0;
  };
  static runtime::Future<Unpacked> load_unpacked_index(
      std::string label, std::shared_ptr<common::persistence::IndexReader> reader, IndexId index_id,
      value::TabletId tablet_id);

  std::shared_ptr<async_lru::MultiTypeAsyncLru> cache_;
  std::string deployment_name_;
  std::shared_ptr<common::persistence::IndexReader> reader_;
  LastModifiedMap last_modified_;
};

// The shared cache of function-runner transactions; one per function runner.
class InMemoryIndexCache {
 public:
  // Bounds from OSTREL_INDEX_CACHE_SIZE, OSTREL_INDEX_CACHE_CONCURRENCY and
  // OSTREL_INDEX_CACHE_QUEUE_SIZE; starts the cache's worker.
  explicit InMemoryIndexCache(runtime::RuntimePtr rt);
  InMemoryIndexCache(runtime::RuntimePtr rt, uint64_t max_size, size_t concurrency,
                     size_t queue_size);

  // A transaction at `reader`'s timestamp for `identity`, with registries and in-memory index
  // reads from the cache, and `updates` merged into it. Fails with "Last modified timestamp {}
  // for index {} is ahead of transaction timestamp {}" for the first index (in id order) changed
  // after the reader's timestamp, and with the registries' or the merge's errors.
  runtime::Future<database::Transaction> begin_tx(
      common::identity::Identity identity, std::shared_ptr<common::persistence::IndexReader> reader,
      database::TableCountSnapshotPtr table_count_snapshot,
      database::TransactionTextSnapshotPtr text_snapshot,
      database::FunctionUsageTrackerPtr usage_tracker, std::string deployment_name,
      std::vector<common::document::PendingDocumentUpdate> updates, LastModifiedMap last_modified,
      BootstrapTableIds bootstrap) const;

  const std::shared_ptr<async_lru::MultiTypeAsyncLru>& cache() const noexcept { return cache_; }

 private:
  runtime::RuntimePtr rt_;
  std::shared_ptr<async_lru::MultiTypeAsyncLru> cache_;
};

}  // namespace quorva::function_runner
