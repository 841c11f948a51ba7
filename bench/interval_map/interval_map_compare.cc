// Point lookups in the subscriber interval map against a linear scan of the same intervals (what
// a subscription manager without the map would do), at 50k and 500k registered intervals.
//
// Keys look like encoded index keys of one indexed 64-bit field: a shared two-byte prefix and
// eight big-endian bytes. Interval widths are drawn so that a key lies in about four intervals
// whatever the count, so both sizes report the same amount and the comparison between them
// measures the cost of finding, not of reporting.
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

// Lookups per second of the map over `keys`; `reported` sums the hits (kept live).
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
    std::vector<Subscriber> b;
    scan(f.intervals, k, b);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) {
      std::fprintf(stderr, "map and scan disagree\n");
      std::abort();
    }
  }
}

struct Figures {
  double map = 0;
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

// A timed round of map lookups, after an untimed quarter round of other keys: each size is
// measured with its own nodes in the caches, not with what the bench ran just before.
double map_round(Size& s, size_t map_lookups) {
  uint64_t ignored = 0;
  run_map(s.fixture, s.keys(std::max<size_t>(1, map_lookups / 4)), ignored);
  auto keys = s.keys(map_lookups);
  double rate = run_map(s.fixture, keys, s.reported);
  s.lookups += map_lookups;
  s.best.map = std::max(s.best.map, rate);
  return rate;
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
    double map[2];
    for (int i = 0; i < 2; ++i) map[i] = map_round(*order[i], lookups);
    for (int i = 0; i < 2; ++i) {
      double scan = scan_round(*order[i], lookups);
      std::printf("%zuk round %d: map %.0f lookups/s, scan %.0f lookups/s\n", order[i]->count / 1000,
                  round + 1, map[i], scan);
    }
  }
  for (Size* s : {&small, &large}) {
    std::printf("%zuk: %.2f intervals reported per lookup\n", s->count / 1000,
                static_cast<double>(s->reported) / static_cast<double>(s->lookups));
  }
  std::printf(
      "interval map 50k vs scan: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
      small.best.map, small.best.scan, small.best.map / small.best.scan);
  std::printf(
      "interval map 500k vs scan: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
      large.best.map, large.best.scan, large.best.map / large.best.scan);
  std::printf(
      "interval map 500k vs 50k: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
      large.best.map, small.best.map, large.best.map / small.best.map);
  return 0;
}
