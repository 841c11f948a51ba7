#pragma once
// A SQLite store in a temporary directory on the deterministic test runtime, and a small committer
// that writes documents with their `by_id` and `by_k` index rows, keeps every revision in memory
// and answers what each table held at any timestamp (the brute-force model the scans are checked
// against). Documents are {k: <int>, v: <int>}; `by_k` indexes the field k.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/index/index_key.h"
#include "common/persistence/persistence.h"
#include "common/persistence/repeatable.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"
#include "table_iteration/table_iterator.h"
#include "value/field_name.h"
#include "value/value.h"

namespace quorva::table_iteration::testing {

namespace cp = common::persistence;
using common::document::ResolvedDocument;
using common::index::IndexKeyBytes;
using common::types::IndexedFields;
using common::types::IndexId;
using common::types::RepeatableTimestamp;
using sync_types::Timestamp;
using value::InternalDocumentId;
using value::ResolvedDocumentId;
using value::TabletId;

inline Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

inline TabletId tablet(uint8_t fill) {
  TabletId t;
  t.bytes.fill(fill);
  return t;
}

inline IndexId make_index_id(uint8_t a, uint8_t b) {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(a);
  bytes[15] = b;
  return IndexId(value::InternalId(bytes));
}
inline IndexId by_id_index(const TabletId& t) { return make_index_id(t.bytes[0], 1); }
inline IndexId by_k_index(const TabletId& t) { return make_index_id(t.bytes[0], 2); }

inline IndexedFields k_fields() {
  return IndexedFields(std::vector<value::FieldPath>{value::FieldPath::from_str("k")});
}

inline ResolvedDocument make_doc(const ResolvedDocumentId& id, int64_t k, int64_t v) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("k"), value::QuorvaValue::int64(k));
  m.insert_or_assign(value::FieldName::from_str("v"), value::QuorvaValue::int64(v));
  return ResolvedDocument::make(id, common::document::CreationTime::try_from(1000.0),
                                value::QuorvaObject::try_from(std::move(m)));
}

inline IndexKeyBytes key_of(const ResolvedDocument& d, const IndexedFields& fields) {
  return common::index::index_key_bytes(d.value(), fields.fields(), d.developer_id());
}

// One revision of the model: the document (none for a deletion) and its previous revision.
struct Revision {
  Timestamp ts;
  std::optional<ResolvedDocument> doc;
  std::optional<Timestamp> prev_ts;
};

