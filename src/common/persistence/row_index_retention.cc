#include "common/persistence/row_index_retention.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <tuple>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/metrics/shared_metrics.h"
#include "common/tracing/span.h"

namespace quorva::common::persistence {

namespace {

namespace asio = boost::asio;
namespace cm = common::metrics;

constexpr std::string_view kTarget = "common::persistence::row_index_retention";

index::IndexKeyBytes key_of(const document::ResolvedDocument& doc,
                            const types::IndexedFields& fields) {
  return index::index_key_bytes(doc.value(), fields.fields(), doc.developer_id());
}

class ExpiredIndexEntryStream final : public Stream<ExpiredIndexEntry> {
 public:
  ExpiredIndexEntryStream(BoxStream<RevisionPair> pairs, IndexMap all_indexes)
      : pairs_(std::move(pairs)), all_indexes_(std::move(all_indexes)) {}

  Future<std::optional<ExpiredIndexEntry>> next() override {
    while (pending_.empty()) {
      if (done_) co_return std::nullopt;
      done_ = true;  // stays set when the revision stream fails
      std::optional<RevisionPair> pair = co_await pairs_->next();
      if (!pair) co_return std::nullopt;
      done_ = false;
      co_await expire(*pair);
    }
    ExpiredIndexEntry front = std::move(pending_.front());
    pending_.pop_front();
    co_return front;
  }

 private:
  Future<void> expire(const RevisionPair& pair) {
    bool is_tombstone = !pair.rev.document.has_value();
    if (!pair.prev_rev) {
      cm::log_index_retention_scanned_document(is_tombstone, false);
      co_return;
    }
    const document::ResolvedDocument* prev = pair.prev_document();
    if (prev == nullptr) {
      errors::Error missing(fmt::format(
          "Skipping deleting indexes for {}@{}. It has a prev_ts of {} but no previous revision.",
          pair.id.display(), pair.rev.ts.display(), pair.prev_rev->ts.display()));
      co_await errors::report_error(missing);
      cm::log_index_retention_scanned_document(is_tombstone, false);
      co_return;
    }
    cm::log_index_retention_scanned_document(is_tombstone, true);
    for (const auto& [index_id, name_and_fields] : all_indexes_) {
      const auto& [name, fields] = name_and_fields;
      if (name.table() != pair.id.table()) continue;
      index::IndexKeyBytes prev_key = key_of(*prev, fields);
      pending_.emplace_back(
          pair.rev.ts, index::IndexEntry::from_key(index_id, prev_key, pair.prev_rev->ts, false));
      cm::log_retention_expired_index_entry(false, false);
      if (is_tombstone) {
        pending_.emplace_back(pair.rev.ts,
                              index::IndexEntry::from_key(index_id, prev_key, pair.rev.ts, true));
        cm::log_retention_expired_index_entry(true, false);
      } else if (key_of(*pair.rev.document, fields) != prev_key) {
        pending_.emplace_back(pair.rev.ts,
                              index::IndexEntry::from_key(index_id, prev_key, pair.rev.ts, true));
        cm::log_retention_expired_index_entry(true, true);
      }
    }
  }

