#include "database/write_log.h"

#include <fmt/format.h>

#include <chrono>

#include "base/error/panic.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/metrics.h"
#include "errors/error_metadata.h"
#include "metrics/timer.h"

namespace quorva::database {

namespace {

using common::document_index_keys::IndexUpdate;

// A Timestamp `secs` seconds before `ts`, or timestamp 0 when that would not be above zero.
Timestamp seconds_before(Timestamp ts, std::chrono::seconds secs) {
  const uint64_t back = static_cast<uint64_t>(secs.count()) * 1'000'000'000ULL;
  if (secs.count() < 0 || ts.nanos() <= back) return Timestamp::min();
  return Timestamp::from_u64(ts.nanos() - back);
}

// Calls `f(entry)` for every entry of `writes` with a timestamp in (after, upto], ascending, until
// `f` returns true; returns whether it did.
template <typename W, typename F>
bool for_entries_between(const IndexWrites<W>& writes, Timestamp after, Timestamp upto, F&& f) {
  for (auto it = writes.upper_bound(after); it != writes.end() && it->first <= upto; ++it) {
    if (f(*it->second)) return true;
  }
  return false;
}

}  // namespace

errors::Error OutOfRetentionError::to_error() const {
  return errors::Error(fmt::format("Timestamp {} is outside of write log retention window (minimum "
                                   "timestamp {})",
                                   read_ts.display(), min_ts.display()))
      .context(errors::ErrorMetadata::out_of_retention());
}

IndexKeyWrites index_keys_from_full_documents(Timestamp ts,
                                              const std::vector<PackedDocumentUpdate>& updates,
                                              const WriteSource& write_source,
                                              const DocumentIndexKeysSource& index_registry) {
  quorva::metrics::Timer timer(*metrics::DATABASE_PENDING_WRITES_TO_WRITE_LOG_SECONDS);
  std::map<TabletIndexName, std::vector<DatabaseIndexWrite>> database;
  std::map<TabletIndexName, std::vector<TextIndexWrite>> text;
  for (const PackedDocumentUpdate& update : updates) {
    auto keys =
        index_registry.document_index_keys(update.id, update.old_document, update.new_document);
    for (auto& [name, index_update] : keys) {
      if (auto* db = std::get_if<IndexUpdate::Database>(&index_update.change)) {
        database[name].push_back(DatabaseIndexWrite{std::move(db->old_key), std::move(db->new_key),
                                                    std::move(index_update.new_document),
                                                    update.id});
      } else {
        auto& search = std::get<IndexUpdate::Search>(index_update.change);
        text[name].push_back(
            TextIndexWrite{std::move(search.old_value), std::move(search.new_value), update.id});
      }
    }
  }
  IndexKeyWrites out;
  for (auto& [name, writes] : database) {
    out.database.emplace_back(
        name, std::make_shared<const WriteInIndex<DatabaseIndexWrite>>(
                  WriteInIndex<DatabaseIndexWrite>{ts, std::move(writes), write_source}));
  }
  for (auto& [name, writes] : text) {
    out.text.emplace_back(name,
                          std::make_shared<const WriteInIndex<TextIndexWrite>>(
                              WriteInIndex<TextIndexWrite>{ts, std::move(writes), write_source}));
  }
  return out;
}

std::variant<std::optional<ConflictingReadWithWriteSource>, OutOfRetentionError> WriteLog::is_stale(
    const ReadSet& reads, Timestamp reads_ts, Timestamp ts) const {
  if (reads_ts < purged_ts_) return OutOfRetentionError{reads_ts, purged_ts_};
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::reads::ReadSet::writes_overlap_by_index");
  std::optional<ConflictingReadWithWriteSource> conflict;

  for (const auto& [index_name, indexed] : reads.indexed()) {
    // Lambdas below capture these (clang 14 cannot capture a structured binding).
    const auto& name = index_name;
    const auto& index_reads = indexed;
    const IndexWrites<DatabaseIndexWrite>* writes = database_writes_.find(name);
    if (writes == nullptr) continue;
    auto check_key = [&](const std::optional<common::index::IndexKeyBytes>& key,
                         const DatabaseIndexWrite& write,
                         const WriteInIndex<DatabaseIndexWrite>& entry) {
      if (!key || !index_reads.intervals.contains(key->as_span())) return false;
      ConflictingRead read{name, write.id, {}};
      if (index_reads.stack_traces) {
        for (const auto& [interval, trace] : *index_reads.stack_traces) {
          if (interval.contains(key->as_span())) read.stack_traces.push_back(trace);
        }
      }
      conflict.emplace(ConflictingReadWithWriteSource{std::move(read), entry.ts, entry.source});
      return true;
    };
    bool found = for_entries_between(*writes, reads_ts, ts, [&](const auto& entry) {
      for (const DatabaseIndexWrite& write : entry.writes) {
        if (check_key(write.old_key, write, entry) || check_key(write.new_key, write, entry)) {
          return true;
        }
      }
      return false;
    });
    if (found) return conflict;
  }

  for (const auto& [index_name, searched] : reads.search()) {
    const auto& name = index_name;  // captured below (clang 14: not a binding)
    const auto& query_reads = searched;
    const IndexWrites<TextIndexWrite>* writes = text_writes_.find(name);
    if (writes == nullptr) continue;
    bool found = for_entries_between(*writes, reads_ts, ts, [&](const auto& entry) {
      for (const TextIndexWrite& write : entry.writes) {
        if ((write.old_value && query_reads->overlaps_search_index_key_value(*write.old_value)) ||
            (write.new_value && query_reads->overlaps_search_index_key_value(*write.new_value))) {
          conflict.emplace(ConflictingReadWithWriteSource{ConflictingRead{name, write.id, {}},
                                                          entry.ts, entry.source});
          return true;
        }
      }
      return false;
    });
    if (found) return conflict;
  }
  return conflict;
}

RefreshOutcome WriteLog::refresh_token(std::shared_ptr<const ReadSet> reads, Timestamp ts,
                                       Timestamp target_ts) const {
  const double age = target_ts > ts ? target_ts.secs_since_f64(ts) : 0.0;
  quorva::metrics::log_distribution(*metrics::DATABASE_READS_REFRESH_AGE_SECONDS, age);
  auto stale = is_stale(*reads, ts, target_ts);
  if (std::holds_alternative<OutOfRetentionError>(stale)) {
    quorva::metrics::log_counter(*metrics::DATABASE_READS_REFRESH_MISS_TOTAL, 1);
    return RefreshRefused{std::nullopt};
  }
  auto& conflict = std::get<std::optional<ConflictingReadWithWriteSource>>(stale);
  if (conflict) return RefreshRefused{conflict->write_ts};
  return Token(std::move(reads), std::max(ts, target_ts));
}

template <typename W>
void WriteLogManager::append_entries(
    persistent::PersistentMap<TabletIndexName, IndexWrites<W>>& map,
    std::vector<std::pair<TabletIndexName, WriteInIndexPtr<W>>>& entries, Timestamp ts,
    IndexKind kind) {
  for (auto& [name, entry] : entries) {
    QUORVA_CHECK(entry->ts == ts, fmt::format("assertion `left == right` failed: {} != {}",
                                              entry->ts.display(), ts.display()));
    log_size_bytes_ += entry->size();
    if (IndexWrites<W>* existing = map.find_mut(name)) {
      existing->insert_or_assign(ts, entry);
    } else {
      IndexWrites<W> fresh;
      fresh.insert(ts, entry);
      map.insert(name, std::move(fresh));
      retention_heap_.emplace(ts, name, kind);
    }
  }
}

void WriteLogManager::append(Timestamp ts, IndexKeyWrites writes, bool wake) {
  QUORVA_CHECK(log_.max_ts_ < ts, fmt::format("{} >= {}", log_.max_ts_.display(), ts.display()));
  append_entries(log_.database_writes_, writes.database, ts, IndexKind::Database);
  append_entries(log_.text_writes_, writes.text, ts, IndexKind::Text);
  log_.max_ts_ = ts;
  if (wake) notify_waiters();
}

template <typename W>
void WriteLogManager::drop_oldest(persistent::PersistentMap<TabletIndexName, IndexWrites<W>>& map,
                                  const TabletIndexName& name, Timestamp ts, IndexKind kind) {
  IndexWrites<W>* writes = map.find_mut(name);
  if (writes == nullptr) return;
  if (const WriteInIndexPtr<W>* entry = writes->find(ts)) {
    const uint64_t size = (*entry)->size();
    log_size_bytes_ -= std::min(log_size_bytes_, size);
    writes->erase(ts);
  }
  if (!writes->empty()) {
    retention_heap_.emplace(writes->min()->first, name, kind);
  } else {
    map.erase(name);
  }
}

void WriteLogManager::enforce_retention_policy(Timestamp current_ts) {
  const Timestamp near_target =
      seconds_before(current_ts, common::knobs::WRITE_LOG_MIN_RETENTION_SECS.get());
  const Timestamp far_target =
      seconds_before(current_ts, common::knobs::WRITE_LOG_MAX_RETENTION_SECS.get());
  const uint64_t soft_max = common::knobs::WRITE_LOG_SOFT_MAX_SIZE_BYTES.get();
  while (!retention_heap_.empty()) {
    const Timestamp target = log_size_bytes_ < soft_max ? far_target : near_target;
    const auto& [ts, name, kind] = retention_heap_.top();
    // The equality clause finishes a commit that is already partly dropped, so a commit leaves
    // the log whole even when the target moved back.
    if (!(ts == log_.purged_ts_ || ts < target)) break;
    HeapEntry popped = retention_heap_.top();
    retention_heap_.pop();
    log_.purged_ts_ = std::get<0>(popped);
    if (std::get<2>(popped) == IndexKind::Database) {
      drop_oldest(log_.database_writes_, std::get<1>(popped), std::get<0>(popped),
                  IndexKind::Database);
    } else {
      drop_oldest(log_.text_writes_, std::get<1>(popped), std::get<0>(popped), IndexKind::Text);
    }
  }
}

void WriteLogManager::notify_waiters() {
  size_t i = 0;
  while (i < waiters_.size()) {
    auto& [ts, event] = waiters_[i];
    // A waiter nobody waits on any more is dropped too.
    if (ts < log_.max_ts_ || event.use_count() == 1) {
      std::shared_ptr<runtime::AsyncEvent> done = std::move(event);
      if (i + 1 != waiters_.size()) waiters_[i] = std::move(waiters_.back());
      waiters_.pop_back();
      done->set();
    } else {
      ++i;
    }
  }
}

std::shared_ptr<runtime::AsyncEvent> WriteLogManager::wait_for_higher_ts(Timestamp target) {
  notify_waiters();
  if (target < log_.max_ts_) return nullptr;
  auto event = runtime::AsyncEvent::make();
  waiters_.emplace_back(target, event);
  return event;
}

const DatabaseIndexWrite* IndexWritesIter::next() {
  while (entry_ < entries_.size()) {
    const auto& writes = entries_[entry_]->writes;
    if (record_ < writes.size()) return &writes[record_++];
    ++entry_;
    record_ = 0;
  }
  return nullptr;
}

void LogOwner::enforce_retention_policy(Timestamp current_ts) {
  std::lock_guard lock(shared_->mu);
  shared_->manager.enforce_retention_policy(current_ts);
}

uint64_t LogOwner::log_size_bytes() const {
  std::lock_guard lock(shared_->mu);
  return shared_->manager.log_size_bytes();
}

RefreshOutcome LogReader::refresh_token(std::shared_ptr<const ReadSet> reads, Timestamp ts,
                                        Timestamp target_ts) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::write_log::LogReader::refresh_token");
  if (ts == target_ts) return Token(std::move(reads), ts);
  WriteLog snapshot = shared_->snapshot();
  if (snapshot.max_ts() < target_ts) {
    throw errors::Error(fmt::format("Can't refresh token to newer timestamp {} than max ts {}",
                                    target_ts.display(), snapshot.max_ts().display()));
  }
  return snapshot.refresh_token(std::move(reads), ts, target_ts);
}

