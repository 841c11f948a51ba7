// Plain and block-packed posting lists, forward membership and intersections.
#include "vector_engine/segment/index/field_index/full_text_index/posting_list.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace quorva::segment {
namespace {
namespace posting_list_test {

PostingList list_of(const std::vector<uint32_t>& ids) {
  PostingList l;
  for (uint32_t id : ids) l.insert(id);
  return l;
}

std::vector<uint32_t> collect_compressed(std::vector<const CompressedPostingList*> lists,
                                         std::function<bool(uint32_t)> accept) {
  std::vector<uint32_t> out;
  CompressedPostingIntersection it(std::move(lists), std::move(accept));
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

TEST(PostingList, InsertRemoveKeepOrderWithoutRepeats) {
  PostingList l = list_of({5, 1, 9, 5, 3});
  EXPECT_EQ(l.ids(), (std::vector<uint32_t>{1, 3, 5, 9}));
  l.remove(4);
  l.remove(5);
  EXPECT_EQ(l.ids(), (std::vector<uint32_t>{1, 3, 9}));
  EXPECT_TRUE(l.contains(9));
  EXPECT_FALSE(l.contains(5));
}

TEST(CompressedPostingList, ChunksRemaindersAndRoundTrip) {
  struct Case {
    size_t n, chunks, remainder;
  };
  std::mt19937 rng(7);
  for (const Case c : {Case{0, 0, 0},
                       {1, 0, 1},
                       {127, 0, 127},
                       {128, 1, 0},
                       {129, 1, 1},
                       {256, 2, 0},
                       {300, 2, 44}}) {
    std::vector<uint32_t> ids;
    uint32_t v = rng() % 50;
    for (size_t i = 0; i < c.n; ++i) ids.push_back(v += 1 + rng() % (i % 3 == 0 ? 100000 : 7));
    const CompressedPostingList cl(list_of(ids));
    EXPECT_EQ(cl.chunk_count(), c.chunks) << c.n;
    EXPECT_EQ(cl.remainder_size(), c.remainder) << c.n;
    EXPECT_EQ(cl.size(), c.n);
    EXPECT_EQ(cl.to_vector(), ids) << c.n;
    for (uint32_t id : ids) ASSERT_TRUE(cl.contains(id)) << c.n << " " << id;
    for (uint32_t id : ids) {
      ASSERT_FALSE(cl.contains(id + 1) && !std::binary_search(ids.begin(), ids.end(), id + 1));
    }
  }
}

TEST(CompressedPostingList, ConsecutiveBlockIsSixteenBytes) {
  std::vector<uint32_t> ids(128);
  std::iota(ids.begin(), ids.end(), 0);
  const CompressedPostingList cl(list_of(ids));
  EXPECT_EQ(cl.packed_bytes(), 16u);
  EXPECT_TRUE(cl.contains(0));
  EXPECT_TRUE(cl.contains(127));
  EXPECT_FALSE(cl.contains(128));
}

TEST(CompressedPostingVisitor, ForwardProbes) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 1000; ++i) ids.push_back(3 * i);
  const CompressedPostingList cl(list_of(ids));
  CompressedPostingVisitor v(cl);
  EXPECT_FALSE(v.contains_next_and_advance(5));
  EXPECT_TRUE(v.contains_next_and_advance(300));
  EXPECT_FALSE(v.contains_next_and_advance(301));
  EXPECT_FALSE(v.contains_next_and_advance(70000));

  // Every ascending probe sequence answers as plain membership would.
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    CompressedPostingVisitor w(cl);
    uint32_t probe = rng() % 10;
    while (probe < 3100) {
      ASSERT_EQ(w.contains_next_and_advance(probe), probe % 3 == 0 && probe < 3000) << probe;
      probe += rng() % (round < 10 ? 5 : 400);
    }
  }
}

TEST(Intersection, PlainAndCompressed) {
  std::vector<uint32_t> evens, threes, fives;
  for (uint32_t i = 0; i < 2000; ++i) {
    if (i % 2 == 0) evens.push_back(i);
    if (i % 3 == 0) threes.push_back(i);
    if (i % 5 == 0) fives.push_back(i);
  }
  const PostingList a = list_of(evens), b = list_of(threes), c = list_of(fives);
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 2000; i += 30) expected.push_back(i);

  std::vector<uint32_t> plain;
  PostingIntersection all({&a, &b, &c});
  while (auto v = all.next()) plain.push_back(*v);
  EXPECT_EQ(plain, expected);

  const CompressedPostingList ca(a), cb(b), cc(c);
  const std::vector<const CompressedPostingList*> clists = {&ca, &cb, &cc};
  EXPECT_EQ(collect_compressed(clists, [](uint32_t) { return true; }), expected);
  std::vector<uint32_t> odd_tens;
  for (uint32_t v : expected) {
    if (v % 60 != 0) odd_tens.push_back(v);
  }
  EXPECT_EQ(collect_compressed(clists, [](uint32_t v) { return v % 60 != 0; }), odd_tens);

  // One list alone: itself, through the point filter.
  EXPECT_EQ(collect_compressed({&cc}, [](uint32_t v) { return v < 20; }),
            (std::vector<uint32_t>{0, 5, 10, 15}));

  // The caller pulls what it needs; the shortest list drives, whatever the order.
  PostingIntersection pulled({&c, &a, &b});
  EXPECT_EQ(pulled.next(), 0u);
  EXPECT_EQ(pulled.next(), 30u);
  const PostingList one = list_of({7});
  PostingIntersection single({&a, &one});
  EXPECT_FALSE(single.next());
}

}  // namespace posting_list_test
}  // namespace
}  // namespace quorva::segment
