// Point lookups in the subscriber interval map against a linear scan of the same intervals (what
// a subscription manager without the map would do), at 50k and 500k registered intervals.
//
// Keys look like encoded index keys of one indexed 64-bit field: a shared two-byte prefix and
// eight big-endian bytes. Interval widths are drawn so that a key lies in about four intervals
// whatever the count, so both sizes report the same amount and the comparison between them
// measures the cost of finding, not of reporting.
//
// The comparison lines time the map the way the server's invalidation path uses it: the
// subscription manager looks up every key a range of commits wrote to an index in one batched
// query (`query_batch`, 256 keys at a time), which walks a group of lookups down the tree
// together so that their cache misses overlap. The figures of one `query` per key are printed
// too, on lines of their own marked "single lookups". The scan is the same either way.
//
//   interval_map_compare [lookups of the map per round]
// Prints one line per round and size, then one comparison line per configuration (best rounds).
// The two sizes are built first and their rounds interleaved.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "interval_map/interval_map.h"

namespace {

using quorva::common::interval::BinaryKey;
using quorva::common::interval::End;
using quorva::common::interval::Interval;
using quorva::common::interval::KeyBytes;
using quorva::common::interval::StartIncluded;
using quorva::interval_map::InsertResult;
using quorva::interval_map::IntervalMap;
using quorva::interval_map::Subscriber;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr double kAverageCover = 4.0;

std::vector<uint8_t> key_of(uint64_t n) {
  std::vector<uint8_t> out = {0x10, 0x01};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  return out;
}

struct Registered {
  Subscriber subscriber;
  Interval interval;
};

struct Fixture {
  std::vector<Registered> intervals;
  IntervalMap map{42};
};

void build(Fixture& f, size_t count, std::mt19937_64& rng) {
  // Mean width = cover × (key space / count).
  const double max_width =
      2.0 * kAverageCover * (18446744073709551615.0 / static_cast<double>(count));
  std::uniform_real_distribution<double> width(0, max_width);
  for (size_t i = 0; i < count; ++i) {
    uint64_t start = rng();
    double w = width(rng);
    uint64_t end = start + static_cast<uint64_t>(w);
    Interval iv = end <= start ? Interval(StartIncluded(BinaryKey(key_of(start))), End::unbounded())
                               : Interval(StartIncluded(BinaryKey(key_of(start))),
                                          End::excluded(BinaryKey(key_of(end))));
    // Subscriptions usually read several intervals: four per subscriber.
    Subscriber s = i / 4;
    f.intervals.push_back({s, iv});
  }
  for (size_t i = 0; i < count; i += 4) {
    std::vector<Interval> group;
    for (size_t j = i; j < std::min(count, i + 4); ++j) group.push_back(f.intervals[j].interval);
    if (f.map.insert(f.intervals[i].subscriber, std::move(group)) != InsertResult::Ok) std::abort();
  }
}

void scan(const std::vector<Registered>& all, KeyBytes key, std::vector<Subscriber>& out) {
  for (const auto& r : all) {
    if (r.interval.contains(key)) out.push_back(r.subscriber);
  }
}

// Keys per batched query: what the subscription manager hands the map at a time.
constexpr size_t kBatchKeys = 256;

// Lookups per second of the map over `keys`, a batch of `kBatchKeys` at a time (the way the
// subscription manager looks up the keys of a range of commits); `reported` sums the hits (kept
// live).
double run_map_batched(const Fixture& f, const std::vector<std::vector<uint8_t>>& keys,
                       uint64_t& reported) {
  std::vector<Subscriber> out;
  std::vector<KeyBytes> batch;
  batch.reserve(kBatchKeys);
  auto t0 = Clock::now();
  for (size_t first = 0; first < keys.size(); first += kBatchKeys) {
    batch.clear();
    for (size_t i = first; i < keys.size() && i < first + kBatchKeys; ++i) batch.push_back(keys[i]);
    out.clear();
    f.map.query_batch(batch, [&](size_t, Subscriber s) { out.push_back(s); });
    reported += out.size();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(keys.size()) / secs;
}

// Likewise, one `query` per key.
double run_map(const Fixture& f, const std::vector<std::vector<uint8_t>>& keys,
               uint64_t& reported) {
  std::vector<Subscriber> out;
  auto t0 = Clock::now();
  for (const auto& k : keys) {
    out.clear();
    f.map.query(k, [&](Subscriber s) { out.push_back(s); });
    reported += out.size();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(keys.size()) / secs;
}

double run_scan(const Fixture& f, const std::vector<std::vector<uint8_t>>& keys,
                uint64_t& reported) {
  std::vector<Subscriber> out;
  auto t0 = Clock::now();
  for (const auto& k : keys) {
    out.clear();
    scan(f.intervals, k, out);
    reported += out.size();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(keys.size()) / secs;
}

// Both sides must report the same subscribers, or the figures mean nothing.
void check_agree(const Fixture& f, std::mt19937_64& rng) {
  for (int i = 0; i < 50; ++i) {
    auto k = key_of(rng());
    std::vector<Subscriber> a = f.map.query(k);
    std::vector<Subscriber> batched;
    KeyBytes one[] = {k};
    f.map.query_batch(one, [&](size_t, Subscriber s) { batched.push_back(s); });
    std::vector<Subscriber> b;
    scan(f.intervals, k, b);
    std::sort(a.begin(), a.end());
    std::sort(batched.begin(), batched.end());
    std::sort(b.begin(), b.end());
    if (a != b || batched != b) {
      std::fprintf(stderr, "map and scan disagree\n");
      std::abort();
    }
  }
}

struct Figures {
  double map = 0;  // batched lookups
  double single = 0;
  double scan = 0;
};

// One configuration: its intervals, its key generator and its best rounds.
struct Size {
  explicit Size(size_t n) : count(n), rng(n) {
    build(fixture, count, rng);
    check_agree(fixture, rng);
  }
  std::vector<std::vector<uint8_t>> keys(size_t n) {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(key_of(rng()));
    return out;
  }
  size_t count;
  std::mt19937_64 rng;
  Fixture fixture;
  Figures best;
  uint64_t reported = 0;
  uint64_t lookups = 0;
};

struct MapRates {
  double batched, single;
};

// A timed round of batched map lookups and one of single ones (which first alternates with the
// round), each after an untimed quarter round of other keys: each size is measured with its own
// nodes in the caches, not with what the bench ran just before.
MapRates map_round(Size& s, size_t map_lookups, int round) {
  MapRates rates{};
  for (int pass = 0; pass < 2; ++pass) {
    bool batched = (pass + round) % 2 == 0;
    auto run = batched ? run_map_batched : run_map;
    uint64_t ignored = 0;
    run(s.fixture, s.keys(std::max<size_t>(1, map_lookups / 4)), ignored);
    auto keys = s.keys(map_lookups);
    double rate = run(s.fixture, keys, s.reported);
    s.lookups += map_lookups;
    if (batched) {
      rates.batched = rate;
      s.best.map = std::max(s.best.map, rate);
    } else {
      rates.single = rate;
      s.best.single = std::max(s.best.single, rate);
    }
  }
  return rates;
}

double scan_round(Size& s, size_t map_lookups) {
  // The scan is slow: fewer lookups, same per-lookup figure.
  size_t scan_lookups = std::max<size_t>(20, map_lookups * 1000 / s.count / 4);
  auto keys = s.keys(scan_lookups);
  double rate = run_scan(s.fixture, keys, s.reported);
  s.lookups += scan_lookups;
  s.best.scan = std::max(s.best.scan, rate);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  size_t lookups = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  if (lookups < 1) lookups = 1;
  Size small(50'000);
  Size large(500'000);
  // The sizes' rounds alternate, and so does which of the two goes first, so that a burst of
  // load from outside the bench meets both sizes alike rather than one of them.
  for (int round = 0; round < kRounds; ++round) {
    Size* order[2] = {&small, &large};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    MapRates map[2];
    for (int i = 0; i < 2; ++i) map[i] = map_round(*order[i], lookups, round);
    for (int i = 0; i < 2; ++i) {
      double scan = scan_round(*order[i], lookups);
      std::printf("%zuk round %d: map %.0f lookups/s batched, %.0f single, scan %.0f lookups/s\n",
                  order[i]->count / 1000, round + 1, map[i].batched, map[i].single, scan);
    }
  }
  for (Size* s : {&small, &large}) {
    std::printf("%zuk: %.2f intervals reported per lookup\n", s->count / 1000,
                static_cast<double>(s->reported) / static_cast<double>(s->lookups));
  }
  auto line = [](const char* topic, double ours, double peer) {
    std::printf("interval map %s: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
                topic, ours, peer, ours / peer);
  };
  line("50k vs scan", small.best.map, small.best.scan);
  line("500k vs scan", large.best.map, large.best.scan);
  line("500k vs 50k", large.best.map, small.best.map);
  // The same with one `query` per key, for information.
  line("50k vs scan (single lookups)", small.best.single, small.best.scan);
  line("500k vs scan (single lookups)", large.best.single, large.best.scan);
  line("500k vs 50k (single lookups)", large.best.single, small.best.single);
  return 0;
}