RefreshOutcome LogReader::refresh_reads_until_max_ts(std::shared_ptr<const ReadSet> reads,
                                                     Timestamp ts) const {
  WriteLog snapshot = shared_->snapshot();
  return snapshot.refresh_token(std::move(reads), ts, snapshot.max_ts());
}

std::shared_ptr<runtime::AsyncEvent> LogReader::higher_ts_event(Timestamp target) const {
  std::lock_guard lock(shared_->mu);
  return shared_->manager.wait_for_higher_ts(target);
}

runtime::Future<Timestamp> LogReader::wait_for_higher_ts(Timestamp target) const {
  std::shared_ptr<detail::SharedLog> shared = shared_;
  std::shared_ptr<runtime::AsyncEvent> event = higher_ts_event(target);
  if (event) co_await event->wait();
  Timestamp result = shared->snapshot().max_ts();
  QUORVA_CHECK(result > target, "assertion failed: result > target_ts");
  co_return result;
}

IndexWritesIter LogReader::iter_writes_after(const TabletIndexName& index, Timestamp ts,
                                             std::optional<DatabaseWrites>& holder) const {
  WriteLog snapshot = shared_->snapshot();
  if (ts < snapshot.purged_ts()) throw errors::Error("Timestamp is out of retention window");
  holder = snapshot.database_writes();
  IndexWritesIter iter;
  if (const IndexWrites<DatabaseIndexWrite>* writes = holder->find(index)) {
    for (auto it = writes->upper_bound(ts); it != writes->end(); ++it) {
      iter.entries_.push_back(it->second);
    }
  }
  return iter;
}

