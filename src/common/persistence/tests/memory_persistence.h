#pragma once
// A small in-memory store for the persistence tests: the document log, index rows and global
// values in ordered maps, with the reading contract of PersistenceReader, atomic writes and
// row deletion for retention. Test knobs: a validator that refuses reads below a bound, a delete
// call log, and a driver that over-reports deletions.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/persistence/persistence.h"
#include "common/persistence/row_index_retention.h"
#include "runtime/testing.h"
#include "value/field_name.h"
#include "value/value.h"

namespace quorva::common::persistence::testing {

inline Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

inline value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

inline value::ResolvedDocumentId doc_id(uint8_t tablet_fill, uint8_t fill, uint32_t table = 1) {
  std::array<uint8_t, 16> internal{};
  internal.fill(fill);
  return value::ResolvedDocumentId{
      tablet(tablet_fill),
      value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(internal))};
}

inline types::IndexId index_id(uint8_t fill) {
  std::array<uint8_t, 16> b{};
  b.fill(fill);
  return types::IndexId(value::InternalId(b));
}

// A document {a: <a>} with the given id.
inline document::ResolvedDocument doc(const value::ResolvedDocumentId& id, int64_t a) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("a"), value::QuorvaValue::int64(a));
  return document::ResolvedDocument::make(id, document::CreationTime::try_from(1000.0),
                                          value::QuorvaObject::try_from(std::move(m)));
}

inline types::IndexedFields fields_a() {
  return types::IndexedFields({value::FieldPath::from_str("a")});
}

inline index::IndexKeyBytes key_of(const document::ResolvedDocument& d,
                                   const types::IndexedFields& fields) {
  return index::index_key_bytes(d.value(), fields.fields(), d.developer_id());
}

// Refuses every read below `min`: "snapshot {} is out of retention".
class BoundValidator final : public RetentionValidator {
 public:
  explicit BoundValidator(Timestamp min) : min_(min) {}
  void optimistic_validate_snapshot(Timestamp t) override {
    ++optimistic_calls;
    check(t);
  }
  Future<void> validate_snapshot(Timestamp t) override {
    check(t);
    co_return;
  }
  Future<void> validate_document_snapshot(Timestamp t) override {
    document_checks.push_back(t);
    check(t);
    co_return;
  }
  Future<Timestamp> min_snapshot_ts() override { co_return min_; }
  Future<Timestamp> min_document_snapshot_ts() override { co_return min_; }

  int optimistic_calls = 0;
  std::vector<Timestamp> document_checks;

 private:
  void check(Timestamp t) const {
    if (t < min_) throw errors::Error("snapshot " + t.display() + " is out of retention");
  }
  Timestamp min_;
};

struct MemoryStore {
  std::mutex mu;
  // (ts, id) -> entry
  std::map<std::pair<Timestamp, value::InternalDocumentId>, DocumentLogEntry> documents;
  // (index id, key bytes, ts) -> document id (none: deletion row)
  std::map<std::tuple<types::IndexId, std::vector<uint8_t>, Timestamp>,
           std::optional<value::InternalDocumentId>>
      indexes;
  std::map<std::string, std::string> globals;
  int previous_revision_reads = 0;
};

class MemoryReader final : public PersistenceReader {
 public:
  explicit MemoryReader(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}

  BoxStream<DocumentLogEntry> load_documents(TimestampRange range, Order order, uint32_t,
                                             RetentionValidatorPtr rv) override {
    return load(std::nullopt, range, order, std::move(rv));
  }
  BoxStream<DocumentLogEntry> load_documents_from_table(value::TabletId t, TimestampRange range,
                                                        Order order, uint32_t,
                                                        RetentionValidatorPtr rv) override {
    return load(t, range, order, std::move(rv));
  }

