#include "database/retention/document_retention.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "database/retention/metrics.h"
#include "sync_types/backoff.h"

namespace quorva::database::retention {

namespace knobs = common::knobs;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "database::retention";

// The log entries of a range turned into expired items, one or two per entry.
class ExpiredDocumentsStream final : public cp::Stream<ExpiredDocument> {
 public:
  explicit ExpiredDocumentsStream(cp::BoxStream<cp::DocumentLogEntry> log) : log_(std::move(log)) {}

  runtime::Future<std::optional<ExpiredDocument>> next() override {
    if (queued_.empty()) {
      std::optional<cp::DocumentLogEntry> entry = co_await log_->next();
      if (!entry.has_value()) co_return std::nullopt;
      const bool tombstone = !entry->value.has_value();
      metrics::log_document_retention_scanned_document(tombstone, entry->prev_ts.has_value());
      if (entry->prev_ts.has_value()) {
        queued_.push_back(ExpiredDocument{entry->ts, std::make_pair(*entry->prev_ts, entry->id)});
      }
      if (tombstone) queued_.push_back(ExpiredDocument{entry->ts, std::make_pair(entry->ts, entry->id)});
      if (queued_.empty()) queued_.push_back(ExpiredDocument{entry->ts, std::nullopt});
    }
    ExpiredDocument item = std::move(queued_.front());
    queued_.pop_front();
    co_return item;
  }

 private:
  cp::BoxStream<cp::DocumentLogEntry> log_;
  std::deque<ExpiredDocument> queued_;
};

// SipHash-1-3 with both keys 0, through OpenSSL's SIPHASH MAC.
uint64_t siphash13(std::span<const uint8_t> bytes) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) throw Error("SIPHASH is not available from OpenSSL");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) throw Error("Failed to create a SIPHASH context");
  unsigned char key[16] = {0};
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {0};
  size_t out_len = 0;
  const bool ok = EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx, bytes.data(), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw Error("SIPHASH computation failed");
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];
  return h;
}

}  // namespace

uint64_t document_partition_hash(const value::InternalDocumentId& id) {
  std::array<uint8_t, 32> bytes{};
  std::copy(id.table().bytes.begin(), id.table().bytes.end(), bytes.begin());
  const auto& internal = id.internal_id().bytes();
  std::copy(internal.begin(), internal.end(), bytes.begin() + 16);
  return siphash13(bytes);
}

cp::BoxStream<ExpiredDocument> expired_documents(cp::PersistenceReaderPtr reader,
                                                 RepeatableTimestamp cursor,
                                                 RepeatableTimestamp bound) {
  log::trace(kTarget, "expired_documents: reading expired documents from {} to {}",
             cursor.display(), bound.display());
  return std::make_unique<ExpiredDocumentsStream>(reader->load_documents(
      cp::TimestampRange::half_open(cursor, bound), common::interval::Order::Asc,
      *knobs::DEFAULT_DOCUMENTS_PAGE_SIZE, std::make_shared<cp::NoopRetentionValidator>()));
}

std::vector<std::vector<ExpiredDocument>> partition_document_chunk(
    std::vector<ExpiredDocument> items, size_t parallelism) {
  std::vector<std::vector<ExpiredDocument>> parts(std::max<size_t>(parallelism, 1));
  if (parts.size() == 1) {
    parts[0] = std::move(items);
    return parts;
  }
  for (ExpiredDocument& item : items) {
    const size_t i = item.target.has_value()
                         ? document_partition_hash(item.target->second) % parts.size()
                         : 0;
    parts[i].push_back(std::move(item));
  }
  return parts;
}

runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_document_chunk(
    std::vector<ExpiredDocument> items, cp::Persistence& persistence, RepeatableTimestamp start) {
  auto span = common::tracing::Span::enter_with_local_parent("delete_document_chunk");
  quorva::metrics::Timer timer = metrics::retention_delete_document_chunk_timer();
  log::trace(kTarget, "delete_documents: there are {} documents to delete", items.size());
  Timestamp reached = start;
  std::vector<std::pair<Timestamp, value::InternalDocumentId>> targets;
  targets.reserve(items.size());
  for (const ExpiredDocument& item : items) {
    // ts - 1: a later scan from the cursor reads the entries at the last timestamp again,
    // including any that a chunk boundary separated from their equals.
    if (item.ts != Timestamp::min()) reached = std::max(reached, item.ts.pred());
    if (item.target.has_value()) targets.push_back(*item.target);
  }
  size_t deleted = 0;
  if (!targets.empty()) {
    const size_t asked = targets.size();
    deleted = co_await persistence.delete_(std::move(targets));
    if (deleted > asked) {
      Error e(fmt::format("retention wanted to delete {} documents but found {} to delete", asked,
                          deleted));
      co_await errors::report_error(e);
    }
  }
  log::trace(kTarget, "delete_documents: deleted {} rows", deleted);
  metrics::log_retention_documents_deleted(deleted);
  // Every item lies below the deletion bound, at or after `start`, which is repeatable.
  co_return std::make_pair(RepeatableTimestamp::new_validated(reached), deleted);
}

