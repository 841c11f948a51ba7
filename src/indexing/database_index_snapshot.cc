#include "indexing/database_index_snapshot.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>

#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "errors/error_metadata.h"
#include "indexing/cache/index_cache_reader.h"
#include "indexing/cache/metrics.h"

namespace quorva::indexing {

namespace asio = boost::asio;
using common::interval::CursorPosition;

errors::Error index_not_a_database_index_error(const IndexName& name) {
  return errors::Error(errors::ErrorMetadata::bad_request(
      "IndexNotADatabaseIndex", fmt::format("Index {} is not a database index", name.display())));
}

std::optional<TabletIndexName> RegistryView::enabled_index_by_index_id(const IndexId& id) const {
  const Index* index = registry_.enabled_index_by_index_id(id);
  if (index == nullptr) return std::nullopt;
  return index->name();
}

DatabaseIndexSnapshot::DatabaseIndexSnapshot(IndexRegistry index_registry,
                                             InMemoryIndexesPtr in_memory_indexes,
                                             value::TableMapping table_mapping,
                                             std::shared_ptr<IndexReader> persistence_snapshot,
                                             std::optional<IndexCacheHandle> index_cache,
                                             std::optional<DatabaseIndexSnapshotCache> cache)
    : index_registry_(std::move(index_registry)),
      table_mapping_(std::move(table_mapping)),
      cache_(cache ? std::move(*cache) : DatabaseIndexSnapshotCache()),
      in_memory_indexes_(in_memory_indexes != nullptr ? std::move(in_memory_indexes)
                                                      : std::make_shared<NoInMemoryIndexes>()) {
  size_bound_ = cache_.size();
  if (index_cache) {
    index_reader_ = std::make_shared<IndexCacheReader>(
        std::move(*index_cache), std::make_shared<const RegistryView>(index_registry_),
        std::move(persistence_snapshot));
  } else {
    index_reader_ = std::move(persistence_snapshot);
  }
}

runtime::Future<std::vector<RangeAnswer>> DatabaseIndexSnapshot::range_batch(
    std::vector<const RangeRequest*> requests) {
  const size_t n = requests.size();
  std::vector<std::optional<RangeAnswer>> slots(n);
  std::vector<CacheMissRecord> records;
  // The reads share the cache read-only: the deferred entries they may look at are made first.
  if (!deferred_.empty()) {
    for (const RangeRequest* r : requests) {
      if (const Index* index = index_registry_.get_enabled(r->index_name)) {
        make_deferred_entries(index->id(), r->interval);
      }
    }
  }
  if (n == 1) {
    // A lone read needs no readers of its own: it runs right here.
    ReadOutcome outcome = co_await read(*requests[0], &read_ahead_);
    plan_read_ahead(co_await asio::this_coro::executor, *requests[0], outcome);
    slots[0].emplace(std::move(outcome.answer));
    if (outcome.record) records.push_back(std::move(*outcome.record));
  } else if (n > 1) {
    // Shared by the readers of this batch; they may run on several threads when the executor
    // has them, so the two shared pieces go under a lock.
    struct Batch {
      const DatabaseIndexSnapshot* self;
      const std::vector<const RangeRequest*>* requests;
      std::vector<std::optional<RangeAnswer>>* slots;
      std::vector<CacheMissRecord>* records;
      std::mutex mu;
      size_t next = 0;
    } batch{this, &requests, &slots, &records, {}, 0};

    // Each reader takes the next request whenever it is done with one, so at most
    // kMaxConcurrentReads reads are in flight and a slow one holds up nothing else.
    auto reader = [](Batch* b) -> runtime::Future<void> {
      for (;;) {
        size_t i;
        {
          std::lock_guard<std::mutex> lock(b->mu);
          if (b->next >= b->requests->size()) co_return;
          i = b->next++;
        }
        ReadOutcome outcome = co_await b->self->read(*(*b->requests)[i], nullptr);
        std::lock_guard<std::mutex> lock(b->mu);
        (*b->slots)[i].emplace(std::move(outcome.answer));
        if (outcome.record) b->records->push_back(std::move(*outcome.record));
      }
    };
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, reader(&batch), asio::deferred));
    std::vector<Op> ops;
    size_t readers = std::min(n, kMaxConcurrentReads);
    ops.reserve(readers);
    for (size_t i = 0; i < readers; ++i)
      ops.push_back(asio::co_spawn(ex, reader(&batch), asio::deferred));
    auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                   .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    for (const std::exception_ptr& e : exceptions) {
      if (e) std::rethrow_exception(e);
    }
  }
  // Every read has finished: the cache is written only now, so the reads needed no lock on it.
  for (CacheMissRecord& record : records) {
    populate_cache_misses(record.index_id, std::move(record.fetched), std::move(record.interval));
  }
  std::vector<RangeAnswer> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  co_return out;
}

