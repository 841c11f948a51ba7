#include "indexing/cache/index_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "indexing/cache/tests/fixture.h"

namespace quorva::indexing {
namespace {
namespace index_reader_test {

using namespace testing;

// Keys 1..9 (one byte each); pages of the requested size from the requested interval.
std::shared_ptr<ScriptedReader> nine_keys() {
  return std::make_shared<ScriptedReader>(
      ts(50), [](const Interval& interval, Order order, size_t max) {
        std::vector<IndexEntryPtr> all;
        for (uint8_t k = 1; k <= 9; ++k) {
          if (interval.contains(std::vector<uint8_t>{k})) all.push_back(entry({k}, 10 + k, k));
        }
        if (order == Order::Desc) std::reverse(all.begin(), all.end());
        // Like a persistence snapshot: a page that fills up ends After its last key.
        if (all.size() < max) return IndexPage{all, CursorPosition::end()};
        all.resize(max);
        return IndexPage{all, CursorPosition::after(BinaryKey(all.back()->key.bytes()))};
      });
}

std::vector<uint8_t> scan_keys(std::shared_ptr<ScriptedReader> reader, Interval interval,
                               Order order, size_t page_size) {
  auto stream = index_scan(reader, index_id(1), tablet(1), std::move(interval), order, page_size);
  auto items = cpt::run(cpt::collect_all(std::move(stream)));
  std::vector<uint8_t> out;
  for (const auto& [key, at, document] : items) {
    EXPECT_EQ(at, ts(10 + key.bytes()[0]));
    EXPECT_EQ(document.developer_id(), doc_id(1, key.bytes()[0]).developer_id);
    out.push_back(key.bytes()[0]);
  }
  return out;
}

TEST(IndexScan, ReadsPagesUntilTheEndCursor) {
  struct Case {
    Interval interval;
    Order order;
    size_t page_size;
    std::vector<uint8_t> keys;
    int pages;
  };
  std::vector<Case> cases = {
      {Interval::all(), Order::Asc, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3},
      {Interval::all(), Order::Desc, 4, {9, 8, 7, 6, 5, 4, 3, 2, 1}, 3},
      {range(2, 7), Order::Asc, 2, {2, 3, 4, 5, 6}, 3},
      {range(2, 7), Order::Desc, 2, {6, 5, 4, 3, 2}, 3},
      // A full last page ends with After its last key, which leaves nothing of the interval.
      {range(2, 6), Order::Asc, 2, {2, 3, 4, 5}, 2},
      // ... while keys may still follow in an unbounded one: one more read finds the end.
      {Interval::all(), Order::Asc, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 2},
      {range(3, 4), Order::Desc, 10, {3}, 1},
      // Nothing to read: no page at all.
      {Interval::empty(), Order::Asc, 10, {}, 0},
      {range(5, 5), Order::Desc, 10, {}, 0},
  };
  for (const Case& c : cases) {
    auto reader = nine_keys();
    EXPECT_EQ(scan_keys(reader, c.interval, c.order, c.page_size), c.keys) << c.interval;
    EXPECT_EQ(reader->reads, c.pages) << c.interval;
  }
}

TEST(IndexScan, APageErrorEndsTheStream) {
  auto reader = nine_keys();
  auto stream = index_scan(reader, index_id(1), tablet(1), Interval::all(), Order::Asc, 4);
  auto first = [](common::persistence::Stream<ScannedEntry>& s,
                  std::shared_ptr<ScriptedReader> r) -> runtime::Future<std::string> {
    for (int n = 0; n < 4; ++n) co_await s.next();
    r->fail = true;
    std::string error = "no error";
    try {
      co_await s.next();
    } catch (const errors::Error& e) {
      error = e.display();
    }
    auto after = co_await s.next();
    co_return error + (after ? " then more" : " then end");
  };
  EXPECT_EQ(cpt::run(first(*stream, reader)), "persistence read failed then end");
}

TEST(IndexEntry, EqualityAndSize) {
  auto a = entry({1, 2}, 10, 1, 5);
  EXPECT_TRUE(index_entry_eq(*a, *entry({1, 2}, 10, 1, 5)));
  EXPECT_FALSE(index_entry_eq(*a, *entry({1, 3}, 10, 1, 5)));
  EXPECT_FALSE(index_entry_eq(*a, *entry({1, 2}, 11, 1, 5)));
  EXPECT_FALSE(index_entry_eq(*a, *entry({1, 2}, 10, 1, 6)));
  EXPECT_EQ(index_entry_size(*a), a->key.bytes().capacity() + a->value.packed_len() + 112);

  IndexPage p{{a}, CursorPosition::end()};
  EXPECT_TRUE(index_page_eq(p, IndexPage{{entry({1, 2}, 10, 1, 5)}, CursorPosition::end()}));
  EXPECT_FALSE(index_page_eq(p, IndexPage{{a}, CursorPosition::after(BinaryKey({1, 2}))}));
  EXPECT_FALSE(index_page_eq(p, IndexPage{{a, a}, CursorPosition::end()}));
}

}  // namespace index_reader_test
}  // namespace
}  // namespace quorva::indexing
