#include "database/database_index_workers/index_writer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <deque>
#include <limits>
#include <variant>

#include "base/log/log.h"
#include "common/fmt/format.h"
#include "common/fmt/read_write_balance.h"
#include "common/knobs/knobs.h"
#include "common/persistence_helpers/revision_pair.h"
#include "common/runtime/join_set.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "table_iteration/table_iterator.h"

namespace quorva::database::database_index_workers {

namespace knobs = common::knobs;
namespace names = runtime::task_names;
using common::persistence_helpers::DocRevision;
using common::persistence_helpers::RevisionPair;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "database::database_index_workers::index_writer";
constexpr size_t kRevisionChannelCapacity = 32;
constexpr auto kLogInterval = std::chrono::seconds(60);

// `later - earlier` of two readings of one counter (which only grows).
sync_types::Duration diff(sync_types::Duration later, sync_types::Duration earlier) {
  return sync_types::Duration::from_chrono(later.to_chrono() - earlier.to_chrono());
}

sync_types::Duration since(runtime::Instant start, runtime::Instant end) {
  return sync_types::Duration::from_chrono(end > start ? end - start : runtime::Duration::zero());
}

// What the producer sends the writer: a pair, the end of the scan with its document count, or the
// scan's failure.
struct ScanEnd {
  uint64_t documents = 0;
};
using ScanItem = std::variant<RevisionPair, ScanEnd, Error>;

struct ChunkResult {
  uint64_t documents = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  std::optional<value::InternalDocumentId> last;
};

// The rows of one chunk, rate limited and written with the overwrite strategy.
runtime::Future<ChunkResult> write_chunk(std::shared_ptr<IndexWriter::Shared> shared,
                                         std::vector<RevisionPair> pairs,
                                         std::shared_ptr<const indexing::IndexRegistry> registry,
                                         std::shared_ptr<const IndexSelector> selector,
                                         common::format::ReadWriteBalance balance) {
  ChunkResult result;
  std::vector<cp::PersistenceIndexEntry> rows;
  for (const RevisionPair& pair : pairs) {
    const common::document::ResolvedDocument* current =
        pair.document() ? &*pair.document() : nullptr;
    if (current != nullptr) result.bytes_read += current->size();
    if (const auto* prev = pair.prev_document()) result.bytes_read += prev->size();
    for (const cp::DatabaseIndexUpdate& update : registry->index_updates(nullptr, current)) {
      if (!selector->filter_index_update(update)) continue;
      result.bytes_written += update.key.size();
      rows.push_back(cp::PersistenceIndexEntry::from_index_update(pair.ts(), update));
    }
  }
  result.documents = pairs.size();
  result.last = pairs.back().id;
  if (rows.empty()) co_return result;
  if (rows.size() > std::numeric_limits<uint32_t>::max()) {
    throw Error(fmt::format("Chunk of {} index rows does not fit in 32 bits", rows.size()));
  }
  // Asked for in parts of at most the burst: with a small quota and several indexes a chunk can
  // hold more rows than the burst, and must still be written.
  runtime::RateLimiter& limiter = *shared->rate_limiter;
  const runtime::Instant asked = shared->runtime->monotonic_now();
  uint64_t remaining = rows.size();
  while (remaining > 0) {
    const uint32_t part =
        static_cast<uint32_t>(std::min<uint64_t>(remaining, limiter.burst_size()));
    co_await runtime::until_n_ready(limiter, part, false);
    remaining -= part;
  }
  balance.add_throttle(since(asked, shared->runtime->monotonic_now()));
  const runtime::Instant write_start = shared->runtime->monotonic_now();
  co_await shared->persistence->write({}, rows, cp::ConflictStrategy::Overwrite);
  balance.add_write(since(write_start, shared->runtime->monotonic_now()));
  co_return result;
}

// The table scan: every document latest at the snapshot, as revision pairs, into the channel.
runtime::Future<void> produce(table_iteration::TableIterator iterator, value::TabletId tablet,
                              IndexId by_id, std::optional<value::ResolvedDocumentId> cursor,
                              runtime::BoundedSender<ScanItem> sender,
                              common::format::ReadWriteBalance balance,
                              runtime::RuntimePtr runtime) {
  uint64_t documents = 0;
  std::optional<Error> failure;
  try {
    cp::BoxStream<cp::LatestDocument> scan =
        iterator.stream_documents_in_table(tablet, by_id, cursor);
    for (;;) {
      const runtime::Instant read_start = runtime->monotonic_now();
      std::optional<cp::LatestDocument> doc = co_await scan->next();
      balance.add_read(since(read_start, runtime->monotonic_now()));
      if (!doc.has_value()) break;
      ++documents;
      std::optional<DocRevision> prev;
      if (doc->prev_ts.has_value()) prev = DocRevision{*doc->prev_ts, std::nullopt};
      const value::InternalDocumentId id = doc->value.id().internal_document_id();
      RevisionPair pair{id, DocRevision{doc->ts, std::move(doc->value)}, std::move(prev)};
      const runtime::Instant send_start = runtime->monotonic_now();
      if ((co_await sender.send(ScanItem(std::move(pair)))).has_value()) co_return;  // writer gone
      balance.add_write(since(send_start, runtime->monotonic_now()));
    }
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    failure.emplace(errors::current_exception_as_error());
  }
  if (failure.has_value()) {
    co_await sender.send(ScanItem(std::move(*failure)));
  } else {
    co_await sender.send(ScanItem(ScanEnd{documents}));
  }
}

// Aborts the tasks it holds when it goes out of scope (the caller failed or was cancelled).
template <typename T>
struct AbortOnExit {
  std::deque<runtime::JoinHandle<T>>* handles;
  ~AbortOnExit() {
    for (auto& h : *handles) h.abort();
  }
};

// Writes the rows of every pair of the channel; the document count of the scan.
runtime::Future<uint64_t> write_index_entries(std::shared_ptr<IndexWriter::Shared> shared,
                                              std::string description,
                                              runtime::BoundedReceiver<ScanItem>& receiver,
                                              std::shared_ptr<const indexing::IndexRegistry> registry,
                                              std::shared_ptr<const IndexSelector> selector,
                                              common::format::ReadWriteBalance balance) {
  runtime::Runtime& rt = *shared->runtime;
  const uint64_t chunk_size = knobs::INDEX_BACKFILL_CHUNK_SIZE.get().get();
  const uint64_t per_chunk =
      std::max<uint64_t>((chunk_size + selector->indexes.size() - 1) / selector->indexes.size(), 1);
  const size_t workers = std::max<size_t>(*knobs::INDEX_BACKFILL_WORKERS, 1);
  const auto report_interval = std::chrono::duration_cast<runtime::Duration>(
      knobs::INDEX_BACKFILL_PROGRESS_INTERVAL.get());

  runtime::UnixTimestamp last_report = rt.unix_timestamp();
  runtime::UnixTimestamp last_log = last_report;
  uint64_t total = 0;
  uint64_t total_at_last_log = 0;
  std::array<sync_types::Duration, 3> balance_at_last_log = balance.totals();
  uint64_t docs_since_report = 0;
  uint64_t read_since_report = 0;
  uint64_t written_since_report = 0;
  std::optional<value::InternalDocumentId> newest_cursor;
  const std::vector<IndexId> index_ids = selector->index_ids();

  auto elapsed_since = [&rt](runtime::UnixTimestamp earlier) -> runtime::Duration {
    std::optional<runtime::Duration> d = rt.unix_timestamp().checked_sub(earlier);
    if (!d.has_value()) throw Error("System time went backwards during an index backfill");
    return *d;
  };
  auto send_report = [&]() -> runtime::Future<void> {
    TabletBackfillProgress progress{index_ids, selector->tablet_id, *newest_cursor,
                                    docs_since_report, read_since_report, written_since_report};
    if ((co_await shared->progress_sender.send(std::move(progress))).has_value()) {
      throw Error("Failed to send index backfill progress: the channel is closed");
    }
    docs_since_report = read_since_report = written_since_report = 0;
    last_report = rt.unix_timestamp();
  };
  auto take_result = [&](ChunkResult r) -> runtime::Future<void> {
    total += r.documents;
    docs_since_report += r.documents;
    read_since_report += r.bytes_read;
    written_since_report += r.bytes_written;
    newest_cursor = r.last;  // every chunk holds at least one pair
    if (elapsed_since(last_report) >= report_interval) co_await send_report();
    const runtime::Duration since_log = elapsed_since(last_log);
    if (since_log >= kLogInterval) {
      const std::array<sync_types::Duration, 3> now = balance.totals();
      const double seconds = std::chrono::duration<double>(since_log).count();
      log::info(kTarget, "Backfilled {} docs into indexes: {} {} ({} rows/s) [{}]", total,
                selector->display(), description,
                static_cast<double>(total - total_at_last_log) / seconds,
                common::format::format_read_write_balance(diff(now[0], balance_at_last_log[0]),
                                                          diff(now[1], balance_at_last_log[1]),
                                                          diff(now[2], balance_at_last_log[2])));
      last_log = rt.unix_timestamp();
      total_at_last_log = total;
      balance_at_last_log = now;
    }
  };

  std::deque<runtime::JoinHandle<ChunkResult>> inflight;
  AbortOnExit<ChunkResult> abort_guard{&inflight};
  std::optional<uint64_t> scanned;
  std::vector<RevisionPair> chunk;
  while (!scanned.has_value()) {
    std::optional<ScanItem> item = co_await receiver.recv();
    if (!item.has_value()) throw Error("The table scan of an index backfill ended early");
    if (auto* end = std::get_if<ScanEnd>(&*item)) {
      scanned = end->documents;
    } else if (auto* failure = std::get_if<Error>(&*item)) {
      throw std::move(*failure);
    } else {
      chunk.push_back(std::move(std::get<RevisionPair>(*item)));
      if (chunk.size() < per_chunk) continue;
    }
    if (chunk.empty()) continue;
    if (inflight.size() >= workers) {
      ChunkResult r = co_await inflight.front().join();
      inflight.pop_front();
      co_await take_result(std::move(r));
    }
    inflight.push_back(runtime::executor_spawn<ChunkResult>(
        names::kIndexBackfillTableSnapshot,
        write_chunk(shared, std::exchange(chunk, {}), registry, selector, balance)));
  }
  while (!inflight.empty()) {
    ChunkResult r = co_await inflight.front().join();
    inflight.pop_front();
    co_await take_result(std::move(r));
  }
  if (read_since_report != 0 || written_since_report != 0) co_await send_report();
  log::info(kTarget, "Done backfilling {} docs into indexes: {} {}", total, selector->display(),
            description);
  co_return *scanned;
}

}  // namespace