runtime::Future<DatabaseIndexSnapshot::ReadOutcome> DatabaseIndexSnapshot::read(
    const RangeRequest& request, ReadAhead* ahead) const {
  std::optional<errors::Error> failure;
  try {
    co_return co_await read_checked(request, ahead);
  } catch (const errors::Error& e) {
    failure.emplace(e);
  }
  co_return ReadOutcome{RangeAnswer(std::move(*failure)), std::nullopt};
}

runtime::Future<DatabaseIndexSnapshot::ReadOutcome> DatabaseIndexSnapshot::read_checked(
    const RangeRequest& r, ReadAhead* ahead) const {
  const value::TabletId& tablet = r.index_name.table();
  std::optional<Index> index;
  try {
    index.emplace(index_registry_.require_enabled(r.index_name, r.printable_index_name));
  } catch (const errors::Error&) {
    // An index this transaction created has no committed entries; every other index that may
    // not be read is an error, not an empty range.
    if (tablet == index_registry_.index_table() || !created_indexes_.contains(r.index_name)) {
      throw;
    }
  }
  if (!index) co_return ReadOutcome{IndexRangeResponse{{}, CursorPosition::end()}, std::nullopt};

  const auto* db = std::get_if<IndexConfig::Database>(&index->config().v);
  if (db == nullptr) {
    value::TableName table_name = table_mapping_.tablet_name(tablet);
    throw index_not_a_database_index_error(
        r.index_name.map_table([&](const value::TabletId&) { return table_name; }));
  }
  if (!is_enabled_database_config(index->config())) {
    throw errors::Error("Index returned from `require_enabled` but not enabled?");
  }
  const IndexId index_id = index->id();

  std::optional<std::vector<MemoryIndexEntry>> in_memory = co_await in_memory_indexes_->range(
      index_id, r.interval, r.order, tablet, r.printable_index_name.table());
  if (in_memory) {
    IndexRangeResponse response{{}, CursorPosition::end()};
    response.page.reserve(in_memory->size());
    for (MemoryIndexEntry& e : *in_memory) {
      response.page.push_back(
          IndexRangeEntry{std::move(e.key), e.ts, LazyDocument(std::move(e.document))});
    }
    co_return ReadOutcome{std::move(response), std::nullopt};
  }

  std::vector<DatabaseIndexSnapshotCacheResult> cache_results =
      cache_.get(index_id, r.interval, r.order);
  bool has_miss = std::any_of(cache_results.begin(), cache_results.end(),
                              [](const auto& c) { return std::holds_alternative<CacheMiss>(c); });
  // The misses are fetched right here, in the reading task: a task of their own would only add
  // a spawn and a cross-thread wake-up per page, since the read waits for them anyway.
  FetchedRange fetched;
  if (has_miss) {
    common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
        std::string(runtime::task_names::kFetchCacheMisses));
    span.add_property("index", fmt::format("{}.{}", r.printable_index_name.table().display(),
                                           r.printable_index_name.descriptor().as_str()));
    std::optional<IndexPage> first_page;
    if (ahead != nullptr) {
      // Only a page the reader would be asked for first, exactly as read ahead, is taken.
      const auto* miss = std::get_if<CacheMiss>(&cache_results.front());
      if (miss != nullptr) {
        // Named: g++ 12 mishandles a temporary argument of an awaited call.
        const ReadAhead::Key key{index_id, tablet, miss->interval, r.order, r.max_size};
        first_page = co_await ahead->take(key);
      } else {
        ahead->stop();
      }
    }
    fetched = co_await fetch_cache_misses(index_reader_, index_id, r, std::move(cache_results),
                                          std::move(first_page));
  } else {
    fetched = co_await fetch_cache_misses(index_reader_, index_id, r, std::move(cache_results));
  }
  Interval read_part = r.interval.split(fetched.cursor, r.order).first;
  IndexRangeResponse response{std::move(fetched.results), fetched.cursor};
  co_return ReadOutcome{
      std::move(response),
      CacheMissRecord{index_id, std::move(fetched.fetched), std::move(read_part)}, has_miss};
}

