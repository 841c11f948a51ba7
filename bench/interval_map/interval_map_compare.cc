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

constexpr int kRounds = 5;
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

Figures measure(size_t count, size_t map_lookups) {
  std::mt19937_64 rng(count);
  Fixture f;
  build(f, count, rng);
  check_agree(f, rng);
  // The scan is slow: fewer lookups, same per-lookup figure.
  size_t scan_lookups = std::max<size_t>(20, map_lookups * 1000 / count / 4);
  Figures best;
  uint64_t reported = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<uint8_t>> keys;
    for (size_t i = 0; i < map_lookups; ++i) keys.push_back(key_of(rng()));
    double ours = run_map(f, keys, reported);
    keys.resize(scan_lookups);
    double peer = run_scan(f, keys, reported);
    std::printf("%zuk round %d: map %.0f lookups/s, scan %.0f lookups/s\n", count / 1000, round + 1,
                ours, peer);
    best.map = std::max(best.map, ours);
    best.scan = std::max(best.scan, peer);
  }
  std::printf(
      "%zuk: %.2f intervals reported per lookup\n", count / 1000,
      static_cast<double>(reported) / (kRounds * static_cast<double>(map_lookups + scan_lookups)));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t lookups = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  if (lookups < 1) lookups = 1;
  Figures small = measure(50'000, lookups);
  Figures large = measure(500'000, lookups);
  std::printf(
      "interval map 50k vs scan: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
      small.map, small.scan, small.map / small.scan);
  std::printf(
      "interval map 500k vs scan: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
      large.map, large.scan, large.map / large.scan);
  std::printf(
      "interval map 500k vs 50k: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
      large.map, small.map, large.map / small.map);
  return 0;
}