  BoxStream<IndexScanItem> index_scan(types::IndexId index, value::TabletId, Timestamp read_ts,
                                      Interval interval, Order order, size_t,
                                      RetentionValidatorPtr rv) override {
    std::vector<IndexScanItem> items;
    {
      std::lock_guard lock(store_->mu);
      std::optional<std::vector<uint8_t>> last_key;
      std::optional<std::pair<Timestamp, std::optional<value::InternalDocumentId>>> newest;
      auto flush = [&] {
        if (last_key && newest && newest->second) {
          const DocumentLogEntry& e = store_->documents.at({newest->first, *newest->second});
          items.emplace_back(index::IndexKeyBytes(*last_key),
                             LatestDocument{e.ts, *e.value, e.prev_ts});
        }
        newest.reset();
      };
      for (const auto& [k, v] : store_->indexes) {
        const auto& [id, key, row_ts] = k;
        if (id != index || row_ts > read_ts || !interval.contains(key)) continue;
        if (last_key != key) {
          flush();
          last_key = key;
        }
        newest = std::make_pair(row_ts, v);
      }
      flush();
    }
    if (order == Order::Desc) std::reverse(items.begin(), items.end());
    auto state = std::make_shared<std::vector<IndexScanItem>>(std::move(items));
    auto pos = std::make_shared<size_t>(0);
    return stream_from_fn<IndexScanItem>(
        [state, pos, rv, read_ts]() -> Future<std::optional<IndexScanItem>> {
          if (*pos == 0) co_await rv->validate_snapshot(read_ts);
          if (*pos >= state->size()) co_return std::nullopt;
          co_return (*state)[(*pos)++];
        });
  }

  Future<std::optional<json::Value>> get_persistence_global(PersistenceGlobalKey key) override {
    std::optional<std::string> text;
    {
      std::lock_guard lock(store_->mu);
      auto it = store_->globals.find(std::string(stored_text(key)));
      if (it != store_->globals.end()) text = it->second;
    }
    if (!text) co_return std::nullopt;
    try {
      co_return json::parse(*text);
    } catch (const errors::Error&) {
      throw invalid_global_json(key);
    }
  }

  PersistenceVersion version() override { return PersistenceVersion::V5; }

 protected:
  Future<PrevRevisionMap> read_previous_revisions(const std::set<PrevRevisionKey>& ids) override {
    std::lock_guard lock(store_->mu);
    ++store_->previous_revision_reads;
    PrevRevisionMap out;
    for (const auto& [id, before] : ids) {
      std::optional<DocumentLogEntry> best;
      for (const auto& [k, e] : store_->documents) {
        if (k.second == id && k.first < before) best = e;
      }
      if (best) out.emplace(PrevRevisionKey{id, before}, *best);
    }
    co_return out;
  }
  Future<PrevTsRevisionMap> read_previous_revisions_of_documents(
      const std::set<DocumentPrevTsQuery>& ids) override {
    std::lock_guard lock(store_->mu);
    ++store_->previous_revision_reads;
    PrevTsRevisionMap out;
    for (const DocumentPrevTsQuery& q : ids) {
      auto it = store_->documents.find({q.prev_ts, q.id});
      if (it != store_->documents.end()) out.emplace(q, it->second);
    }
    co_return out;
  }

 private:
  BoxStream<DocumentLogEntry> load(std::optional<value::TabletId> t, TimestampRange range,
                                   Order order, RetentionValidatorPtr rv) {
    std::vector<DocumentLogEntry> items;
    {
      std::lock_guard lock(store_->mu);
      for (const auto& [k, e] : store_->documents) {
        if (!range.contains(k.first)) continue;
        if (t && k.second.table() != *t) continue;
        items.push_back(e);
      }
    }
    if (order == Order::Desc) std::reverse(items.begin(), items.end());
    auto state = std::make_shared<std::vector<DocumentLogEntry>>(std::move(items));
    auto pos = std::make_shared<size_t>(0);
    Timestamp min = range.min_timestamp_inclusive();
    return stream_from_fn<DocumentLogEntry>(
        [state, pos, rv, min]() -> Future<std::optional<DocumentLogEntry>> {
          if (*pos == 0) co_await rv->validate_document_snapshot(min);
          if (*pos >= state->size()) co_return std::nullopt;
          co_return (*state)[(*pos)++];
        });
  }

  std::shared_ptr<MemoryStore> store_;
};

class MemoryPersistence final : public Persistence, public IndexRowPersistence {
 public:
  MemoryPersistence() : store_(std::make_shared<MemoryStore>()) {}

  bool is_fresh() override { return true; }
  PersistenceReaderPtr reader() override {
    ++readers;
    return std::make_shared<MemoryReader>(store_);
  }

