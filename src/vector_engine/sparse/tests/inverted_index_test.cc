#include "vector_engine/sparse/inverted_index.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "vector_engine/common/file_operations.h"
#include "vector_engine/common/io_error.h"

namespace quorva::sparse {
namespace {
namespace inverted_index_test {

namespace fs = std::filesystem;
constexpr float kInf = std::numeric_limits<float>::infinity();

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorva-sparse-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<PostingElement> list_of(const std::optional<PostingListIterator>& it) {
  if (!it) return {};
  const auto rest = it->remaining_elements();
  return {rest.begin(), rest.end()};
}

InvertedIndexRam sample_index() {
  InvertedIndexBuilder b;
  b.add(3, {{0, 2}, {1.0f, 5.0f}});
  b.add(1, {{0, 2}, {4.0f, -1.0f}});
  b.add(7, {{0}, {2.0f}});
  // Dimension 1 stays empty between used ones.
  return std::move(b).build();
}

TEST(PostingList, BuilderSortsAndBoundsFollowingWeights) {
  const InvertedIndexRam ram = sample_index();
  ASSERT_EQ(ram.postings.size(), 3u);
  EXPECT_EQ(ram.vector_count, 3u);
  EXPECT_EQ(ram.postings[0].elements,
            (std::vector<PostingElement>{{1, 4.0f, 2.0f}, {3, 1.0f, 2.0f}, {7, 2.0f, -kInf}}));
  EXPECT_TRUE(ram.postings[1].elements.empty());
  EXPECT_EQ(ram.postings[2].elements,
            (std::vector<PostingElement>{{1, -1.0f, 5.0f}, {3, 5.0f, -kInf}}));
}

TEST(PostingList, UpsertKeepsBounds) {
  PostingList list;
  for (PointOffset p : {10u, 20u, 30u, 40u}) list.upsert({p, 1.0f});
  // Inserting in the middle with a weight above every later one raises the bounds to its left
  // up to and including the first element at least that heavy.
  list.elements[0].weight = 9.0f;
  list.upsert({25, 5.0f});
  EXPECT_EQ(list.elements, (std::vector<PostingElement>{{10, 9.0f, 5.0f},
                                                        {20, 1.0f, 5.0f},
                                                        {25, 5.0f, 1.0f},
                                                        {30, 1.0f, 1.0f},
                                                        {40, 1.0f, -kInf}}));
  const auto before = list.elements;
  list.upsert({30, 1.0f});  // the same weight: nothing changes
  EXPECT_EQ(list.elements, before);
  list.upsert({40, 7.0f});  // raising the last weight
  EXPECT_EQ(list.elements[3].max_following_weight, 7.0f);
  EXPECT_EQ(list.elements[2].max_following_weight, 7.0f);
  EXPECT_EQ(list.elements[0].max_following_weight, 7.0f);
  for (size_t i = 0; i + 1 < list.elements.size(); ++i) {
    for (size_t j = i + 1; j < list.elements.size(); ++j) {
      EXPECT_GE(list.elements[i].max_following_weight, list.elements[j].weight);
    }
  }
}

TEST(PostingList, IteratorSkipAndAdvance) {
  const std::vector<PostingElement> elements{{2, 1.0f}, {5, 1.0f}, {9, 1.0f}};
  PostingListIterator it(elements);
  EXPECT_EQ(it.skip_to(5)->point_offset, 5u);
  EXPECT_EQ(it.position(), 1u);
  EXPECT_FALSE(it.skip_to(2));  // below the current element: stays
  EXPECT_EQ(it.position(), 1u);
  EXPECT_FALSE(it.skip_to(6));
  EXPECT_EQ(it.position(), 2u);
  it.advance_by(100);
  EXPECT_TRUE(it.exhausted());
  EXPECT_FALSE(it.skip_to(9));
  EXPECT_EQ(it.position(), 3u);
}

TEST(InvertedIndexRam, UpsertBeyondListsAddsEmptyOnes) {
  InvertedIndexRam ram;
  ram.upsert(4, {{3}, {1.5f}});
  ASSERT_EQ(ram.postings.size(), 4u);
  EXPECT_TRUE(ram.postings[2].elements.empty());
  EXPECT_EQ(ram.postings[3].elements, (std::vector<PostingElement>{{4, 1.5f, -kInf}}));
  EXPECT_EQ(ram.vector_count, 4u);
  ram.upsert(2, {{3}, {0.5f}});
  EXPECT_EQ(ram.postings[3].elements,
            (std::vector<PostingElement>{{2, 0.5f, 1.5f}, {4, 1.5f, -kInf}}));
}

TEST(InvertedIndexFiles, RoundTripInBothKinds) {
  TempDir dir;
  const InvertedIndexRam ram = sample_index();
  const InvertedIndexMmap written = InvertedIndexMmap::convert_and_save(ram, dir.path());
  EXPECT_EQ(brenix_common::read_file(dir.path() / kInvertedIndexConfigFile),
            "{\"posting_count\":3,\"vector_count\":3}");
  EXPECT_EQ(fs::file_size(dir.path() / kInvertedIndexDataFile), 16u * 3 + 12u * 5);

  const InvertedIndexMmap mapped = InvertedIndexMmap::open(dir.path());
  const InvertedIndexRam copied = InvertedIndexRam::open(dir.path());
  for (DimId d = 0; d < 4; ++d) {
    const auto expected = ram.get(d);
    EXPECT_EQ(list_of(written.get(d)), list_of(expected)) << d;
    EXPECT_EQ(list_of(mapped.get(d)), list_of(expected)) << d;
    EXPECT_EQ(list_of(copied.get(d)), list_of(expected)) << d;
    EXPECT_EQ(mapped.get(d).has_value(), expected.has_value()) << d;
  }
  // The empty list between used dimensions is an empty iterator, not none.
  ASSERT_TRUE(mapped.get(1));
  EXPECT_EQ(mapped.get(1)->len(), 0u);
  EXPECT_EQ(copied.vector_count, 3u);
  EXPECT_EQ(mapped.files(dir.path()),
            (std::vector<fs::path>{dir.path() / kInvertedIndexDataFile,
                                   dir.path() / kInvertedIndexConfigFile}));
  EXPECT_THROW(InvertedIndexMmap::open(dir.path()).upsert(0, {{0}, {1.0f}}),
               brenix_common::IoError);
}

TEST(InvertedIndexFiles, EmptyIndex) {
  TempDir dir;
  EXPECT_TRUE(InvertedIndexRam{}.files(dir.path()).empty());
  InvertedIndexRam{}.save(dir.path());
  EXPECT_EQ(fs::file_size(dir.path() / kInvertedIndexDataFile), 0u);
  EXPECT_EQ(brenix_common::read_file(dir.path() / kInvertedIndexConfigFile),
            "{\"posting_count\":0,\"vector_count\":0}");
  const InvertedIndexMmap mapped = InvertedIndexMmap::open(dir.path());
  EXPECT_FALSE(mapped.get(0));
  EXPECT_EQ(InvertedIndexRam{}.files(dir.path()).size(), 2u);
}

void patch_u64(const fs::path& path, uint64_t at, uint64_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

TEST(InvertedIndexFiles, DamagedFilesAreRefused) {
  // Three lists: headers at 0, 16, 32; elements from 48; list 0 holds 3 elements (48..84),
  // list 1 none (84..84), list 2 two (84..108).
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;
  };
  const fs::path data = kInvertedIndexDataFile;
  const std::vector<Case> cases = {
      {"data file shorter than its lists",
       [&](const fs::path& d) { fs::resize_file(d / data, 100); }},
      {"data file shorter than its headers",
       [&](const fs::path& d) { fs::resize_file(d / data, 40); }},
      {"start after end", [&](const fs::path& d) { patch_u64(d / data, 32, 120); }},
      {"end past the file", [&](const fs::path& d) { patch_u64(d / data, 40, 1u << 20); }},
      {"start inside the headers", [&](const fs::path& d) { patch_u64(d / data, 0, 12); }},
      {"length not a multiple of 12", [&](const fs::path& d) { patch_u64(d / data, 8, 83); }},
      {"huge end wrapping around", [&](const fs::path& d) { patch_u64(d / data, 40, ~0ull); }},
      {"more lists than the file holds",
       [&](const fs::path& d) {
         brenix_common::atomic_save_json(d / kInvertedIndexConfigFile,
                                         "{\"posting_count\":1152921504606846976,"
                                         "\"vector_count\":3}");
       }},
      {"header without posting_count",
       [&](const fs::path& d) {
         brenix_common::atomic_save_json(d / kInvertedIndexConfigFile, "{\"vector_count\":3}");
       }},
      {"header with a key twice",
       [&](const fs::path& d) {
         brenix_common::atomic_save_json(
             d / kInvertedIndexConfigFile,
             "{\"posting_count\":3,\"posting_count\":3,\"vector_count\":3}");
       }},
      {"missing data file", [&](const fs::path& d) { fs::remove(d / data); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    InvertedIndexMmap::convert_and_save(sample_index(), dir.path());
    ASSERT_NO_THROW(InvertedIndexMmap::open(dir.path())) << c.name;
    c.damage(dir.path());
    EXPECT_ANY_THROW(InvertedIndexMmap::open(dir.path())) << c.name;
    EXPECT_ANY_THROW(InvertedIndexRam::open(dir.path())) << c.name;
  }
}

TEST(InvertedIndexFiles, RewriteNeverDisturbsTheLiveMapping) {
  TempDir dir;
  const InvertedIndexMmap live = InvertedIndexMmap::convert_and_save(sample_index(), dir.path());
  const auto before = list_of(live.get(0));

  // A smaller index written over it: the live mapping still reads the old lists.
  InvertedIndexBuilder b;
  b.add(0, {{0}, {1.0f}});
  const InvertedIndexMmap smaller =
      InvertedIndexMmap::convert_and_save(std::move(b).build(), dir.path());
  EXPECT_EQ(list_of(live.get(0)), before);
  EXPECT_EQ(list_of(smaller.get(0)).size(), 1u);

  // A write that fails (its temporary file cannot be made) leaves the files and the live mapping
  // as they were.
  const fs::path blocker = dir.path() / "inverted_index.data.tmp";
  fs::create_directories(blocker / "x");
  EXPECT_ANY_THROW(InvertedIndexMmap::convert_and_save(sample_index(), dir.path()));
  EXPECT_EQ(list_of(smaller.get(0)).size(), 1u);
  EXPECT_EQ(list_of(InvertedIndexMmap::open(dir.path()).get(0)).size(), 1u);
}

}  // namespace inverted_index_test
}  // namespace
}  // namespace quorva::sparse
