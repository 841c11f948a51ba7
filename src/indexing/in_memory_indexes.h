#pragma once
// Indexes held wholly in memory: every enabled database index of a small set of system tables, so
// that reading those tables never touches storage.
//
// `BackendInMemoryIndexes` maps index ids to `DatabaseIndexMap`s; both levels are persistent maps
// that share structure, so each snapshot owns an O(1) copy and a commit's change copies only the
// paths it touches. An index is held exactly when its id is a key of the outer map. Indexes enter
// memory only through `bootstrap`, `load_table` and `load_enabled_for_tables`, and leave only when
// their index document is deleted (`update`).
//
// Documents in memory are `MemoryDocument`s: one shared, immutable packed document per revision
// (a private buffer of exactly its length), handed to every index of its table, plus a slot that
// caches, once, the typed system record parsed from it.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/persistent/persistent_map.h"
#include "common/document/packed_document.h"
#include "common/document/parsed_document.h"
#include "common/index/index_key.h"
#include "common/interval/interval.h"
#include "common/persistence/repeatable.h"
#include "common/persistence/rows.h"
#include "common/runtime/runtime.h"
#include "indexing/index_registry.h"
#include "sync_types/timestamp.h"
#include "value/table_mapping.h"

namespace quorva::indexing {

using common::index::IndexKeyBytes;
using common::interval::Interval;
using common::interval::Order;
using sync_types::Timestamp;

namespace in_memory_detail {
// The full name of a type, for log lines.
std::string type_name(const std::type_info& type);
void warn_other_record_type(const value::ResolvedDocumentId& id, const std::type_info& type);
}  // namespace in_memory_detail

// A slot filled at most once with the first record successfully parsed from its document. Reads
// after the first fill take no lock.
class SystemDocument {
 public:
  SystemDocument() = default;
  SystemDocument(const SystemDocument&) = delete;
  SystemDocument& operator=(const SystemDocument&) = delete;

  // The record of type T parsed from `doc`: the cached one when the slot holds a T; parsed and
  // stored when the slot is empty (a parse failure is thrown and leaves it empty); parsed afresh,
  // with a warning, when the slot holds another type.
  template <document::SystemRecord T>
  std::shared_ptr<const document::ParsedDocument<T>> force(
      const document::PackedDocument& doc) const {
    if (!filled_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!filled_.load(std::memory_order_relaxed)) {
        auto parsed =
            std::make_shared<const document::ParsedDocument<T>>(document::parse_document<T>(doc));
        value_ = document::AnyParsedDocument(parsed);
        filled_.store(true, std::memory_order_release);
        return parsed;
      }
    }
    if (auto cached = value_.get<T>()) return cached;
    in_memory_detail::warn_other_record_type(doc.id(), typeid(T));
    return std::make_shared<const document::ParsedDocument<T>>(document::parse_document<T>(doc));
  }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<bool> filled_{false};
  mutable document::AnyParsedDocument value_;  // written once, under `mu_`, before `filled_`
};

// A shared handle to one document revision held in memory.
class MemoryDocument {
 public:
  // A new handle over a private, exact-size copy of the document's bytes.
  static MemoryDocument make(const document::PackedDocument& doc);

  const document::PackedDocument& packed() const noexcept { return inner_->packed; }
  template <document::SystemRecord T>
  std::shared_ptr<const document::ParsedDocument<T>> force() const {
    return inner_->system_document.force<T>(inner_->packed);
  }
  // Whether both handles share one revision.
  bool same_as(const MemoryDocument& other) const noexcept { return inner_ == other.inner_; }

 private:
  struct Inner {
    explicit Inner(document::PackedDocument p) : packed(std::move(p)) {}
    document::PackedDocument packed;
    SystemDocument system_document;
  };
  explicit MemoryDocument(std::shared_ptr<const Inner> inner) noexcept : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

// A document as an index read returns it: held in memory, or packed from a cache or persistence.
// Either way it carries a packed handle (for a memory document, a second handle to its bytes).
class LazyDocument {
 public:
  LazyDocument(MemoryDocument doc) noexcept  // NOLINT(google-explicit-constructor)
      : packed_(doc.packed()), memory_(std::move(doc)) {}
  LazyDocument(document::PackedDocument doc) noexcept  // NOLINT(google-explicit-constructor)
      : packed_(std::move(doc)) {}

  // The memory document, for the `Memory` variant; null for `Packed`.
  const MemoryDocument* memory() const noexcept { return memory_ ? &*memory_ : nullptr; }
  const document::PackedDocument& packed() const noexcept { return packed_; }
  // The packed document; a memory document gives a second handle to its bytes (no copy).
  document::PackedDocument pack() && { return std::move(packed_); }

 private:
  document::PackedDocument packed_;
  std::optional<MemoryDocument> memory_;
};

// One element of an in-memory index.
struct IndexDocument {
  IndexKeyBytes key;
  MemoryDocument document;
  Timestamp ts;
};
using ArcIndexDocument = std::shared_ptr<const IndexDocument>;

// One entry of a range read from memory.
struct MemoryIndexEntry {
  IndexKeyBytes key;
  Timestamp ts;
  MemoryDocument document;
};

// The contents of one index held in memory.
class DatabaseIndexMap {
 public:
  // An empty map whose `last_modified` is `ts`.
  static DatabaseIndexMap new_at(Timestamp ts) { return DatabaseIndexMap(ts); }

