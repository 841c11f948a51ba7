#include "common/interval/interval.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorva::common::interval {
namespace {
namespace interval_test {

using Bytes = std::vector<uint8_t>;

BinaryKey k(Bytes b) { return BinaryKey(std::move(b)); }
Interval iv(Bytes s, std::optional<Bytes> e) {
  return Interval(StartIncluded(k(std::move(s))),
                  e ? End::excluded(k(std::move(*e))) : End::unbounded());
}
template <class T>
std::string text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(BinaryKeyTest, OrderIsUnsignedBytewiseWithPrefixFirst) {
  EXPECT_LT(k({}), k({0x00}));
  EXPECT_LT(k({0x01}), k({0x01, 0x00}));
  EXPECT_LT(k({0x7F}), k({0x80}));  // unsigned: 0x80 is not negative
  EXPECT_LT(k({0x01, 0xFF}), k({0x02}));
  EXPECT_EQ(k({0x05, 0x06}), k({0x05, 0x06}));
}

TEST(BinaryKeyTest, Increment) {
  struct Case {
    Bytes in;
    std::optional<Bytes> out;
  };
  const Case cases[] = {
      {{0x01, 0x02}, Bytes{0x01, 0x03}},
      {{0x01, 0xFF}, Bytes{0x02}},
      {{0x01, 0xFF, 0xFF}, Bytes{0x02}},
      {{0x00}, Bytes{0x01}},
      {{0xFF, 0xFF}, std::nullopt},
      {{0xFF}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = k(c.in).increment();
    ASSERT_EQ(got.has_value(), c.out.has_value()) << text(k(c.in));
    if (got) {
      EXPECT_EQ(got->key, *c.out) << text(k(c.in));
    }
  }
}

TEST(IntervalTest, PrefixCoversExactlyTheKeysStartingWithIt) {
  EXPECT_EQ(Interval::prefix(k({})), Interval::all());
  EXPECT_EQ(Interval::prefix(k({0xFF})), iv({0xFF}, std::nullopt));
  Interval p = Interval::prefix(k({0x01, 0xFF}));
  EXPECT_EQ(p, iv({0x01, 0xFF}, Bytes{0x02}));
  EXPECT_TRUE(p.contains(Bytes{0x01, 0xFF}));
  EXPECT_TRUE(p.contains(Bytes{0x01, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(p.contains(Bytes{0x01, 0xFE, 0xFF}));
  EXPECT_FALSE(p.contains(Bytes{0x02}));
}

TEST(IntervalTest, SingletonContainsOnlyItsKey) {
  Interval s = Interval::singleton(k({0x03, 0x04}));
  EXPECT_EQ(s, iv({0x03, 0x04}, Bytes{0x03, 0x04, 0x00}));
  EXPECT_TRUE(s.is_singleton());
  EXPECT_TRUE(s.contains(Bytes{0x03, 0x04}));
  EXPECT_FALSE(s.contains(Bytes{0x03, 0x04, 0x00}));
  EXPECT_FALSE(s.contains(Bytes{0x03}));
  EXPECT_TRUE(Interval::singleton(k({})).is_singleton());

  EXPECT_FALSE(iv({0x03}, Bytes{0x03, 0x01}).is_singleton());
  EXPECT_FALSE(iv({0x03}, Bytes{0x04, 0x00}).is_singleton());
  EXPECT_FALSE(iv({0x03}, Bytes{0x03, 0x00, 0x00}).is_singleton());
  EXPECT_FALSE(iv({0x03}, std::nullopt).is_singleton());
}

TEST(IntervalTest, EmptinessAndBounds) {
  EXPECT_TRUE(Interval::empty().is_empty());
  EXPECT_FALSE(Interval::all().is_empty());
  EXPECT_TRUE(iv({0x02}, Bytes{0x01}).is_empty());
  EXPECT_TRUE(iv({0x02}, Bytes{0x02}).is_empty());
  EXPECT_FALSE(iv({0x02}, Bytes{0x02, 0x00}).is_empty());
  EXPECT_FALSE(iv({0xFF, 0xFF}, std::nullopt).is_empty());

  Interval i = iv({0x02}, Bytes{0x05});
  EXPECT_TRUE(i.contains(Bytes{0x02}));
  EXPECT_TRUE(i.contains(Bytes{0x04, 0xFF}));
  EXPECT_FALSE(i.contains(Bytes{0x05}));
  EXPECT_FALSE(i.contains(Bytes{0x01, 0xFF}));
  EXPECT_TRUE(Interval::all().contains(Bytes{}));
  EXPECT_FALSE(Interval::empty().contains(Bytes{}));

  EXPECT_LT(End::excluded(k({0xFF, 0xFF})), End::unbounded());
  EXPECT_EQ(End::unbounded(), End::unbounded());
  EXPECT_EQ(End::after_prefix(k({0xFF})), End::unbounded());
}

TEST(IntervalTest, ContainsCursor) {
  EXPECT_TRUE(Interval::empty().contains_cursor(CursorPosition::end()));
  Interval i = iv({0x02}, Bytes{0x05});
  EXPECT_TRUE(i.contains_cursor(CursorPosition::after(k({0x03}))));
  EXPECT_FALSE(i.contains_cursor(CursorPosition::after(k({0x05}))));
}

TEST(IntervalTest, SplitAtCursor) {
  struct Case {
    const char* name;
    Interval whole;
    CursorPosition at;
    Order order;
    Interval read;
    Interval unread;
  };
  const Case cases[] = {
      {"end", iv({0x01}, Bytes{0x09}), CursorPosition::end(), Order::Asc, iv({0x01}, Bytes{0x09}),
       Interval::empty()},
      {"end desc", iv({0x01}, std::nullopt), CursorPosition::end(), Order::Desc,
       iv({0x01}, std::nullopt), Interval::empty()},
      {"asc middle", iv({0x01}, Bytes{0x09}), CursorPosition::after(k({0x03, 0x10})), Order::Asc,
       iv({0x01}, Bytes{0x03, 0x11}), iv({0x03, 0x11}, Bytes{0x09})},
      {"asc unbounded", iv({0x01}, std::nullopt), CursorPosition::after(k({0x03, 0xFF})),
       Order::Asc, iv({0x01}, Bytes{0x04}), iv({0x04}, std::nullopt)},
      // The increment reaches the end: nothing is left.
      {"asc increment at end", iv({0x01}, Bytes{0x04}), CursorPosition::after(k({0x03, 0xFF})),
       Order::Asc, iv({0x01}, Bytes{0x04}), Interval::empty()},
      {"asc increment past end", iv({0x01}, Bytes{0x03, 0x7F, 0x05}),
       CursorPosition::after(k({0x03, 0x7F})), Order::Asc, iv({0x01}, Bytes{0x03, 0x7F, 0x05}),
       Interval::empty()},
      {"asc no increment", iv({0x01}, std::nullopt), CursorPosition::after(k({0xFF, 0xFF})),
       Order::Asc, iv({0x01}, std::nullopt), Interval::empty()},
      {"desc", iv({0x01}, Bytes{0x09}), CursorPosition::after(k({0x05})), Order::Desc,
       iv({0x05}, Bytes{0x09}), iv({0x01}, Bytes{0x05})},
      // A cursor outside the interval leaves the parts inside it.
      {"asc before start", iv({0x05}, Bytes{0x09}), CursorPosition::after(k({0x02})), Order::Asc,
       Interval::empty(), iv({0x05}, Bytes{0x09})},
      {"asc past end", iv({0x05}, Bytes{0x09}), CursorPosition::after(k({0x0A})), Order::Asc,
       iv({0x05}, Bytes{0x09}), Interval::empty()},
      {"desc before start", iv({0x05}, Bytes{0x09}), CursorPosition::after(k({0x02})), Order::Desc,
       iv({0x05}, Bytes{0x09}), Interval::empty()},
      {"desc past end", iv({0x05}, Bytes{0x09}), CursorPosition::after(k({0x0A})), Order::Desc,
       Interval::empty(), iv({0x05}, Bytes{0x09})},
  };
  for (const auto& c : cases) {
    auto [read, unread] = c.whole.split(c.at, c.order);
    EXPECT_EQ(read, c.read) << c.name << ": " << read;
    EXPECT_EQ(unread, c.unread) << c.name << ": " << unread;
  }
}

TEST(IntervalTest, SplitPartsCoverTheIntervalWithoutOverlap) {
  // Every key of the small universe below lands in exactly one part, and the cursor key and
  // everything before it (in the read's order) in the read part.
  std::vector<Bytes> universe;
  for (int a : {0x00, 0x01, 0x02, 0xFF}) {
    universe.push_back({static_cast<uint8_t>(a)});
    for (int b : {0x00, 0x01, 0x02, 0xFF})
      universe.push_back({static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
  }
  universe.push_back({});
  Interval whole = iv({0x00, 0x02}, Bytes{0xFF, 0x01});
  // Cursors outside the interval included: the parts never reach beyond it.
  for (const auto& cursor : universe) {
    for (Order order : {Order::Asc, Order::Desc}) {
      auto [read, unread] = whole.split_after(cursor, order);
      for (const auto& key : universe) {
        bool in_whole = whole.contains(key);
        EXPECT_EQ(read.contains(key) + unread.contains(key), in_whole ? 1 : 0)
            << text(k(key)) << " at " << text(k(cursor)) << ' ' << order;
        if (!in_whole || !whole.contains(cursor)) continue;
        auto cmp = compare_keys(key, cursor);
        if (order == Order::Asc ? cmp <= 0 : cmp >= 0) {
          EXPECT_TRUE(read.contains(key));
        }
      }
    }
  }
}

TEST(IntervalTest, RefRoundTripAndDebugTexts) {
  Interval i = iv({0x01}, Bytes{0x02, 0x03});
  EXPECT_EQ(i.as_ref().to_owned(), i);
  EXPECT_EQ(Interval::all().as_ref().to_owned(), Interval::all());
  EXPECT_EQ(text(Order::Asc), "Asc");
  EXPECT_EQ(text(Order::Desc), "Desc");
  EXPECT_EQ(text(CursorPosition::end()), "End");
  EXPECT_EQ(text(CursorPosition::after(k({1, 255}))), "After([1, 255])");
}

}  // namespace interval_test
}  // namespace
}  // namespace quorva::common::interval