runtime::Future<void> take_retention_cells(runtime::RateLimiter& limiter, uint64_t n) {
  uint64_t cells = n;
  if (cells > limiter.burst_size()) {
    log::warn(kTarget,
              "Retention rate limiter quota is insufficient for chunks of {} documents (current "
              "quota: {}/sec), rate limit will be exceeded",
              n, limiter.burst_size());
    cells = limiter.burst_size();
  }
  co_await runtime::until_n_ready(limiter, static_cast<uint32_t>(cells), true);
}

namespace {

// One list of a chunk: rate-limited, then deleted.
runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_part(
    std::vector<ExpiredDocument> part, cp::PersistencePtr persistence, RepeatableTimestamp start,
    runtime::RateLimiterPtr limiter) {
  if (part.empty()) co_return std::make_pair(start, size_t{0});
  co_await take_retention_cells(*limiter, part.size());
  co_return co_await delete_document_chunk(std::move(part), *persistence, start);
}

// The parts of one chunk, all at once; the first error fails the chunk.
runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_parts(
    std::vector<std::vector<ExpiredDocument>> parts, cp::PersistencePtr persistence,
    RepeatableTimestamp start, runtime::RateLimiterPtr limiter) {
  if (parts.size() == 1) {
    co_return co_await delete_part(std::move(parts[0]), persistence, start, limiter);
  }
  runtime::JoinSet<std::pair<RepeatableTimestamp, size_t>> set;
  for (auto& part : parts) {
    set.spawn(runtime::task_names::kDocumentRetentionDelete,
              delete_part(std::move(part), persistence, start, limiter));
  }
  RepeatableTimestamp reached = start;
  size_t deleted = 0;
  while (auto outcome = co_await set.join_next()) {
    auto [part_reached, part_deleted] = std::move(*outcome).get();
    reached = std::max(reached, part_reached);
    deleted += part_deleted;
  }
  co_return std::make_pair(reached, deleted);
}

}  // namespace

runtime::Future<std::pair<RepeatableTimestamp, size_t>> delete_documents(
    cp::PersistencePtr persistence, RepeatableTimestamp bound, RepeatableTimestamp cursor,
    runtime::RateLimiterPtr rate_limiter) {
  if (bound.ts() == Timestamp::min()) co_return std::make_pair(cursor, size_t{0});
  cp::PersistenceReaderPtr reader = persistence->reader();
  log::trace(kTarget, "delete_documents: about to grab chunks");
  cp::BoxStream<ExpiredDocument> expired = expired_documents(reader, cursor, bound);
  const size_t chunk_size = knobs::DOCUMENT_RETENTION_DELETE_CHUNK.get().get();
  const size_t parallelism = *knobs::DOCUMENT_RETENTION_DELETE_PARALLEL;
  const size_t max_scanned = *knobs::DOCUMENT_RETENTION_MAX_SCANNED_DOCUMENTS;
  size_t items_read = 0;
  size_t targets_found = 0;
  size_t rows_deleted = 0;
  RepeatableTimestamp pass_cursor = cursor;
  bool ended = false;
  while (!ended) {
    std::vector<ExpiredDocument> chunk;
    chunk.reserve(chunk_size);
    while (chunk.size() < chunk_size) {
      std::optional<ExpiredDocument> item = co_await expired->next();
      if (!item.has_value()) {
        ended = true;
        break;
      }
      chunk.push_back(std::move(*item));
    }
    if (chunk.empty()) break;
    log::trace(kTarget, "delete_documents: got a chunk and finished waiting {}", chunk.size());
    items_read += chunk.size();
    std::vector<ExpiredDocument> with_targets;
    for (ExpiredDocument& item : chunk) {
      if (item.target.has_value()) with_targets.push_back(std::move(item));
    }
    targets_found += with_targets.size();
    auto [reached, deleted] =
        co_await delete_parts(partition_document_chunk(std::move(with_targets), parallelism),
                              persistence, pass_cursor, rate_limiter);
    rows_deleted += deleted;
    pass_cursor = bound.prior_ts(reached);
    if (pass_cursor > cursor && items_read >= max_scanned) {
      log::debug(kTarget,
                 "delete_documents: returning early with {}, total expired documents read: {}, "
                 "total rows deleted: {}",
                 pass_cursor.display(), targets_found, rows_deleted);
      co_return std::make_pair(pass_cursor, items_read);
    }
  }
  const RepeatableTimestamp end = bound.pred();
  log::debug(kTarget, "delete: finished loop, returning {}", end.display());
  co_return std::make_pair(end, targets_found);
}