std::vector<IndexId> IndexSelector::index_ids() const {
  std::vector<IndexId> ids;
  ids.reserve(indexes.size());
  for (const auto& [id, name] : indexes) ids.push_back(id);
  return ids;
}

std::string IndexSelector::display() const {
  std::string out = "ManyIndexes(";
  bool first = true;
  for (const auto& [id, name] : indexes) {
    if (!first) out += ", ";
    first = false;
    out += name.display();
  }
  return out + ")";
}

uint32_t index_backfill_rows_per_second() {
  const uint64_t rate = knobs::INDEX_BACKFILL_CHUNK_RATE.get().get();
  const uint64_t size = knobs::INDEX_BACKFILL_CHUNK_SIZE.get().get();
  return static_cast<uint32_t>(std::min<uint64_t>(rate * size, std::numeric_limits<uint32_t>::max()));
}

IndexWriter::IndexWriter(runtime::RuntimePtr runtime, cp::PersistencePtr persistence,
                         cp::RetentionValidatorPtr retention_validator,
                         ProgressSender progress_sender) {
  cp::PersistenceReaderPtr reader = persistence->reader();
  auto limiter = std::make_shared<runtime::RateLimiter>(
      runtime, runtime::Quota::per_second(index_backfill_rows_per_second()));
  shared_ = std::make_shared<Shared>(Shared{std::move(runtime), std::move(persistence),
                                            std::move(reader), std::move(retention_validator),
                                            std::move(limiter), std::move(progress_sender)});
}