namespace {

// The most entries one chunk read ahead asks for (a page larger than this is read as it is).
constexpr uint64_t kReadAheadChunkRows = 1024;
// At most this many pages per chunk.
constexpr uint64_t kReadAheadChunkPages = 8;

runtime::Future<std::optional<IndexPage>> read_chunk_ahead(std::shared_ptr<IndexReader> reader,
                                                           IndexId index_id, value::TabletId tablet,
                                                           Interval interval, Order order,
                                                           uint64_t max_size) {
  try {
    co_return co_await reader->index_page(index_id, tablet, std::move(interval), order,
                                          static_cast<size_t>(max_size));
  } catch (...) {
    // The read that wanted this chunk reads its page itself and meets the failure there.
  }
  co_return std::nullopt;
}

}  // namespace

struct DatabaseIndexSnapshot::ReadAhead::InFlight {
  Key key;
  runtime::JoinHandle<std::optional<IndexPage>> task;
};

DatabaseIndexSnapshot::ReadAhead::ReadAhead(ReadAhead&& other) noexcept
    : expected(std::move(other.expected)),
      ready_(std::move(other.ready_)),
      in_flight_(std::move(other.in_flight_)),
      executor_(std::move(other.executor_)),
      reader_(std::move(other.reader_)) {
  other.expected.reset();
  other.ready_.reset();
  other.in_flight_.reset();
}

DatabaseIndexSnapshot::ReadAhead& DatabaseIndexSnapshot::ReadAhead::operator=(
    ReadAhead&& other) noexcept {
  if (this != &other) {
    stop();
    expected = std::move(other.expected);
    ready_ = std::move(other.ready_);
    in_flight_ = std::move(other.in_flight_);
    executor_ = std::move(other.executor_);
    reader_ = std::move(other.reader_);
    other.expected.reset();
    other.ready_.reset();
    other.in_flight_.reset();
  }
  return *this;
}

void DatabaseIndexSnapshot::ReadAhead::stop() {
  if (in_flight_) in_flight_->task.abort();
  in_flight_.reset();
  ready_.reset();
}

void DatabaseIndexSnapshot::ReadAhead::start(asio::any_io_executor ex,
                                             std::shared_ptr<IndexReader> reader, Key key) {
  stop();
  executor_ = std::move(ex);
  reader_ = std::move(reader);
  const uint64_t chunk =
      std::max(key.max_size, std::min(key.max_size * kReadAheadChunkPages, kReadAheadChunkRows));
  runtime::JoinHandle<std::optional<IndexPage>> task =
      runtime::executor_spawn<std::optional<IndexPage>>(
      *executor_, runtime::task_names::kFetchCacheMisses,
      read_chunk_ahead(reader_, key.index_id, key.tablet, key.interval, key.order, chunk));
  in_flight_ = std::make_shared<InFlight>(InFlight{std::move(key), std::move(task)});
}

IndexPage DatabaseIndexSnapshot::ReadAhead::cut(const Key& key) {
  IndexPage& chunk = ready_->second;
  if (chunk.first.size() <= key.max_size) {
    IndexPage out = std::move(chunk);
    ready_.reset();
    return out;
  }
  const auto split = chunk.first.begin() + static_cast<std::ptrdiff_t>(key.max_size);
  IndexPage out{std::vector<IndexEntryPtr>(chunk.first.begin(), split),
                CursorPosition::after(common::interval::BinaryKey((*(split - 1))->key.bytes()))};
  chunk.first.erase(chunk.first.begin(), split);
  ready_->first.interval = key.interval.split(out.second, key.order).second;
  return out;
}