  // Puts the element under its key, replacing one with the same key. Raises `last_modified` to
  // `ts` in any case.
  void insert(IndexKeyBytes key, Timestamp ts, MemoryDocument document);
  // Removes the element of `key` if any. Raises `last_modified` to `ts` in any case.
  void remove(const IndexKeyBytes& key, Timestamp ts);
  // The elements whose keys lie in the interval, in key order (descending: the same, reversed).
  std::vector<MemoryIndexEntry> range(const Interval& interval, Order order) const;

  size_t len() const noexcept { return entries_.size(); }
  Timestamp last_modified() const noexcept { return last_modified_; }

 private:
  struct Unit {};
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const ArcIndexDocument& a, const ArcIndexDocument& b) const noexcept;
    bool operator()(const ArcIndexDocument& a, common::interval::KeyBytes b) const noexcept;
    bool operator()(common::interval::KeyBytes a, const ArcIndexDocument& b) const noexcept;
  };
  using Set = persistent::PersistentMap<ArcIndexDocument, Unit, KeyLess>;

  explicit DatabaseIndexMap(Timestamp ts) noexcept : last_modified_(ts) {}

  Set entries_;
  Timestamp last_modified_;
};

// The in-memory source of a transaction's index reads. Shared between tasks, read concurrently.
class InMemoryIndexes {
 public:
  virtual ~InMemoryIndexes() = default;
  // Every entry of the index in the interval, in the order asked, with no limit; none when the
  // index is not held (an empty list when it is held but has no key there).
  virtual runtime::Future<std::optional<std::vector<MemoryIndexEntry>>> range(
      IndexId index_id, Interval interval, Order order, value::TabletId tablet_id,
      value::TableName table_name) const = 0;
};

using InMemoryIndexesPtr = std::shared_ptr<const InMemoryIndexes>;

// Holds nothing: every read goes past memory.
class NoInMemoryIndexes final : public InMemoryIndexes {
 public:
  runtime::Future<std::optional<std::vector<MemoryIndexEntry>>> range(
      IndexId index_id, Interval interval, Order order, value::TabletId tablet_id,
      value::TableName table_name) const override;
};

// Documents handed to the loaders: each with the commit timestamp of its revision.
using TimestampedDocuments = std::vector<std::pair<Timestamp, document::PackedDocument>>;

class BackendInMemoryIndexes final : public InMemoryIndexes {
 public:
  // The meta index (the `by_id` index of `_index`) over the index documents; "Missing meta index"
  // when the registry has no enabled one.
  static BackendInMemoryIndexes bootstrap(const IndexRegistry& registry,
                                          const TimestampedDocuments& index_documents,
                                          Timestamp ts);

  // Adds (or replaces) every enabled database index of the tablet over its documents.
  void load_table(const IndexRegistry& registry, const value::TabletId& tablet,
                  const TimestampedDocuments& documents, Timestamp ts);

  // Loads, from the snapshot, every enabled database index of the tables named in `tables` (in
  // every namespace) that is not held yet. On an error the tables loaded before it stay loaded.
  // The arguments are taken by value (all are cheap copies), so the returned future may outlive
  // the caller's objects.
  runtime::Future<void> load_enabled_for_tables(IndexRegistry registry,
                                                value::TableMapping table_mapping,
                                                common::persistence::PersistenceSnapshot snapshot,
                                                std::set<value::TableName> tables);

  // Applies one committed write at `ts` (the registry already includes the write) and returns
  // its updates of every index, held in memory or not. The deletion of an index document drops
  // that index from memory.
  std::vector<common::persistence::DatabaseIndexUpdate> update(
      const IndexRegistry& registry, Timestamp ts, const document::ResolvedDocument* deletion,
      const document::ResolvedDocument* insertion);

  // The synchronous read: none when the index is not held.
  std::optional<std::vector<MemoryIndexEntry>> range(const IndexId& index_id,
                                                     const Interval& interval, Order order) const;
  runtime::Future<std::optional<std::vector<MemoryIndexEntry>>> range(
      IndexId index_id, Interval interval, Order order, value::TabletId tablet_id,
      value::TableName table_name) const override;

  // `last_modified` of every held index.
  std::map<IndexId, Timestamp> in_memory_indexes_last_modified() const;

  bool holds(const IndexId& index_id) const { return in_memory_indexes_.contains(index_id); }
  size_t num_indexes() const noexcept { return in_memory_indexes_.size(); }

 private:
  BackendInMemoryIndexes() = default;
  runtime::Future<void> load_enabled(const value::TabletId& tablet, std::vector<Index> indexes,
                                     const common::persistence::PersistenceSnapshot& snapshot);

  persistent::PersistentMap<IndexId, DatabaseIndexMap> in_memory_indexes_;
};

}  // namespace quorva::indexing