  BoxStream<RevisionPair> pairs_;
  IndexMap all_indexes_;
  std::deque<ExpiredIndexEntry> pending_;
  bool done_ = false;
};

bool same_key(const index::IndexEntry& a, const index::IndexEntry& b) {
  return a.index_id == b.index_id && a.key_prefix == b.key_prefix && a.key_sha256 == b.key_sha256;
}

// Row order within a retention chunk: by key (index id, prefix, digest), then by timestamp.
bool entry_less(const index::IndexEntry& a, const index::IndexEntry& b) {
  return std::tie(a.index_id.bytes(), a.key_prefix, a.key_sha256, a.ts) <
         std::tie(b.index_id.bytes(), b.key_prefix, b.key_sha256, b.ts);
}

// The result of one batch as the parallel group carries it (default-constructible).
struct BatchResult {
  uint64_t candidate_nanos = 0;
  size_t deleted = 0;
};

Future<BatchResult> run_batch(IndexRowPersistence& rows, std::vector<ExpiredIndexEntry> batch,
                              Timestamp cursor, common::tracing::Span span) {
  auto [candidate, deleted] = co_await delete_expired_chunk(rows, std::move(batch), cursor);
  span.end();
  co_return BatchResult{candidate.nanos(), deleted};
}

}  // namespace

BoxStream<ExpiredIndexEntry> expired_index_entries(RepeatablePersistence reader, Timestamp cursor,
                                                   RepeatableTimestamp min_snapshot_ts,
                                                   IndexMap all_indexes) {
  log::trace(kTarget, "expired_index_entries: reading expired index entries from {} to {}",
             cursor.display(), min_snapshot_ts.display());
  BoxStream<RevisionPair> pairs = reader.load_revision_pairs(
      std::nullopt, TimestampRange::half_open(cursor, min_snapshot_ts.ts()), Order::Asc);
  return std::make_unique<ExpiredIndexEntryStream>(std::move(pairs), std::move(all_indexes));
}

std::vector<std::vector<ExpiredIndexEntry>> partition_chunk(std::vector<ExpiredIndexEntry> entries,
                                                            size_t batch_size) {
  std::sort(entries.begin(), entries.end(),
            [](const ExpiredIndexEntry& a, const ExpiredIndexEntry& b) {
              return entry_less(a.second, b.second);
            });
  std::vector<std::vector<ExpiredIndexEntry>> batches(1);
  size_t i = 0;
  while (i < entries.size()) {
    size_t group_end = i + 1;
    while (group_end < entries.size() && same_key(entries[group_end].second, entries[i].second)) {
      ++group_end;
    }
    if (batches.back().size() >= batch_size) batches.emplace_back();
    for (; i < group_end; ++i) batches.back().push_back(std::move(entries[i]));
  }
  return batches;
}

Future<std::pair<Timestamp, size_t>> delete_expired_chunk(IndexRowPersistence& rows,
                                                          std::vector<ExpiredIndexEntry> batch,
                                                          Timestamp cursor) {
  ::quorva::metrics::Timer timer = cm::index_retention_delete_chunk_timer();
  size_t n = batch.size();
  log::trace(kTarget, "delete: got entries to delete {}", n);
  Timestamp candidate = cursor;
  for (const auto& [expired_at, entry] : batch) {
    if (expired_at == Timestamp::min()) continue;
    candidate = std::max(candidate, expired_at.pred());
  }

  size_t deleted = 0;
  if (n > 0) {
    std::sort(batch.begin(), batch.end(),
              [](const ExpiredIndexEntry& a, const ExpiredIndexEntry& b) {
                return entry_less(a.second, b.second);
              });
    // Round r holds the r-th oldest row of every key: each key's rows go oldest first, whatever
    // order a driver deletes the rows of one call in.
    std::vector<std::vector<index::IndexEntry>> rounds;
    std::vector<size_t> ranks(batch.size(), 0);
    for (size_t i = 1; i < batch.size(); ++i) {
      if (same_key(batch[i].second, batch[i - 1].second)) ranks[i] = ranks[i - 1] + 1;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (rounds.size() <= ranks[i]) rounds.emplace_back();
      rounds[ranks[i]].push_back(std::move(batch[i].second));
    }
    for (std::vector<index::IndexEntry>& round : rounds) {
      deleted += co_await rows.delete_index_rows(std::move(round));
    }
  }
  if (deleted > n) {
    // Rows that were not named are gone: never report such a pass as a success.
    std::string message =
        fmt::format("retention wanted to delete {} entries but found {} to delete", n, deleted);
    log::error(kTarget, "{}", message);
    throw errors::Error(std::move(message));
  }
  log::trace(kTarget, "delete: deleted {} rows", deleted);
  co_return std::pair<Timestamp, size_t>{candidate, deleted};
}

Future<ReclaimResult> delete_expired_entries(Persistence& driver, IndexRowPersistence& rows,
                                             IndexMap all_indexes,
                                             RetentionValidatorPtr retention_validator,
                                             RepeatableTimestamp min_snapshot_ts,
                                             Timestamp cursor) {
  if (min_snapshot_ts.ts() == Timestamp::min()) {
    co_return ReclaimResult{RepeatableTimestamp::new_validated(cursor), 0, 0};
  }
  RepeatablePersistence reader(driver.reader(), min_snapshot_ts, std::move(retention_validator));
  log::trace(kTarget, "delete: about to grab chunks");
  // Both knobs read 0 as 1.
  const size_t chunk_size = std::max<size_t>(knobs::INDEX_RETENTION_DELETE_CHUNK.get(), 1);
  const size_t parallel = std::max<size_t>(knobs::INDEX_RETENTION_DELETE_PARALLEL.get(), 1);
  const size_t batch_size = (chunk_size + parallel - 1) / parallel;
  const size_t early_return_after = knobs::RETENTION_DELETE_BATCH.get();

  const Timestamp start_cursor = cursor;
  RepeatableTimestamp new_cursor = RepeatableTimestamp::new_validated(cursor);
  size_t expired = 0;
  size_t deleted = 0;
  BoxStream<ExpiredIndexEntry> stream =
      expired_index_entries(reader, cursor, min_snapshot_ts, std::move(all_indexes));
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::vector<ExpiredIndexEntry> chunk;
    while (chunk.size() < chunk_size) {
      std::optional<ExpiredIndexEntry> entry = co_await stream->next();
      if (!entry) break;
      chunk.push_back(std::move(*entry));
    }
    if (chunk.empty()) break;
    log::trace(kTarget, "delete: got a chunk and finished waiting {}", chunk.size());
    expired += chunk.size();

    using Op =
        decltype(asio::co_spawn(executor, std::declval<Future<BatchResult>>(), asio::deferred));
    std::vector<Op> ops;
    for (std::vector<ExpiredIndexEntry>& batch : partition_chunk(std::move(chunk), batch_size)) {
      auto span = common::tracing::Span::enter_with_local_parent(
          "common::persistence::row_index_retention::delete_expired_chunk");
      ops.push_back(asio::co_spawn(
          executor, run_batch(rows, std::move(batch), new_cursor.ts(), std::move(span)),
          asio::deferred));
    }
    auto [order, errors_of, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
    for (size_t index : order) {
      if (errors_of[index]) std::rethrow_exception(errors_of[index]);
    }
    Timestamp best = new_cursor.ts();
    for (const BatchResult& r : results) {
      deleted += r.deleted;
      best = std::max(best, Timestamp::from_u64(r.candidate_nanos));
    }
    new_cursor = min_snapshot_ts.prior_ts(best);
    if (new_cursor.ts() > start_cursor && expired > early_return_after) {
      log::debug(kTarget,
                 "delete: returning early with {}, total expired index entries read: {}, total "
                 "rows deleted: {}",
                 new_cursor.display(), expired, deleted);
      co_return ReclaimResult{new_cursor, expired, deleted};
    }
  }
  RepeatableTimestamp end = min_snapshot_ts.pred();
  log::debug(kTarget, "delete: finished loop, returning {}", end.display());
  co_return ReclaimResult{end, expired, deleted};
}

}  // namespace quorva::common::persistence