runtime::Future<std::optional<IndexPage>> DatabaseIndexSnapshot::ReadAhead::take(const Key& key) {
  if (ready_) {
    if (ready_->first == key) co_return cut(key);
    stop();
    co_return std::nullopt;
  }
  if (!in_flight_ || !(in_flight_->key == key)) {
    stop();
    co_return std::nullopt;
  }
  std::shared_ptr<InFlight> flight = std::move(in_flight_);
  in_flight_.reset();
  std::optional<IndexPage> chunk;
  try {
    chunk = co_await flight->task.join();
  } catch (const errors::Error&) {
    // Stopped before it finished: the page is read in place.
  }
  if (!chunk) co_return std::nullopt;
  // The chunk after this one is read while this one is handed out.
  if (!chunk->second.is_end() && !chunk->first.empty()) {
    Interval rest = key.interval.split(chunk->second, key.order).second;
    if (!rest.is_empty()) {
      Key next = key;
      next.interval = std::move(rest);
      start(*executor_, reader_, std::move(next));
    }
  }
  ready_.emplace(key, std::move(*chunk));
  co_return cut(key);
}

void DatabaseIndexSnapshot::plan_read_ahead(const asio::any_io_executor& ex,
                                            const RangeRequest& r, const ReadOutcome& outcome) {
  std::optional<ReadAhead::Key> expected = std::move(read_ahead_.expected);
  read_ahead_.expected.reset();
  // A scan already being read ahead goes on from the chunks.
  if (!read_ahead_.idle()) return;
  const auto* response = std::get_if<IndexRangeResponse>(&outcome.answer);
  if (response == nullptr || !outcome.record || !outcome.read_from_reader ||
      response->cursor.is_end()) {
    return;
  }
  ReadAhead::Key here{outcome.record->index_id, r.index_name.table(), r.interval, r.order,
                      r.max_size};
  const bool continues = expected && *expected == here;
  Interval rest = r.interval.split(response->cursor, r.order).second;
  if (rest.is_empty()) return;
  here.interval = std::move(rest);
  if (!continues) {
    read_ahead_.expected = std::move(here);
    return;
  }
  read_ahead_.start(ex, index_reader_, std::move(here));
}

runtime::Future<FetchedRange> DatabaseIndexSnapshot::fetch_cache_misses(
    std::shared_ptr<IndexReader> reader, IndexId index_id, RangeRequest request,
    std::vector<DatabaseIndexSnapshotCacheResult> cache_results,
    std::optional<IndexPage> first_page) {
  FetchedRange out{{}, {}, CursorPosition::end()};
  for (DatabaseIndexSnapshotCacheResult& item : cache_results) {
    if (auto* hit = std::get_if<CachedDocument>(&item)) {
      log_transaction_cache_query(true);
      out.results.push_back(
          IndexRangeEntry{std::move(hit->key), hit->ts, LazyDocument(std::move(hit->document))});
    } else {
      log_transaction_cache_query(false);
      const Interval& miss = std::get<CacheMiss>(item).interval;
      std::optional<IndexPage> ahead = std::move(first_page);
      first_page.reset();
      if (!ahead) {
        ahead = co_await reader->index_page(index_id, request.index_name.table(), miss,
                                            request.order, request.max_size);
      }
      IndexPage& page = *ahead;
      for (const auto& entry : page.first) {
        out.results.push_back(IndexRangeEntry{entry->key, entry->ts, LazyDocument(entry->value)});
        // The cache holds the packed bytes alone: an object kept beside them only serves the
        // reader of this page.
        const PackedDocument& doc = entry->value;
        out.fetched.emplace_back(
            entry->ts, doc.value().keeps_value()
                           ? PackedDocument::from_parts(doc.value().without_value(), doc.size(),
                                                        doc.id())
                           : doc);
      }
      // A page cut short before its interval's end: nothing past its cursor has been read, so
      // the answer ends there whatever its size (a reader keeping to the page contract only cuts
      // a page at `max_size` entries, which the size test below ends at anyway).
      if (!page.second.is_end()) {
        out.cursor = page.second;
        co_return out;
      }
    }
    if (!out.results.empty() && out.results.size() >= request.max_size) {
      out.cursor =
          CursorPosition::after(common::interval::BinaryKey(out.results.back().key.bytes()));
      co_return out;
    }
  }
  co_return out;
}