namespace {

// One table; the frame holds everything it needs, so it may run as a task of its own.
runtime::Future<uint64_t> backfill_table(std::shared_ptr<IndexWriter::Shared> shared,
                                         RepeatableTimestamp snapshot_ts, IndexSelector selector,
                                         indexing::IndexRegistry registry,
                                         value::TabletId tablet_id,
                                         std::optional<value::ResolvedDocumentId> cursor) {
  auto span = common::tracing::Span::enter_with_local_parent("index_backfill_table_snapshot");
  const IndexId by_id = registry.must_get_by_id(tablet_id).id();
  auto [sender, receiver] = runtime::bounded_channel<ScanItem>(kRevisionChannelCapacity);
  common::format::ReadWriteBalance balance;
  std::string description =
      fmt::format("for table {} at snapshot {}", tablet_id.to_string(), snapshot_ts.display());
  table_iteration::TableIterator iterator(shared->runtime, shared->reader,
                                          shared->retention_validator,
                                          std::max<size_t>(*knobs::INDEX_BACKFILL_READ_SIZE, 1),
                                          snapshot_ts);
  std::deque<runtime::JoinHandle<void>> producer;
  AbortOnExit<void> abort_producer{&producer};
  producer.push_back(runtime::executor_spawn<void>(
      names::kIndexBackfillTableSnapshot,
      produce(std::move(iterator), tablet_id, by_id, std::move(cursor), std::move(sender), balance,
              shared->runtime)));
  auto selected = std::make_shared<const IndexSelector>(std::move(selector));
  auto shared_registry = std::make_shared<const indexing::IndexRegistry>(std::move(registry));
  const uint64_t documents = co_await write_index_entries(shared, std::move(description), receiver,
                                                          shared_registry, selected, balance);
  co_await producer.front().join();
  producer.clear();
  co_return documents;
}

}  // namespace

runtime::Future<uint64_t> IndexWriter::backfill_from_ts(
    RepeatableTimestamp snapshot_ts, indexing::IndexRegistry registry, IndexSelector selector,
    size_t /*concurrency*/, std::optional<value::ResolvedDocumentId> cursor) {
  // The selector names one table, so there is one job: `concurrency` has nothing to bound.
  const value::TabletId tablet = selector.tablet_id;
  co_return co_await runtime::try_join<uint64_t>(
      names::kIndexBackfillTableSnapshot,
      backfill_table(shared_, snapshot_ts, std::move(selector), std::move(registry), tablet,
                     std::move(cursor)));
}

runtime::Future<uint64_t> IndexWriter::backfill_exact_snapshot_of_table(
    RepeatableTimestamp snapshot_ts, IndexSelector selector, indexing::IndexRegistry registry,
    value::TabletId tablet_id, std::optional<value::ResolvedDocumentId> cursor) {
  co_return co_await backfill_table(shared_, snapshot_ts, std::move(selector), std::move(registry),
                                    tablet_id, std::move(cursor));
}

}  // namespace quorva::database::database_index_workers
