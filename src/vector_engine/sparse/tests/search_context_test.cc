#include "vector_engine/sparse/search_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "vector_engine/sparse/inverted_index.h"

namespace quorva::sparse {
namespace {
namespace search_context_test {

namespace fs = std::filesystem;

// Points with a few of 40 dimensions each, negative weights included, offsets with gaps well over
// one search window, and a few points left out.
struct Corpus {
  std::vector<std::pair<PointOffset, SparseVector>> points;

  explicit Corpus(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dims(1, 6);
    std::uniform_int_distribution<DimId> dim(0, 39);
    std::uniform_real_distribution<float> weight(-1.0f, 3.0f);
    std::uniform_int_distribution<int> gap(1, 60);
    PointOffset offset = 0;
    for (int i = 0; i < 3000; ++i) {
      offset += static_cast<PointOffset>(gap(rng));
      if (i % 500 == 499) offset += 25000;
      SparseVector v;
      for (int k = dims(rng); k > 0; --k) {
        v.indices.push_back(dim(rng));
        v.values.push_back(weight(rng));
      }
      v.sort_by_indices();
      v.indices.erase(std::unique(v.indices.begin(), v.indices.end()), v.indices.end());
      v.values.resize(v.indices.size());
      points.emplace_back(offset, std::move(v));
    }
  }

  InvertedIndexRam build() const {
    InvertedIndexBuilder b;
    for (const auto& [offset, v] : points) b.add(offset, v);
    return std::move(b).build();
  }

  // Top `top` scores by brute force over the points that pass, skipping exact zeros when
  // `skip_zero` (the posting-list walk never scores points that share nothing with the query).
  std::vector<float> brute_force(const SparseVector& q, size_t top,
                                 const std::function<bool(PointOffset)>& pass,
                                 bool skip_zero) const {
    std::vector<float> scores;
    for (const auto& [offset, v] : points) {
      if (!pass(offset)) continue;
      const float s = v.score(q);
      if (skip_zero && s == 0.0f) continue;
      scores.push_back(s);
    }
    std::sort(scores.rbegin(), scores.rend());
    if (scores.size() > top) scores.resize(top);
    return scores;
  }
};

std::vector<float> scores_of(const std::vector<ScoredPointOffset>& hits) {
  std::vector<float> out;
  for (const auto& h : hits) out.push_back(h.score);
  return out;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << what << " #" << i;
}

template <typename Index>
void check_against_brute_force(const Corpus& corpus, const Index& index) {
  ScoresMemoryPool pool;
  std::atomic<bool> stop{false};
  std::mt19937 rng(7);
  std::uniform_int_distribution<DimId> dim(0, 45);  // 40..45 are unknown dimensions
  std::uniform_real_distribution<float> value(-0.5f, 2.0f);
  const std::function<bool(PointOffset)> all = [](PointOffset) { return true; };
  const std::function<bool(PointOffset)> some = [](PointOffset p) { return p % 3 == 0; };
  for (int q = 0; q < 60; ++q) {
    SparseVector query;
    for (int k = 1 + q % 7; k > 0; --k) {
      query.indices.push_back(dim(rng));
      // Every other query non-negative, so that the pruning is exercised too.
      const float v = value(rng);
      query.values.push_back(q % 2 == 0 ? std::abs(v) : v);
    }
    query.sort_by_indices();
    query.indices.erase(std::unique(query.indices.begin(), query.indices.end()),
                        query.indices.end());
    query.values.resize(query.indices.size());
    for (const size_t top : {1u, 10u, 100u}) {
      for (const auto* filter : {&all, &some}) {
        const std::string what = "query " + std::to_string(q) + " top " + std::to_string(top) +
                                 (filter == &all ? "" : " filtered");
        SearchContext walk(query, top, index, pool.get(), stop);
        expect_near(scores_of(walk.search(*filter)), corpus.brute_force(query, top, *filter, true),
                    what);

        std::vector<PointOffset> offsets;
        for (const auto& [offset, v] : corpus.points) {
          if ((*filter)(offset)) offsets.push_back(offset);
        }
        std::reverse(offsets.begin(), offsets.end());
        SearchContext plain(query, top, index, pool.get(), stop);
        expect_near(scores_of(plain.plain_search(offsets)),
                    corpus.brute_force(query, top, *filter, false), what + " plain");
      }
    }
  }
  EXPECT_GE(pool.idle(), 1u);
}

TEST(SearchContext, MatchesBruteForceInMemoryAndMapped) {
  const Corpus corpus(42);
  const InvertedIndexRam ram = corpus.build();
  check_against_brute_force(corpus, ram);

  char tmpl[] = "/tmp/quorva-sparse-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    const InvertedIndexMmap mapped = InvertedIndexMmap::convert_and_save(ram, dir);
    check_against_brute_force(corpus, mapped);
  }
  fs::remove_all(dir);
}

TEST(SearchContext, QueryWithoutKnownDimensions) {
  const Corpus corpus(1);
  const InvertedIndexRam ram = corpus.build();
  ScoresMemoryPool pool;
  std::atomic<bool> stop{false};
  const SparseVector query{{100, 200}, {1.0f, 1.0f}};
  SearchContext walk(query, 5, ram, pool.get(), stop);
  EXPECT_TRUE(walk.search([](PointOffset) { return true; }).empty());
  const std::vector<PointOffset> offsets{9, 4, 7};
  SearchContext plain(query, 2, ram, pool.get(), stop);
  const auto hits = plain.plain_search(offsets);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, 0.0f);
  EXPECT_EQ(hits[1].score, 0.0f);
}

TEST(SearchContext, StopFlagShortensTheSearch) {
  const Corpus corpus(3);
  const InvertedIndexRam ram = corpus.build();
  ScoresMemoryPool pool;
  std::atomic<bool> stop{true};
  SearchContext walk({{0, 1}, {1.0f, 1.0f}}, 10, ram, pool.get(), stop);
  EXPECT_TRUE(walk.search([](PointOffset) { return true; }).empty());
  const std::vector<PointOffset> offsets{1, 2, 3};
  SearchContext plain({{0, 1}, {1.0f, 1.0f}}, 10, ram, pool.get(), stop);
  EXPECT_TRUE(plain.plain_search(offsets).empty());
}

}  // namespace search_context_test
}  // namespace
}  // namespace quorva::sparse