  Future<void> write(std::span<const DocumentLogEntry> documents,
                     std::span<const PersistenceIndexEntry> indexes,
                     ConflictStrategy conflict_strategy) override {
    std::lock_guard lock(store_->mu);
    auto docs = store_->documents;
    auto rows = store_->indexes;
    for (const DocumentLogEntry& e : documents) {
      bool fresh = docs.insert_or_assign({e.ts, e.id}, e).second;
      if (!fresh && conflict_strategy == ConflictStrategy::Error) {
        throw errors::Error("duplicate document " + e.id.display());
      }
    }
    for (const PersistenceIndexEntry& e : indexes) {
      bool fresh = rows.insert_or_assign({e.index_id, e.key.bytes(), e.ts}, e.value).second;
      if (!fresh && conflict_strategy == ConflictStrategy::Error) {
        throw errors::Error("duplicate index row");
      }
    }
    store_->documents = std::move(docs);
    store_->indexes = std::move(rows);
    ++writes;
    co_return;
  }
  Future<void> write_persistence_global(PersistenceGlobalKey key, json::Value value) override {
    std::lock_guard lock(store_->mu);
    store_->globals[std::string(stored_text(key))] = json::to_string(value);
    co_return;
  }
  Future<bool> has_index_entries() override {
    std::lock_guard lock(store_->mu);
    co_return !store_->indexes.empty();
  }
  Future<ReclaimResult> reclaim_index_history(IndexMap all_indexes, RetentionValidatorPtr rv,
                                              RepeatableTimestamp min_snapshot_ts,
                                              Timestamp cursor) override {
    co_return co_await delete_expired_entries(*this, *this, std::move(all_indexes), std::move(rv),
                                              min_snapshot_ts, cursor);
  }
  Future<size_t> delete_(
      std::vector<std::pair<Timestamp, value::InternalDocumentId>> documents) override {
    std::lock_guard lock(store_->mu);
    size_t n = 0;
    for (const auto& [upto, id] : documents) {
      n += std::erase_if(store_->documents, [&](const auto& kv) {
        return kv.first.second == id && kv.first.first <= upto;
      });
    }
    co_return n;
  }
  Future<size_t> delete_tablet_documents(value::TabletId t, size_t limit) override {
    std::lock_guard lock(store_->mu);
    size_t n = 0;
    for (auto it = store_->documents.begin(); it != store_->documents.end() && n < limit;) {
      if (it->first.second.table() == t) {
        it = store_->documents.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    co_return n;
  }

  Future<size_t> delete_index_rows(std::vector<index::IndexEntry> entries) override {
    std::lock_guard lock(store_->mu);
    delete_calls.push_back(entries);
    if (fail_deletes) throw errors::Error("delete failed");
    size_t n = 0;
    for (const index::IndexEntry& e : entries) {
      std::vector<uint8_t> key = e.key_prefix;
      if (e.key_suffix) key.insert(key.end(), e.key_suffix->begin(), e.key_suffix->end());
      n += store_->indexes.erase({e.index_id, key, e.ts});
    }
    co_return n + extra_reported_deletes;
  }

  MemoryStore& store() { return *store_; }
  std::shared_ptr<MemoryReader> memory_reader() { return std::make_shared<MemoryReader>(store_); }

  int writes = 0;
  int readers = 0;
  std::vector<std::vector<index::IndexEntry>> delete_calls;
  size_t extra_reported_deletes = 0;
  bool fail_deletes = false;

 private:
  std::shared_ptr<MemoryStore> store_;
};

// Runs a coroutine to its end on a fresh test runtime.
template <typename T>
T run(Future<T> f) {
  auto rt = runtime::TestRuntime::make();
  return rt->block_on(std::move(f));
}

// The message of what `f` throws ("<no error>" when it completes).
template <typename T>
std::string error_of(Future<T> f) {
  auto rt = runtime::TestRuntime::make();
  try {
    rt->block_on(std::move(f));
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "<no error>";
}

template <typename T>
Future<std::vector<T>> collect_all(BoxStream<T> s) {
  co_return co_await collect(*s);
}

}  // namespace quorva::common::persistence::testing
