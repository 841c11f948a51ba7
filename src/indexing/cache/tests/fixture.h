#pragma once
// Shared pieces of the index cache tests: a write log and an index registry made by hand, index
// entries and pages of small documents, and a persistence reader whose pages the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/persistence/tests/memory_persistence.h"
#include "indexing/cache/index_cache.h"
#include "indexing/cache/index_reader.h"
#include "indexing/cache/write_log_index_reader.h"

namespace quorva::indexing::testing {

namespace cpt = common::persistence::testing;
using common::document::PackedDocument;
using common::index::IndexKeyBytes;
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::StartIncluded;
using cpt::doc;
using cpt::doc_id;
using cpt::index_id;
using cpt::tablet;
using cpt::ts;

// The write log of one deployment: writes per index name with their commit timestamps. Writes at
// or before `min_ts` are no longer held ("Timestamp is out of retention window"). `on_read` runs
// at every `iter_writes_after`, before the log is copied: tests use it to act between a
// `populate`'s registration and its look at the log.
class FakeWriteLog final : public WriteLogIndexReader {
 public:
  void append(const TabletIndexName& name, Timestamp at, DatabaseIndexWrite w) {
    std::lock_guard lock(mu_);
    writes_[name].emplace_back(at, std::move(w));
  }
  void set_min_ts(Timestamp t) {
    std::lock_guard lock(mu_);
    min_ts_ = t;
  }

  std::unique_ptr<WriteLogIndexIter> iter_writes_after(const TabletIndexName& index,
                                                       Timestamp at) const override {
    ++reads;
    if (on_read) on_read(index, at);
    std::lock_guard lock(mu_);
    if (at < min_ts_) throw errors::Error("Timestamp is out of retention window");
    auto out = std::make_unique<Iter>();
    auto it = writes_.find(index);
    if (it != writes_.end()) {
      for (const auto& [t, w] : it->second) {
        if (t > at) out->writes.push_back(w);
      }
    }
    return out;
  }

  std::function<void(const TabletIndexName&, Timestamp)> on_read;
  mutable std::atomic<int> reads{0};

 private:
  struct Iter final : WriteLogIndexIter {
    std::vector<DatabaseIndexWrite> writes;
    size_t pos = 0;
    const DatabaseIndexWrite* next() override {
      return pos < writes.size() ? &writes[pos++] : nullptr;
    }
  };
  mutable std::mutex mu_;
  std::map<TabletIndexName, std::vector<std::pair<Timestamp, DatabaseIndexWrite>>> writes_;
  Timestamp min_ts_ = Timestamp::min();
};

// An index registry that knows the enabled indexes it is given.
class FakeRegistry final : public IndexRegistryView {
 public:
  void enable(const IndexId& id, TabletIndexName name) { enabled_.insert_or_assign(id, name); }
  void disable(const IndexId& id) { enabled_.erase(id); }
  std::optional<TabletIndexName> enabled_index_by_index_id(const IndexId& id) const override {
    auto it = enabled_.find(id);
    if (it == enabled_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<IndexId, TabletIndexName> enabled_;
};

inline TabletIndexName index_name(uint8_t tablet_fill, const char* descriptor) {
  return TabletIndexName::create(tablet(tablet_fill), descriptor);
}

inline IndexKeyBytes raw_key(std::vector<uint8_t> bytes) { return IndexKeyBytes(std::move(bytes)); }

// A document of tablet 1 whose "a" is `a`, packed.
inline PackedDocument packed(uint8_t fill, int64_t a) {
  return PackedDocument::pack(doc(doc_id(1, fill), a));
}

inline IndexEntryPtr entry(std::vector<uint8_t> key, uint64_t at, uint8_t fill = 1, int64_t a = 0) {
  return std::make_shared<const IndexEntry>(
      IndexEntry{raw_key(std::move(key)), ts(at), packed(fill, a), std::nullopt});
}

inline SharedInterval shared(Interval i) { return std::make_shared<const Interval>(std::move(i)); }

// [start, end) over single bytes.
inline Interval range(uint8_t start, uint8_t end) {
  return Interval(StartIncluded(BinaryKey({start})), End::excluded(BinaryKey({end})));
}

// A write that replaces `old_key` by `new_key` (either may be absent) for document `fill`.
inline DatabaseIndexWrite write(std::optional<std::vector<uint8_t>> old_key,
                                std::optional<std::vector<uint8_t>> new_key, uint8_t fill = 1) {
  DatabaseIndexWrite w{std::nullopt, std::nullopt, std::nullopt, doc_id(1, fill)};
  if (old_key) w.old_key = raw_key(*old_key);
  if (new_key) {
    w.new_key = raw_key(*new_key);
    w.new_document = packed(fill, 0);
  }
  return w;
}

// A persistence reader whose pages come from a function of the request; counts its reads.
class ScriptedReader final : public IndexReader {
 public:
  using Script = std::function<IndexPage(const Interval&, Order, size_t)>;
  ScriptedReader(Timestamp at, Script script) : at_(at), script_(std::move(script)) {}

  runtime::Future<IndexPage> index_page(IndexId, value::TabletId, Interval interval, Order order,
                                        size_t max_results) override {
    ++reads;
    if (fail) throw errors::Error("persistence read failed");
    co_return script_(interval, order, max_results);
  }
  Timestamp timestamp() const override { return at_; }

  int reads = 0;
  bool fail = false;

 private:
  Timestamp at_;

 public:
  Script script_;
};

}  // namespace quorva::indexing::testing