// What a scan should hand out for one document.
struct Expected {
  IndexKeyBytes key;
  Timestamp ts;
  ResolvedDocument doc;
  std::optional<Timestamp> prev_ts;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open_fresh(0); }
  void TearDown() override { close(); }

  void open_fresh(uint64_t seed) {
    close();
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "quorva-tableiter-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    rt_ = runtime::TestRuntime::make(seed);
    store_ = run(sqlite::SqlitePersistence::open(dir_ + "/db.sqlite3", rt_));
    reader_ = store_->reader();
    now_ = 0;
    history_.clear();
    rng_.seed(seed);
  }
  void close() {
    reader_.reset();
    store_.reset();
    if (rt_) {
      rt_->run_until_idle();
      rt_.reset();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }
  template <typename T>
  std::optional<T> pull(BoxStream<T>& stream) {
    return run(stream->next());
  }
  template <typename T>
  std::vector<T> drain(BoxStream<T>& stream) {
    std::vector<T> out;
    while (auto item = pull(stream)) out.push_back(std::move(*item));
    return out;
  }
  // The failure a stream or a run ends with ("" when none).
  template <typename T>
  std::string drain_failure(BoxStream<T>& stream) {
    try {
      drain(stream);
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "";
  }

  ResolvedDocumentId new_id(const TabletId& t) {
    std::array<uint8_t, 16> bytes{};
    for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
    return ResolvedDocumentId{t,
                              value::DeveloperDocumentId(value::TableNumber::try_from(t.bytes[0]),
                                                         value::InternalId(bytes))};
  }

  // One write of a commit: the new contents, or none to delete.
  struct Write {
    ResolvedDocumentId id;
    std::optional<std::pair<int64_t, int64_t>> kv;
  };

  const Revision* latest(const InternalDocumentId& id) const {
    auto it = history_.find(id);
    return it == history_.end() || it->second.empty() ? nullptr : &it->second.back();
  }
  bool exists(const ResolvedDocumentId& id) const {
    const Revision* r = latest(id.internal_document_id());
    return r != nullptr && r->doc.has_value();
  }

  // Commits the writes at the next timestamp, with the index rows of `by_id` and `by_k`; makes it
  // the stored max repeatable timestamp unless told not to. Returns the commit timestamp.
  Timestamp commit(const std::vector<Write>& writes, bool repeatable = true) {
    const Timestamp at = ts(++now_);
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
    for (const Write& w : writes) {
      const InternalDocumentId iid = w.id.internal_document_id();
      const Revision* prev = latest(iid);
      std::optional<ResolvedDocument> doc;
      if (w.kv) doc = make_doc(w.id, w.kv->first, w.kv->second);
      std::optional<Timestamp> prev_ts;
      if (prev) prev_ts = prev->ts;
      for (const auto& [index, fields] :
           {std::pair{by_id_index(w.id.tablet_id), IndexedFields::by_id()},
            std::pair{by_k_index(w.id.tablet_id), k_fields()}}) {
        std::optional<IndexKeyBytes> old_key, new_key;
        if (prev && prev->doc) old_key = key_of(*prev->doc, fields);
        if (doc) new_key = key_of(*doc, fields);
        if (old_key && old_key != new_key) rows.push_back({at, index, *old_key, std::nullopt});
        if (new_key) rows.push_back({at, index, *new_key, iid});
      }
      docs.push_back(cp::DocumentLogEntry{at, iid, doc, prev_ts});
      history_[iid].push_back(Revision{at, doc, prev_ts});
    }
    run(store_->write(docs, rows, cp::ConflictStrategy::Error));
    if (repeatable) set_repeatable(at);
    return at;
  }
  void set_repeatable(Timestamp at) {
    run(store_->write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                         at.to_json()));
  }

  // Every document of the table at `at`, in key order for `fields`.
  std::vector<Expected> model(const TabletId& t, Timestamp at, const IndexedFields& fields) const {
    std::vector<Expected> out;
    for (const auto& [iid, revisions] : history_) {
      if (iid.table() != t) continue;
      const Revision* found = nullptr;
      for (const Revision& r : revisions) {
        if (r.ts <= at) found = &r;
      }
      if (found == nullptr || !found->doc) continue;
      out.push_back(Expected{key_of(*found->doc, fields), found->ts, *found->doc, found->prev_ts});
    }
    std::sort(out.begin(), out.end(),
              [](const Expected& a, const Expected& b) { return a.key < b.key; });
    return out;
  }

  TableIterator iterator(size_t page_size, Timestamp snapshot,
                         cp::PersistenceReaderPtr reader = nullptr) {
    return TableIterator(rt_, reader ? reader : reader_,
                         std::make_shared<cp::NoopRetentionValidator>(), page_size,
                         RepeatableTimestamp::new_validated(snapshot));
  }

  std::string dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  cp::PersistenceReaderPtr reader_;
  uint64_t now_ = 0;
  std::map<InternalDocumentId, std::vector<Revision>> history_;
  std::mt19937_64 rng_;
};

// Compares a scan's output with the model, entry by entry.
inline void expect_matches(const std::vector<cp::IndexScanItem>& got,
                           const std::vector<Expected>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].key) << what << " #" << i;
    EXPECT_EQ(got[i].second.ts, want[i].ts) << what << " #" << i;
    EXPECT_EQ(got[i].second.value, want[i].doc) << what << " #" << i;
    EXPECT_EQ(got[i].second.prev_ts, want[i].prev_ts) << what << " #" << i;
  }
}

}  // namespace quorva::table_iteration::testing