bool LogReader::fast_forward_index_cache(const EnabledIndexLookup& registry, IndexCache& cache,
                                         Timestamp from_ts, Timestamp to_ts) const {
  WriteLog snapshot = shared_->snapshot();
  if (from_ts <= snapshot.purged_ts()) return false;
  for (const auto& [name, writes] : snapshot.database_writes()) {
    auto id = registry.enabled_index_id(name);
    if (!id || !cache.is_index_tracked(*id)) continue;
    const bool is_by_id = name.is_by_id();
    for (auto it = writes.lower_bound(from_ts); it != writes.end() && it->first <= to_ts; ++it) {
      for (const DatabaseIndexWrite& write : it->second->writes) {
        if (!cache.apply_write(it->first, *id, is_by_id, write)) return true;
      }
    }
  }
  return true;
}

void LogWriter::append(Timestamp ts, IndexKeyWrites writes) {
  std::lock_guard lock(shared_->mu);
  shared_->manager.append(ts, std::move(writes));
}

void LogWriter::append_without_waking(Timestamp ts, IndexKeyWrites writes) {
  std::lock_guard lock(shared_->mu);
  shared_->manager.append(ts, std::move(writes), false);
}

void LogWriter::wake_waiters() {
  std::lock_guard lock(shared_->mu);
  shared_->manager.wake_waiters();
}

std::optional<ConflictingReadWithWriteSource> LogWriter::is_stale(const ReadSet& reads,
                                                                  Timestamp reads_ts,
                                                                  Timestamp ts) const {
  WriteLog snapshot = shared_->snapshot();
  auto result = snapshot.is_stale(reads, reads_ts, ts);
  if (auto* out = std::get_if<OutOfRetentionError>(&result)) throw out->to_error();
  return std::get<std::optional<ConflictingReadWithWriteSource>>(std::move(result));
}

WriteLogHandles new_write_log(Timestamp ts) {
  auto shared = std::make_shared<detail::SharedLog>(ts);
  return WriteLogHandles{LogOwner(shared), LogReader(shared), LogWriter(shared)};
}

}  // namespace quorva::database
