// The deleted bitset: exact bytes at 0, 10, 64 and 65 bits, marking and testing offsets, growing
// over stray bits, and the load checks in their order.
#include "common/deleted_bitset/deleted_bitset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace quorva::common::deleted_bitset {
namespace {
namespace deleted_bitset_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "deleted-bitset-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path = t;
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_bytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file: version, num_bits, num_deleted, then the words.
Bytes file_of(uint8_t version, uint32_t num_bits, uint32_t num_deleted,
              std::vector<uint64_t> words) {
  Bytes f = {version};
  for (uint32_t v : {num_bits, num_deleted}) {
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  for (uint64_t w : words) {
    for (int k = 0; k < 8; ++k) f.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  return f;
}

std::string error_of(auto f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "<no error>";
}

TEST(DeletedBitsetFile, BytesAndRoundTrips) {
  TempDir dir;
  struct Case {
    uint64_t bits;
    std::vector<uint32_t> deleted;
    Bytes expected;
  };
  std::vector<Case> cases = {
      {0, {}, file_of(1, 0, 0, {})},
      {10, {5}, file_of(1, 10, 1, {32})},
      {64, {0, 63}, file_of(1, 64, 2, {0x8000000000000001ull})},
      {65, {64}, file_of(1, 65, 1, {0, 1})},
  };
  ASSERT_EQ(cases[0].expected.size(), 9u);
  ASSERT_EQ(cases[2].expected.size(), 17u);
  ASSERT_EQ(cases[3].expected.size(), 25u);
  for (auto& c : cases) {
    DeletedBitset set(c.bits);
    for (uint32_t o : c.deleted) set.delete_offset(o);
    Bytes out = {0xaa};  // appending keeps what the buffer held
    set.write(out);
    Bytes expected = {0xaa};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.bits;

    set.write_to_path(dir.path / "b");
    EXPECT_EQ(read_bytes(dir.path / "b"), c.expected) << c.bits;
    DeletedBitset loaded = DeletedBitset::load_from_path(dir.path / "b");
    EXPECT_EQ(loaded.len(), c.bits);
    EXPECT_EQ(loaded.num_deleted(), c.deleted.size());
    for (uint32_t o = 0; o < c.bits + 3; ++o) {
      bool want = o >= c.bits || std::count(c.deleted.begin(), c.deleted.end(), o) > 0;
      EXPECT_EQ(loaded.is_deleted(o), want) << c.bits << " offset " << o;
    }
  }
}

TEST(DeletedBitset, DeletingTwiceOrOutOfRangeChangesNothing) {
  DeletedBitset set(10);
  EXPECT_FALSE(set.is_deleted(5));
  set.delete_offset(5);
  EXPECT_TRUE(set.is_deleted(5));
  EXPECT_EQ(error_of([&] { set.delete_offset(5); }), "Trying to delete 5 twice");
  EXPECT_EQ(error_of([&] { set.delete_offset(10); }),
            "Cannot delete offset 10: the bitset covers 10 offsets");
  EXPECT_EQ(error_of([&] { set.delete_offset(4294967295u); }),
            "Cannot delete offset 4294967295: the bitset covers 10 offsets");
  EXPECT_EQ(set.num_deleted(), 1u);
  EXPECT_TRUE(set.is_deleted(10));
  EXPECT_TRUE(set.is_deleted(4294967295u));
  Bytes out;
  set.write(out);
  EXPECT_EQ(out, file_of(1, 10, 1, {32}));
}

TEST(DeletedBitset, GrowingOverStrayBitsAddsLiveOffsets) {
  TempDir dir;
  // 10 bits, bit 3 deleted, bits 12 and 63 set past the length: they neither count nor fail.
  write_bytes(dir.path / "b", file_of(1, 10, 1, {(1ull << 3) | (1ull << 12) | (1ull << 63)}));
  DeletedBitset set = DeletedBitset::load_from_path(dir.path / "b");
  EXPECT_EQ(set.num_deleted(), 1u);
  set.resize(70);
  EXPECT_EQ(set.len(), 70u);
  EXPECT_EQ(set.num_deleted(), 1u);
  for (uint32_t o : {12u, 63u, 64u, 69u}) EXPECT_FALSE(set.is_deleted(o)) << o;
  EXPECT_TRUE(set.is_deleted(3));
  set.delete_offset(69);
  Bytes out;
  set.write(out);
  EXPECT_EQ(out, file_of(1, 70, 2, {1ull << 3, 1ull << 5}));

  // Shrinking drops the deletions past the new length.
  set.resize(4);
  EXPECT_EQ(set.num_deleted(), 1u);
  set.resize(70);
  EXPECT_FALSE(set.is_deleted(69));
  EXPECT_EQ(set.num_deleted(), 1u);
}

TEST(DeletedBitsetLoad, ChecksInOrder) {
  TempDir dir;
  struct Case {
    std::string name;
    Bytes file;
    std::string error;
  };
  std::vector<Case> cases = {
      // The version fails first, whatever follows.
      {"version 2", file_of(2, 2, 3, {}),
       "Condition failed: `reader.read_u8()? == DELETED_BITSET_VERSION` (2 vs 1)"},
      // The count fails before the length is looked at.
      {"more deleted than bits", file_of(1, 2, 3, {}),
       "Condition failed: `num_deleted <= num_bits` (3 vs 2)"},
      {"one extra byte",
       [] {
         Bytes f = file_of(1, 65, 0, {0, 0});
         f.push_back(0);
         return f;
       }(),
       "Condition failed: `expected_len == file_len` (25 vs 26)"},
      {"one word short", file_of(1, 65, 0, {0}),
       "Condition failed: `expected_len == file_len` (25 vs 17)"},
      {"2^32 - 1 bits in a small file", file_of(1, 0xffffffffu, 0, {}),
       "Condition failed: `expected_len == file_len` (536870921 vs 9)"},
      {"a bit set the count does not declare", file_of(1, 10, 0, {1ull << 9}),
       "Condition failed: `deleted.count_ones() == num_deleted` (1 vs 0)"},
      {"fewer bits set than declared", file_of(1, 128, 2, {1, 0}),
       "Condition failed: `deleted.count_ones() == num_deleted` (1 vs 2)"},
      {"header cut short", Bytes{1, 0, 0, 0, 0, 0}, "failed to fill whole buffer"},
      {"empty file", Bytes{}, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    write_bytes(dir.path / "b", c.file);
    EXPECT_EQ(error_of([&] { DeletedBitset::load_from_path(dir.path / "b"); }), c.error) << c.name;
  }
  EXPECT_EQ(error_of([&] { DeletedBitset::load_from_path(dir.path / "missing"); }),
            "No such file or directory (os error 2)");
}

}  // namespace deleted_bitset_test
}  // namespace
}  // namespace quorva::common::deleted_bitset
