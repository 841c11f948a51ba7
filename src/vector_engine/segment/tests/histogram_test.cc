// Numeric index keys and the value histogram: borders, counts and estimates against brute force.
#include "vector_engine/segment/index/field_index/histogram.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "vector_engine/segment/index/field_index/key_encoding.h"

namespace quorva::segment {
namespace {
namespace histogram_test {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(KeyEncoding, BytesAndOrder) {
  using key_encoding::encode_key;
  EXPECT_EQ(hex(encode_key<int64_t>(1, 5)), "800000000000000100000005");
  EXPECT_EQ(hex(encode_key<int64_t>(-1, 5)), "7fffffffffffffff00000005");
  EXPECT_EQ(hex(encode_key<int64_t>(INT64_MIN, 1)), "000000000000000000000001");
  EXPECT_EQ(hex(encode_key<double>(1.0, 5)), "033ff000000000000000000005");
  EXPECT_EQ(hex(encode_key<double>(-1.0, 5)), "01400fffffffffffff00000005");
  EXPECT_EQ(hex(encode_key<double>(-0.0, 7)), "02000000000000000000000007");
  EXPECT_EQ(encode_key<double>(-0.0, 7), encode_key<double>(0.0, 7));

  const double ordered[] = {NAN, -INFINITY, -1.5, -0.5, 0.0, 0.5, 2.0, INFINITY};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(encode_key<double>(ordered[i], 9), encode_key<double>(ordered[i + 1], 0)) << i;
  EXPECT_LT(encode_key<int64_t>(-2, 9), encode_key<int64_t>(3, 0));
  EXPECT_LT(encode_key<int64_t>(3, 1), encode_key<int64_t>(3, 2));