namespace {

// An enabled database index of a table, as caching a fetched document under it needs it.
struct CachingIndex {
  IndexId id;
  const std::vector<value::FieldPath>* fields;
  bool track_size;  // the table's `by_id`: each document's size counts once, through it
};

// The enabled database indexes of the table, in name order.
void caching_indexes(const IndexRegistry& registry, const value::TabletId& tablet,
                     std::vector<CachingIndex>& out) {
  out.clear();
  for (const Index& index : registry.enabled_indexes_for_table(tablet)) {
    const auto* db = std::get_if<IndexConfig::Database>(&index.config().v);
    if (db == nullptr) continue;
    out.push_back(CachingIndex{index.id(), &db->spec.fields.fields(),
                               index.name_ref().descriptor() == "by_id"});
  }
}

// Whether every key that starts with `key` lies in `interval`: then adding the interval covers
// the key's prefix interval.
bool prefix_within(common::interval::KeyBytes key, const Interval& interval) {
  using common::interval::compare_keys;
  if (compare_keys(interval.start.bytes(), key) > 0) return false;
  std::optional<common::interval::KeyBytes> end = interval.end.bytes();
  if (!end) return true;
  if (compare_keys(key, *end) >= 0) return false;
  // Below the end: the prefix interval stays below it unless the end itself starts with `key`.
  return !(end->size() >= key.size() && std::equal(key.begin(), key.end(), end->begin()));
}

// Whether every key of `a` sorts before every key of `b`.
bool ends_before(const Interval& a, const Interval& b) {
  std::optional<common::interval::KeyBytes> end = a.end.bytes();
  return end && common::interval::compare_keys(*end, b.start.bytes()) <= 0;
}

// Whether no key lies in both.
bool disjoint(const Interval& a, const Interval& b) {
  return a.is_empty() || b.is_empty() || ends_before(a, b) || ends_before(b, a);
}

}  // namespace

void DatabaseIndexSnapshot::populate_cache_misses(
    const IndexId& index_id, const std::vector<std::pair<Timestamp, PackedDocument>>& fetched,
    Interval interval) {
  populate_fetched(index_id, fetched, std::move(interval));
}

void DatabaseIndexSnapshot::populate_cache_misses(
    const IndexId& index_id, std::vector<std::pair<Timestamp, PackedDocument>>&& fetched,
    Interval interval) {
  populate_fetched(index_id, std::move(fetched), std::move(interval));
}

template <typename Fetched>
void DatabaseIndexSnapshot::populate_fetched(const IndexId& index_id, Fetched&& fetched,
                                             Interval interval) {
  uint64_t bytes = 0;
  for (const auto& entry : fetched) bytes += entry.second.packed_len();
  if (size_bound_ > max_transaction_cache_size() ||
      bytes > max_transaction_cache_size() - size_bound_) {
    // Near the limit a refusal depends on the order entries are made in: make them as they come.
    make_deferred_entries();
    populate_now(index_id, fetched, std::move(interval));
    size_bound_ = cache_.size();
    return;
  }
  // However the deferred entries fall, the cache's size stays within the limit: nothing is
  // refused, and the interval is recorded.
  std::vector<CachingIndex> indexes;
  std::optional<value::TabletId> indexes_of;
  bool defer = false;
  bool own_within = true;
  bool own_track_size = false;
  std::vector<std::pair<IndexKeyBytes, size_t>> own_keys;
  own_keys.reserve(fetched.size());
  value::SortKeyBuffer scratch;
  for (size_t i = 0; i < fetched.size(); ++i) {
    const PackedDocument& document = fetched[i].second;
    const value::TabletId& tablet = document.id().tablet_id;
    if (!indexes_of || *indexes_of != tablet) {
      caching_indexes(index_registry_, tablet, indexes);
      indexes_of = tablet;
    }
    for (const CachingIndex& index : indexes) {
      if (index.id != index_id) {
        defer = true;
        continue;
      }
      document.index_key(*index.fields, scratch);
      own_within = own_within && prefix_within(scratch, interval);
      own_track_size = index.track_size;
      own_keys.emplace_back(IndexKeyBytes(scratch), i);
    }
  }
  // A read that fetched nothing through the index would only record its interval: done now,
  // since an index's cache entry made by recording an interval first counts no sizes.
  own_within = own_within && !own_keys.empty();
  if (!own_within) {
    make_deferred_entries(index_id, interval);
    for (auto& [key, i] : own_keys) {
      const auto& [ts, document] = fetched[i];
      if (prefix_within(key.as_span(), interval)) {
        cache_.populate_covered(index_id, own_track_size, std::move(key), ts, document);
      } else {
        cache_.populate(index_id, own_track_size, std::move(key), ts, document);
      }
    }
    cache_.add_interval(index_id, interval);
  }
  size_bound_ += bytes;
  if (defer || own_within) {
    auto deferred = std::make_shared<DeferredDocuments>(
        DeferredDocuments{index_id, std::forward<Fetched>(fetched), {}, std::nullopt, false});
    if (own_within) {
      deferred->own_keys = std::move(own_keys);
      deferred->own_interval.emplace(std::move(interval));
      deferred->own_track_size = own_track_size;
    }
    deferred_.push_back(std::move(deferred));
    own_pending_.push_back(own_within);
  }
}