runtime::Future<void> go_delete_documents(DocumentRetentionWorker w) {
  const runtime::Duration interval = knobs::DOCUMENT_RETENTION_BATCH_INTERVAL_SECONDS.get();
  sync_types::Backoff backoff(sync_types::Duration::from_millis(50),
                              sync_types::Duration::from_chrono(interval));
  co_await wait_with_jitter(*w.runtime, interval);
  // The pass ticker: the first tick is immediate; a tick missed while waiting or running is
  // taken at once, and the next one falls one period after it.
  runtime::Instant next_tick = w.runtime->monotonic_now();
  auto tick = [&w, &next_tick, interval]() -> runtime::Future<void> {
    const runtime::Instant now = w.runtime->monotonic_now();
    if (next_tick > now) co_await w.runtime->wait(next_tick - now);
    next_tick = std::max(next_tick, w.runtime->monotonic_now() - interval) + interval;
  };
  for (;;) {
    const Timestamp cursor = w.cursor;
    std::optional<RepeatableTimestamp> bound = co_await w.bound_receiver.wait_for(
        [cursor](const RepeatableTimestamp& b) { return b.ts().nanos() > cursor.nanos() + 1; });
    if (!bound.has_value()) {
      Error e("Document retention bound channel closed");
      co_await errors::report_error(e);
      co_return;
    }
    co_await tick();
    log::trace(kTarget, "go_delete_documents: running, current_bounds: {}..{}",
               w.cursor.display(), bound->display());
    std::optional<Error> failure;
    try {
      const Timestamp now = Timestamp::from_system_time(w.runtime->system_time());
      const Timestamp by_age = now.sub(sync_types::Duration::from_secs(
          static_cast<uint64_t>(knobs::DOCUMENT_RETENTION_DELAY.get().count())));
      const RepeatableTimestamp deletion_bound = bound->prior_ts(std::min(by_age, bound->ts()));
      if (w.cursor >= deletion_bound) {
        log::info(kTarget,
                  "go_delete_documents: cursor exceeds document retention delay ({} > {}); "
                  "pausing",
                  w.cursor.display(), deletion_bound.display());
        co_await w.runtime->wait(
            std::chrono::nanoseconds(w.cursor.ts().nanos() - deletion_bound.ts().nanos()));
        continue;
      }
      quorva::metrics::Timer timer = metrics::retention_delete_documents_timer();
      auto [new_cursor, count] =
          co_await delete_documents(w.persistence, deletion_bound, w.cursor, w.rate_limiter);
      if (new_cursor < w.cursor) {
        throw Error(fmt::format("document retention cursor went backward from {} to {}?",
                                w.cursor.display(), new_cursor.display()));
      }
      w.cursor = new_cursor;
      log::trace(kTarget, "go_delete_documents: processed {} rows up to {}", count,
                 w.cursor.display());
      w.cursor = deletion_bound.prior_ts(w.cursor);
      if (std::optional<runtime::Instant> not_until = w.checkpoint_limiter->check()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            *not_until - w.runtime->monotonic_now());
        log::debug(kTarget, "go_delete_documents: Skipping checkpointing until: {}",
                   runtime::format_duration_short(wait));
      } else {
        log::debug(kTarget, "go_delete_documents: Checkpointing at: {}", w.cursor.display());
        co_await checkpoint(*w.persistence, w.cursor, w.checkpoint_writer, RetentionType::Document,
                            w.bounds, w.snapshot_manager);
      }
      backoff.reset();
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure.has_value()) continue;
    co_await back_off_after_failure(*w.runtime, backoff, *failure, "go_delete_documents");
  }
}

}  // namespace quorva::database::retention
