// The deletion trackers' two files byte for byte and back: the alive bitset of 0, 64 and 65
// documents, the empty deleted-terms table (01 00 00) and its length mismatch, one field's table
// (u = 10, n = 2, l = 2) and its lookups, fields without deleted terms left out, the codecs over
// many values, and damaged files failing as read errors before anything large is allocated.
#include "text_search/tracker/deletion_tracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/id_tracker/static_id_tracker.h"
#include "text_search/tracker/search_memory_id_tracker.h"
#include "text_search/tracker/succinct_codec.h"

namespace quorva::text_search::tracker {
namespace {
namespace deletion_tracker_test {

namespace fs = std::filesystem;
using lumivar::Field;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "";
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> write(MemoryDeletionTracker t) {
  std::vector<uint8_t> alive, terms;
  std::move(t).write(alive, terms);
  return {alive, terms};
}

uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

TEST(DeletionTrackerFiles, NewTrackers) {
  const struct {
    uint32_t docs;
    std::vector<uint8_t> alive;
  } cases[] = {
      {0, bytes_of({0, 0, 0, 0})},
      {64, bytes_of({64, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255})},
      {65, bytes_of({65, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 1, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    auto [alive, terms] = write(MemoryDeletionTracker(c.docs));
    EXPECT_EQ(alive, c.alive) << c.docs;
    EXPECT_EQ(terms, bytes_of({1, 0, 0})) << c.docs;
    // The engine's own reader takes the alive bytes.
    EXPECT_EQ(lumivar::AliveBitSet::open(lumivar::OwnedBytes(alive)).num_alive_docs(), c.docs);
  }
}

TEST(DeletionTrackerFiles, EmptyTableAndLengthMismatch) {
  EXPECT_TRUE(StaticDeletionTracker::load_deleted_terms(bytes_of({1, 0, 0})).empty());
  EXPECT_EQ(error_of([] {
              StaticDeletionTracker::load_deleted_terms(bytes_of({1, 0, 0, 0xFF}));
            }),
            "Deleted terms file length mismatch, expected 3, got 4");
  EXPECT_EQ(error_of([] {
              StaticDeletionTracker::load_deleted_terms(bytes_of({2, 0, 0}));
            }),
            "Condition failed: `version == DELETED_TERMS_TABLE_VERSION` (2 vs 1)");
}

TEST(DeletionTrackerFiles, OneFieldRoundTrip) {
  MemoryDeletionTracker t(20);
  SegmentTermMetadata m;
  m.fields[Field{3}] = FieldTermMetadata{{{5, 2}, {9, 1}}, 7};
  // No deleted term: left out of the file, its tokens with it.
  m.fields[Field{4}] = FieldTermMetadata{{}, 11};
  t.update_term_metadata(m);
  auto [alive, terms] = write(std::move(t));
  // Header: one field.
  ASSERT_GE(terms.size(), 23u);
  EXPECT_EQ(terms[0], 1);
  EXPECT_EQ(terms[1] | (terms[2] << 8), 20);
  EXPECT_EQ(terms[3], 3);
  EXPECT_EQ(le64(terms, 7), 7u);
  const uint32_t ef_len = terms[15] | (terms[16] << 8);
  // The Elias-Fano block ends with l and u.
  const size_t ef_end = 23 + ef_len;
  EXPECT_EQ(le64(terms, ef_end - 16), 2u);  // l
  EXPECT_EQ(le64(terms, ef_end - 8), 10u);  // u
  // High bits: n + (u >> l) + 2 = 6 bits long, one word.
  EXPECT_EQ(le64(terms, 23), 1u);
  EXPECT_EQ(le64(terms, 39), 6u);

  const auto tables = StaticDeletionTracker::load_deleted_terms(terms);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables.at(Field{3}).term_ordinals, (std::vector<uint64_t>{5, 9}));
  EXPECT_EQ(tables.at(Field{3}).documents_deleted, (std::vector<uint64_t>{2, 1}));

  const fs::path dir = fs::temp_directory_path() / "quorva-tracker-test";
  fs::create_directories(dir);
  {
    std::ofstream(dir / "alive", std::ios::binary)
        .write(reinterpret_cast<const char*>(alive.data()), alive.size());
    std::ofstream(dir / "terms", std::ios::binary)
        .write(reinterpret_cast<const char*>(terms.data()), terms.size());
  }
  const StaticDeletionTracker st =
      StaticDeletionTracker::load(load_alive_bitset(dir / "alive"), dir / "terms");
  EXPECT_EQ(st.term_documents_deleted(Field{3}, 5), 2u);
  EXPECT_EQ(st.term_documents_deleted(Field{3}, 9), 1u);
  EXPECT_EQ(st.term_documents_deleted(Field{3}, 6), 0u);
  EXPECT_EQ(st.term_documents_deleted(Field{8}, 5), 0u);
  EXPECT_EQ(st.num_terms_deleted(Field{3}), 7u);
  EXPECT_EQ(st.num_terms_deleted(Field{4}), 0u);
  const MemoryDeletionTracker back = MemoryDeletionTracker::load(dir / "alive", dir / "terms");
  EXPECT_EQ(back.alive_bitset.len(), 20u);
  EXPECT_EQ(back.term_metadata.fields.at(Field{3}), (FieldTermMetadata{{{5, 2}, {9, 1}}, 7}));
  EXPECT_FALSE(back.term_metadata.fields.contains(Field{4}));
  fs::remove_all(dir);
}

TEST(DeletionTrackerFiles, MetadataAddition) {
  SegmentTermMetadata a;
  a.fields[Field{1}] = FieldTermMetadata{{{5, 2}, {8, 1}}, 3};
  SegmentTermMetadata b;
  b.fields[Field{1}] = FieldTermMetadata{{{5, 1}}, 2};
  a += b;
  EXPECT_EQ(a.fields.at(Field{1}), (FieldTermMetadata{{{5, 3}, {8, 1}}, 5}));
}

TEST(DeletionTrackerFiles, TooManyFieldsIsRefused) {
  MemoryDeletionTracker t(1);
  for (uint32_t f = 0; f < 3277; ++f)
    t.term_metadata.fields[Field{f}] = FieldTermMetadata{{{0, 1}}, 1};
  EXPECT_EQ(error_of([&] { write(std::move(t)); }),
            "out of range integral type conversion attempted");
}

TEST(SuccinctCodec, RoundTripsAndLevelWidths) {
  std::mt19937_64 rng(7);
  for (size_t n : {size_t{1}, size_t{2}, size_t{63}, size_t{1025}, size_t{5000}}) {
    std::vector<uint64_t> ords;
    uint64_t v = rng() % 5;
    for (size_t i = 0; i < n; ++i) {
      ords.push_back(v);
      v += 1 + rng() % (i % 2 ? 3 : 90000);  // sparse and dense runs (darray overflow blocks)
    }
    EXPECT_EQ(decode_elias_fano(encode_elias_fano(ords)), ords) << n;
    std::vector<uint64_t> counts;
    for (size_t i = 0; i < n; ++i) counts.push_back(i % 50 == 0 ? (rng() % 4000000) : rng() % 4);
    EXPECT_EQ(decode_dacs(encode_dacs(counts)), counts) << n;
  }
  // One value: one level, no flags.
  EXPECT_EQ(dacs_level_widths({6}).size(), 1u);
  // Small values with a rare big one pay for a second level.
  std::vector<uint64_t> skewed(100, 1);
  skewed.push_back(1u << 20);
  const std::vector<uint32_t> widths = dacs_level_widths(skewed);
  EXPECT_GT(widths.size(), 1u);
  uint32_t sum = 0;
  for (uint32_t w : widths) sum += w;
  EXPECT_EQ(sum, 21u);
}

TEST(DeletionTrackerFiles, DamagedCountsFailWithoutAllocating) {
  // A block length far past the file.
  std::vector<uint8_t> huge_block = bytes_of({1, 20, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int b : {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}) huge_block.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(error_of([&] { StaticDeletionTracker::load_deleted_terms(huge_block); }),
            "Expected to fill EliasFano buffer with 2147483647 bytes: failed to fill whole buffer");
  // A list count inside a block far past the block.
  std::vector<uint8_t> block(8, 0xFF);
  block.resize(24, 0);
  EXPECT_EQ(error_of([&] { decode_elias_fano(block); }), "failed to fill whole buffer");
  EXPECT_EQ(error_of([&] { decode_dacs(block); }), "failed to fill whole buffer");
  // A truncated valid block.
  const std::vector<uint8_t> ef = encode_elias_fano({1, 2, 3});
  EXPECT_EQ(error_of([&] { decode_elias_fano(std::span<const uint8_t>(ef).first(ef.size() - 1)); }),
            "failed to fill whole buffer");
}

TEST(DocFrequency, DiscountsAndUnderflow) {
  // Exercised through the compaction and query tests with a real dictionary; here the deleted
  // count lookup on a table of many terms (binary search then scan).
  std::vector<uint64_t> ords;
  for (uint64_t i = 0; i < 1000; ++i) ords.push_back(i * 3);
  FieldTermMetadata m;
  for (uint64_t o : ords) m.term_documents_deleted[o] = static_cast<uint32_t>(o % 7 + 1);
  MemoryDeletionTracker t(10);
  t.term_metadata.fields[Field{0}] = m;
  auto [alive, terms] = write(std::move(t));
  const fs::path dir = fs::temp_directory_path() / "quorva-tracker-many";
  fs::create_directories(dir);
  std::ofstream(dir / "terms", std::ios::binary)
      .write(reinterpret_cast<const char*>(terms.data()), terms.size());
  const StaticDeletionTracker st = StaticDeletionTracker::load(
      lumivar::AliveBitSet::open(lumivar::OwnedBytes(alive)), dir / "terms");
  for (uint64_t o : {uint64_t{0}, uint64_t{3}, uint64_t{1500}, uint64_t{2997}}) {
    EXPECT_EQ(st.term_documents_deleted(Field{0}, o), o % 7 + 1) << o;
  }
  EXPECT_EQ(st.term_documents_deleted(Field{0}, 1501), 0u);
  fs::remove_all(dir);
}

TEST(SearchMemoryIdTracker, LinksAndWrites) {
  const fs::path dir = fs::temp_directory_path() / "quorva-id-tracker-test";
  fs::create_directories(dir);
  auto id = [](uint8_t b) {
    std::array<uint8_t, 16> bytes{};
    bytes[15] = b;
    return value::InternalId(bytes);
  };
  SearchMemoryIdTracker t;
  t.set_link(id(9), 1);
  t.set_link(id(4), 0);
  EXPECT_EQ(
      error_of([&] { t.set_link(id(9), 2); }),
      "Id " + id(9).to_string() +
          " already exists in SearchIdTracker with lumivar id: Some(1), was going to be set to 2");
  SearchMemoryIdTracker gap = t;
  gap.set_link(id(7), 3);
  EXPECT_EQ(error_of([&] { std::move(gap).write(dir / "gap"); }), "Non-contiguous offsets");
  std::move(t).write(dir / "ids");
  const auto loaded = common::id_tracker::StaticIdTracker::load_from_path(dir / "ids");
  EXPECT_EQ(loaded.count(), 2u);
  EXPECT_EQ(loaded.get_quorva_id(0), id(4).bytes());
  EXPECT_EQ(loaded.lookup(id(9).bytes()), 1u);
  SearchMemoryIdTracker empty;
  std::move(empty).write(dir / "empty");
  EXPECT_EQ(common::id_tracker::StaticIdTracker::load_from_path(dir / "empty").count(), 0u);
  fs::remove_all(dir);
}

}  // namespace deletion_tracker_test
}  // namespace
}  // namespace quorva::text_search::tracker
