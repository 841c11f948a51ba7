// Finding the subscriptions a commit invalidates: the subscription manager's advance over the
// write log (interval map per index) against a linear scan of every subscription's read set.
//
// One index holds 100k point subscriptions (one key each) and 1k range subscriptions. Each
// commit writes 10 keys of that index: half of them keys that point subscriptions read, half
// random keys. Ours is `SubscriptionManager::advance_log` over one commit (matching, unregistering
// the overlapped subscribers, waking them); the peer tests every write key against every
// subscription's interval set, as a manager without the interval map would. Subscriptions that a
// commit invalidates are registered again afterwards, outside the timed part, so every commit
// meets the full set. Both must find the same subscribers for every commit.
//
//   subscriptions_compare [commits per round]
// Prints one line per round, then the comparison line (best rounds).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "database/subscription_manager.h"
#include "runtime/testing.h"

namespace {

using namespace quorva;  // NOLINT
using common::interval::BinaryKey;
using common::interval::End;
using common::interval::Interval;
using common::interval::StartIncluded;
using database::DatabaseIndexWrite;
using database::IndexKeyWrites;
using database::ReadSet;
using database::Subscription;
using database::SubscriptionManager;
using database::TabletIndexName;
using database::Token;
using database::WriteInIndex;
using database::WriteSource;
using sync_types::Timestamp;
using Clock = std::chrono::steady_clock;

constexpr size_t kPointSubscriptions = 100'000;
constexpr size_t kRangeSubscriptions = 1'000;
constexpr size_t kWritesPerCommit = 10;
constexpr int kRounds = 5;

std::vector<uint8_t> key_of(uint64_t n) {
  std::vector<uint8_t> out = {0x10, 0x01};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  return out;
}

TabletIndexName index() {
  value::TabletId t;
  t.bytes.fill(0x42);
  return TabletIndexName::create(t, "by_n");
}

value::ResolvedDocumentId doc() {
  value::TabletId t;
  t.bytes.fill(0x42);
  std::array<uint8_t, 16> internal{};
  internal.fill(0x11);
  return value::ResolvedDocumentId{
      t, value::DeveloperDocumentId(value::TableNumber::try_from(7), value::InternalId(internal))};
}

std::shared_ptr<const ReadSet> reads_of(const Interval& interval) {
  database::TransactionReadSet reads;
  reads.record_indexed_derived(index(), common::types::IndexedFields(), interval);
  return std::make_shared<const ReadSet>(std::move(reads).into_read_set());
}

struct Sub {
  std::shared_ptr<const ReadSet> reads;
  std::optional<Subscription> handle;
};

struct Bench {
  std::shared_ptr<runtime::TestRuntime> rt = runtime::TestRuntime::make(1);
  database::WriteLogHandles log = database::new_write_log(Timestamp::from_u64(1'000'000'000));
  std::unique_ptr<SubscriptionManager> manager;
  std::vector<Sub> subs;                                     // by our own number
  std::multimap<std::vector<uint8_t>, size_t> point_by_key;  // point key -> our number
  std::vector<uint64_t> point_keys;
  uint64_t next_ts = 1'000'000'000;
  std::mt19937_64 rng{7};

  Bench() {
    manager = std::make_unique<SubscriptionManager>(
        0, log.reader,
        std::make_shared<database::RetentionCoordinator>(1, Timestamp::from_u64(next_ts),
                                                         log.owner),
        Timestamp::from_u64(next_ts), database::InvalidationMetricCallback::make(), rt);
    for (size_t i = 0; i < kPointSubscriptions; ++i) {
      uint64_t k = rng();
      point_keys.push_back(k);
      point_by_key.emplace(key_of(k), subs.size());
      add(reads_of(Interval::singleton(BinaryKey(key_of(k)))));
    }
    // Ranges of up to 1/100000 of the key space each: a random write meets about one in ten.
    const uint64_t max_width = ~uint64_t{0} / 100'000;
    for (size_t i = 0; i < kRangeSubscriptions; ++i) {
      uint64_t start = rng() % (~uint64_t{0} - max_width);
      uint64_t end = start + 1 + rng() % max_width;
      add(reads_of(Interval(StartIncluded(BinaryKey(key_of(start))),
                            End::excluded(BinaryKey(key_of(end))))));
    }
  }

  void add(std::shared_ptr<const ReadSet> reads) {
    subs.push_back(Sub{std::move(reads), std::nullopt});
    subscribe(subs.size() - 1);
  }

  void subscribe(size_t n) {
    Timestamp at = manager->processed_ts();
    auto [subscription, sender] = Subscription::make(at);
    auto id = manager->subscribe(Token(subs[n].reads, at), std::move(sender), false);
    if (!id) std::abort();
    subs[n].handle.emplace(std::move(subscription));
  }

  // One commit of 10 writes at the next timestamp; returns its keys.
  std::vector<std::vector<uint8_t>> commit() {
    std::vector<std::vector<uint8_t>> keys;
    std::vector<DatabaseIndexWrite> writes;
    for (size_t i = 0; i < kWritesPerCommit; ++i) {
      uint64_t k = i % 2 == 0 ? point_keys[rng() % point_keys.size()] : rng();
      keys.push_back(key_of(k));
      writes.push_back(DatabaseIndexWrite{std::nullopt, common::index::IndexKeyBytes(key_of(k)),
                                          std::nullopt, doc()});
    }
    next_ts += 1'000'000;  // 1 ms apart
    Timestamp at = Timestamp::from_u64(next_ts);
    IndexKeyWrites out;
    out.database.emplace_back(
        index(),
        std::make_shared<const WriteInIndex<DatabaseIndexWrite>>(
            WriteInIndex<DatabaseIndexWrite>{at, std::move(writes), WriteSource::system("bench")}));
    log.writer.append(at, std::move(out));
    return keys;
  }

  // The subscriptions (our numbers) whose reads contain one of the keys: every subscription,
  // every key.
  std::set<size_t> scan(const std::vector<std::vector<uint8_t>>& keys) const {
    std::set<size_t> hit;
    for (size_t n = 0; n < subs.size(); ++n) {
      for (const auto& [name, index_reads] : subs[n].reads->indexed()) {
        for (const auto& k : keys) {
          if (index_reads.intervals.contains(k)) {
            hit.insert(n);
            break;
          }
        }
      }
    }
    return hit;
  }

  // The subscriptions the manager unregistered; they are registered again (untimed). Only the
  // subscriptions that could hold a written key are looked at (the points at those keys and
  // every range); the manager's count of registrations confirms that nothing else went.
  std::set<size_t> collect_and_resubscribe(const std::vector<std::vector<uint8_t>>& keys,
                                           size_t registered_before) {
    std::set<size_t> candidates;
    for (const auto& k : keys) {
      auto [lo, hi] = point_by_key.equal_range(k);
      for (auto it = lo; it != hi; ++it) candidates.insert(it->second);
    }
    for (size_t n = kPointSubscriptions; n < subs.size(); ++n) candidates.insert(n);
    std::set<size_t> hit;
    for (size_t n : candidates) {
      if (!subs[n].handle->current_ts()) hit.insert(n);
    }
    if (registered_before - manager->num_subscribers() != hit.size()) {
      std::fprintf(stderr, "manager unregistered subscriptions that read no written key\n");
      std::abort();
    }
    for (size_t n : hit) subscribe(n);
    // The replaced handles' close waits report in; their keys find reused or empty slots.
    rt->run_until_idle();
    while (auto key = manager->take_closed_key()) manager->remove(*key);
    return hit;
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t commits = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  if (commits < 1) commits = 1;
  Bench bench;
  // The scan costs about 1000 times more per commit: it gets fewer commits, same per-commit figure.
  size_t scan_commits = std::max<size_t>(5, commits / 200);
  double best_ours = 0;
  double best_peer = 0;
  uint64_t invalidated = 0;
  for (int round = 0; round < kRounds; ++round) {
    double ours_secs = 0;
    for (size_t c = 0; c < commits; ++c) {
      auto keys = bench.commit();
      Timestamp target = bench.log.reader.max_ts();
      const size_t registered = bench.manager->num_subscribers();
      auto t0 = Clock::now();
      bench.manager->advance_log(target);
      ours_secs += std::chrono::duration<double>(Clock::now() - t0).count();
      std::set<size_t> ours = bench.collect_and_resubscribe(keys, registered);
      invalidated += ours.size();
      // The answers must agree, or the figures mean nothing (checked on the scan's commits).
      if (c < scan_commits && ours != bench.scan(keys)) {
        std::fprintf(stderr, "manager and scan disagree\n");
        return 1;
      }
    }
    double peer_secs = 0;
    for (size_t c = 0; c < scan_commits; ++c) {
      auto keys = bench.commit();
      auto t0 = Clock::now();
      std::set<size_t> hit = bench.scan(keys);
      peer_secs += std::chrono::duration<double>(Clock::now() - t0).count();
      // Keep the manager in step with the log (untimed).
      const size_t registered = bench.manager->num_subscribers();
      bench.manager->advance_log(bench.log.reader.max_ts());
      if (bench.collect_and_resubscribe(keys, registered) != hit) {
        std::fprintf(stderr, "manager and scan disagree\n");
        return 1;
      }
    }
    double ours = static_cast<double>(commits) / ours_secs;
    double peer = static_cast<double>(scan_commits) / peer_secs;
    std::printf("round %d: manager %.0f commits/s, scan %.1f commits/s\n", round + 1, ours, peer);
    best_ours = std::max(best_ours, ours);
    best_peer = std::max(best_peer, peer);
  }
  std::printf("%.2f subscriptions invalidated per commit, %zu point and %zu range subscriptions\n",
              static_cast<double>(invalidated) / (kRounds * static_cast<double>(commits)),
              kPointSubscriptions, kRangeSubscriptions);
  std::printf("subscriptions: ours %.0f, peer %.1f, ratio %.1f (commits/s, higher is better)\n",
              best_ours, best_peer, best_ours / best_peer);
  return 0;
}