void DatabaseIndexSnapshot::make_own_entries(size_t i) const {
  if (!own_pending_[i]) return;
  own_pending_[i] = false;
  const DeferredDocuments& batch = *deferred_[i];
  for (const auto& [key, at] : batch.own_keys) {
    const auto& [ts, document] = batch.fetched[at];
    cache_.populate_covered(batch.index_id, batch.own_track_size, key, ts, document);
  }
  cache_.add_interval(batch.index_id, *batch.own_interval);
}

void DatabaseIndexSnapshot::make_deferred_entries(const IndexId& index_id,
                                                  const Interval& request) const {
  if (deferred_.empty()) return;
  for (size_t i = 0; i < deferred_.size(); ++i) {
    if (own_pending_[i] && deferred_[i]->index_id == index_id &&
        !disjoint(*deferred_[i]->own_interval, request)) {
      make_own_entries(i);
    }
  }
  size_t& made = deferred_made_[index_id];
  if (made >= deferred_.size()) return;
  const Index* target = index_registry_.enabled_index_by_index_id(index_id);
  if (target != nullptr) {
    const auto* db = std::get_if<IndexConfig::Database>(&target->config().v);
    const value::TabletId& tablet = target->name_ref().table();
    const bool track_size = target->name_ref().descriptor() == "by_id";
    value::SortKeyBuffer scratch;
    for (size_t i = made; db != nullptr && i < deferred_.size(); ++i) {
      const DeferredDocuments& batch = *deferred_[i];
      if (batch.index_id == index_id) continue;
      for (const auto& [ts, document] : batch.fetched) {
        if (document.id().tablet_id != tablet) continue;
        document.index_key(db->spec.fields.fields(), scratch);
        cache_.populate(index_id, track_size, IndexKeyBytes(scratch), ts, document);
      }
    }
  }
  made = deferred_.size();
}

void DatabaseIndexSnapshot::make_deferred_entries() const {
  if (deferred_.empty()) return;
  std::vector<CachingIndex> indexes;
  std::optional<value::TabletId> indexes_of;
  value::SortKeyBuffer scratch;
  for (size_t i = 0; i < deferred_.size(); ++i) {
    make_own_entries(i);
    const DeferredDocuments& batch = *deferred_[i];
    for (const auto& [ts, document] : batch.fetched) {
      const value::TabletId& tablet = document.id().tablet_id;
      if (!indexes_of || *indexes_of != tablet) {
        caching_indexes(index_registry_, tablet, indexes);
        indexes_of = tablet;
      }
      for (const CachingIndex& index : indexes) {
        if (index.id == batch.index_id) continue;
        auto made = deferred_made_.find(index.id);
        if (made != deferred_made_.end() && i < made->second) continue;
        document.index_key(*index.fields, scratch);
        cache_.populate(index.id, index.track_size, IndexKeyBytes(scratch), ts, document);
      }
    }
  }
  deferred_.clear();
  deferred_made_.clear();
  own_pending_.clear();
}

void DatabaseIndexSnapshot::populate_now(
    const IndexId& index_id, const std::vector<std::pair<Timestamp, PackedDocument>>& fetched,
    Interval interval) {
  value::SortKeyBuffer scratch;
  for (const auto& [ts, document] : fetched) {
    for (const Index& index : index_registry_.enabled_indexes_for_table(document.id().tablet_id)) {
      const auto* db = std::get_if<IndexConfig::Database>(&index.config().v);
      if (db == nullptr) continue;
      document.index_key(db->spec.fields.fields(), scratch);
      bool track_size = index.name_ref().descriptor() == "by_id";
      // A refusal (the cache is full) only means the document is not cached under this index.
      cache_.populate(index.id(), track_size, IndexKeyBytes(scratch), ts, document);
    }
  }
  if (cache_.size() > max_transaction_cache_size()) return;
  cache_.add_interval(index_id, std::move(interval));
}

}  // namespace quorva::indexing