  auto back = key_encoding::decode_key<double>(encode_key<double>(-0.0, 3));
  EXPECT_EQ(back->first, 0.0);
  EXPECT_FALSE(std::signbit(back->first));
  EXPECT_TRUE(std::isnan(key_encoding::decode_key<double>(encode_key<double>(NAN, 3))->first));
  EXPECT_EQ(key_encoding::decode_key<double>(encode_key<double>(-2.5, 3))->first, -2.5);
  EXPECT_EQ(*key_encoding::decode_key<int64_t>(encode_key<int64_t>(-7, 42)),
            (std::pair<int64_t, uint32_t>{-7, 42}));
  // Corrupt keys decode to nothing.
  EXPECT_FALSE(key_encoding::decode_key<double>(std::string(12, '\0')));
  EXPECT_FALSE(key_encoding::decode_key<double>(std::string(1, '\4') + std::string(12, '\0')));
  EXPECT_FALSE(key_encoding::decode_key<int64_t>(std::string(13, '\0')));
}

// A reference index: the sorted set of pairs, with neighbour lookups over it.
template <typename T>
struct Reference {
  using P = HistogramPoint<T>;
  std::set<P, HistogramPointLess<T>> pairs;
  Histogram<T> h{10000, 0.01};
  std::optional<P> left(const P& p) const {
    auto it = pairs.lower_bound(p);
    if (it == pairs.begin()) return std::nullopt;
    return *std::prev(it);
  }
  std::optional<P> right(const P& p) const {
    auto it = pairs.upper_bound(p);
    if (it == pairs.end()) return std::nullopt;
    return *it;
  }
  void insert(P p) {
    if (!pairs.insert(p).second) return;
    h.insert(
        p, [&](const P& q) { return left(q); }, [&](const P& q) { return right(q); });
  }
  void remove(P p) {
    if (pairs.erase(p) == 0) return;
    h.remove(
        p, [&](const P& q) { return left(q); }, [&](const P& q) { return right(q); });
  }
  size_t count(const Bound<T>& from, const Bound<T>& to) const {
    using K = typename Bound<T>::Kind;
    size_t n = 0;
    for (const P& p : pairs) {
      const bool lo = from.kind == K::kUnbounded ||
                      (from.kind == K::kIncluded ? p.val >= from.value : p.val > from.value);
      const bool hi = to.kind == K::kUnbounded ||
                      (to.kind == K::kIncluded ? p.val <= to.value : p.val < to.value);
      n += lo && hi;
    }
    return n;
  }
  void check_invariants() const {
    const auto& b = h.borders();
    ASSERT_EQ(h.total_count(), pairs.size());
    if (b.size() >= 2) {
      EXPECT_EQ(b.begin()->first, *pairs.begin());
      EXPECT_EQ(std::prev(b.end())->first, *pairs.rbegin());
    }
    size_t sum = 0;
    for (auto it = b.begin(); it != b.end(); ++it) {
      ASSERT_TRUE(pairs.count(it->first));
      auto next = std::next(it);
      if (next != b.end()) {
        ASSERT_EQ(it->second.right, next->second.left);
        // The right count is the number of pairs strictly between the two borders.
        size_t between = 0;
        for (auto p = std::next(pairs.find(it->first)); !(*p == next->first); ++p) ++between;
        ASSERT_EQ(it->second.right, between);
        sum += between + 1;
      }
    }
    if (b.size() >= 2) {
      EXPECT_EQ(sum + 1, pairs.size());
    }
    if (!b.empty()) {
      EXPECT_EQ(b.begin()->second.left, 0u);
      EXPECT_EQ(std::prev(b.end())->second.right, 0u);
    }
  }
};

using IB = Bound<int64_t>;
IB inc(int64_t v) { return IB{IB::Kind::kIncluded, v}; }
IB exc(int64_t v) { return IB{IB::Kind::kExcluded, v}; }

TEST(Histogram, ThirteenAscendingValues) {
  Reference<int64_t> r;
  for (int64_t v = 1; v <= 13; ++v) r.insert({v, static_cast<uint64_t>(v)});
  std::vector<std::tuple<int64_t, size_t, size_t>> borders;
  for (const auto& [p, c] : r.h.borders()) borders.emplace_back(p.val, c.left, c.right);
  EXPECT_EQ(borders, (std::vector<std::tuple<int64_t, size_t, size_t>>{
                         {1, 0, 10}, {12, 10, 0}, {13, 0, 0}}));
  EXPECT_EQ(r.h.estimate(IB{}, IB{}), (std::tuple<size_t, size_t, size_t>{12, 12, 12}));
  EXPECT_EQ(r.h.estimate(inc(7), inc(5)), (std::tuple<size_t, size_t, size_t>{0, 0, 0}));
  EXPECT_EQ(r.h.estimate(exc(5), exc(5)), (std::tuple<size_t, size_t, size_t>{0, 0, 0}));
  EXPECT_EQ(r.h.get_range_by_size(IB{}, 5).value, 12);
  EXPECT_EQ(r.h.get_range_by_size(IB{}, 10).kind, IB::Kind::kUnbounded);

  Histogram<double> empty(10000, 0.01);
  EXPECT_EQ(empty.estimate(Bound<double>{}, Bound<double>{}),
            (std::tuple<size_t, size_t, size_t>{0, 0, 0}));
  EXPECT_EQ(empty.current_bucket_size(), 10u);
}

TEST(Histogram, RandomInsertsAndRemovalsKeepInvariantsAndBoundEstimates) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 4; ++round) {
    Reference<int64_t> r;
    std::vector<HistogramPoint<int64_t>> live;
    for (int step = 0; step < 3000; ++step) {
      if (live.empty() || rng() % 3 != 0) {
        const HistogramPoint<int64_t> p{static_cast<int64_t>(rng() % (round == 0 ? 20 : 2000)) -
                                            (round == 3 ? INT64_MAX / 2 : 0),
                                        rng() % 500};
        if (!r.pairs.count(p)) live.push_back(p);
        r.insert(p);
      } else {
        const size_t i = rng() % live.size();
        r.remove(live[i]);
        live.erase(live.begin() + static_cast<ptrdiff_t>(i));
      }
      if (step % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(r.check_invariants()) << round << " " << step;
      }
    }
    ASSERT_NO_FATAL_FAILURE(r.check_invariants());
    for (int q = 0; q < 200; ++q) {
      const int64_t base = round == 3 ? -(INT64_MAX / 2) : 0;
      const int64_t a = base + static_cast<int64_t>(rng() % 2100) - 50;
      const int64_t b = a + static_cast<int64_t>(rng() % 800);
      const IB from = rng() % 4 == 0 ? IB{} : (rng() % 2 ? inc(a) : exc(a));
      const IB to = rng() % 4 == 0 ? IB{} : (rng() % 2 ? inc(b) : exc(b));
      const auto [mn, ex, mx] = r.h.estimate(from, to);
      const size_t truth = r.count(from, to);
      // Values equal to an excluded bound may count towards the minimum.
      const IB from_closed = from.kind == IB::Kind::kUnbounded ? from : inc(from.value);
      const IB to_closed = to.kind == IB::Kind::kUnbounded ? to : inc(to.value);
      EXPECT_LE(mn, r.count(from_closed, to_closed) + 1) << a << " " << b;
      EXPECT_LE(mn, ex);
      EXPECT_LE(ex, mx);
      // Each pair of borders counts its left border and the values between them.
      EXPECT_GE(mx + 2, truth) << a << " " << b;
    }
  }
}

TEST(Histogram, FloatValuesWithNaN) {
  Reference<double> r;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 500; ++i) {
    const double v = i % 50 == 0 ? NAN : static_cast<double>(rng() % 1000) / 10.0;
    r.insert({v, static_cast<uint64_t>(i)});
  }
  ASSERT_NO_FATAL_FAILURE(r.check_invariants());
  using FB = Bound<double>;
  const auto [mn, ex, mx] = r.h.estimate(FB{FB::Kind::kIncluded, 10}, FB{FB::Kind::kIncluded, 5});
  EXPECT_EQ(mx, 0u);
  // A NaN bound passes the boundary check and estimates without running off the borders.
  EXPECT_EQ(mn, 0u);
  EXPECT_EQ(ex, 0u);
  for (const auto& [from, to] : {std::pair<double, double>{5.0, NAN}, {NAN, 5.0}, {NAN, NAN}}) {
    const auto [a, b, c] = r.h.estimate(FB{FB::Kind::kIncluded, from}, FB{FB::Kind::kIncluded, to});
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    EXPECT_LE(c, r.pairs.size() + 1);
  }
}

}  // namespace histogram_test
}  // namespace
}  // namespace quorva::segment
