// The id tracker: exact bytes of the small files, round trips over many sizes checked against an
// independent reading of the file, the load checks (including damaged static maps), the write
// checks, and the metrics of a load.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <iterator>
#include <random>

#include "common/id_tracker/memory_id_tracker.h"
#include "common/id_tracker/static_id_tracker.h"
#include "common/metrics/shared_metrics.h"

namespace quorva::common::id_tracker {
namespace {
namespace id_tracker_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "id-tracker-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path_ = t;
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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

QuorvaId random_id(std::mt19937_64& rng) {
  QuorvaId id;
  for (auto& b : id) b = static_cast<uint8_t>(rng());
  return id;
}

QuorvaId id_of(uint8_t fill) {
  QuorvaId id;
  id.fill(fill);
  return id;
}

std::string load_error(const fs::path& p) {
  try {
    StaticIdTracker::load_from_path(p);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "<loaded>";
}

const Bytes kFixedMap = [] {
  Bytes m = {0x03};
  m.insert(m.end(), 24, 0x00);
  m.insert(m.end(), {0x00, 0x00, 0x00, 0x01, 0x01});
  return m;
}();

TEST(IdTrackerFile, EmptyTrackerIs39Bytes) {
  TempDir dir;
  MemoryIdTracker tracker;
  Bytes expected = {0x01, 0, 0, 0, 0, 0x1e, 0, 0, 0};
  expected.insert(expected.end(), kFixedMap.begin(), kFixedMap.end());
  ASSERT_EQ(expected.size(), 39u);
  EXPECT_EQ(tracker.to_bytes(), expected);
  tracker.write_id_tracker_to_path(dir / "t");
  EXPECT_EQ(read_bytes(dir / "t"), expected);

  auto loaded = StaticIdTracker::load_from_path(dir / "t");
  EXPECT_EQ(loaded.count(), 0u);
  EXPECT_EQ(loaded.lookup(id_of(0)), std::nullopt);
  EXPECT_EQ(loaded.lookup(id_of(7)), std::nullopt);
  EXPECT_EQ(loaded.get_quorva_id(0), std::nullopt);
}

TEST(IdTrackerFile, OneIdIs55Bytes) {
  TempDir dir;
  MemoryIdTracker tracker;
  QuorvaId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  tracker.insert(0, id);
  Bytes expected = {0x01, 1, 0, 0, 0, 0x1e, 0, 0, 0};
  expected.insert(expected.end(), id.begin(), id.end());
  expected.insert(expected.end(), kFixedMap.begin(), kFixedMap.end());
  ASSERT_EQ(expected.size(), 55u);
  EXPECT_EQ(tracker.to_bytes(), expected);

  // The file writer path gives the same bytes.
  {
    int fd = ::open((dir / "w").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    BufferedFileWriter writer(fd);
    tracker.write_id_tracker(writer);
    ::close(fd);
  }
  EXPECT_EQ(read_bytes(dir / "w"), expected);

  auto loaded = StaticIdTracker::load_from_path(dir / "w");
  EXPECT_EQ(loaded.count(), 1u);
  EXPECT_EQ(loaded.lookup(id), 0u);
  EXPECT_EQ(loaded.lookup(id_of(0)), std::nullopt);
  EXPECT_EQ(loaded.get_quorva_id(0), id);
  EXPECT_EQ(loaded.get_quorva_id(1), std::nullopt);
}

// Reads a file exactly as the layout describes, independently of the loader, and returns the
// value the static map gives each key.
struct ReferenceReader {
  uint32_t count = 0;
  Bytes ids;
  std::vector<uint64_t> words;
  uint8_t seeds[3] = {};
  uint64_t seg_len = 0;
  unsigned bits = 0;

  explicit ReferenceReader(const Bytes& f) {
    auto u32 = [&](size_t at) {
      return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
             uint32_t(f[at + 3]) << 24;
    };
    count = u32(1);
    uint32_t map_len = u32(5);
    EXPECT_EQ(f.size(), 9 + 16ull * count + map_len);
    ids.assign(f.begin() + 9, f.begin() + 9 + 16 * count);
    size_t at = 9 + 16 * size_t(count);
    auto varint = [&] {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) {
        uint8_t b = f[at++];
        v |= uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return v;
      }
      return v | uint64_t(f[at++]) << 56;
    };
    uint64_t w = varint();
    for (uint64_t i = 0; i < w; ++i, at += 8) {
      uint64_t word = 0;
      for (int k = 7; k >= 0; --k) word = word << 8 | f[at + k];
      words.push_back(word);
    }
    for (auto& s : seeds) s = f[at++];
    seg_len = varint();
    bits = f[at++];
    EXPECT_LE(at, f.size());
  }

  static uint64_t mum(uint64_t x, uint64_t y) {
    unsigned __int128 r = (unsigned __int128)x * y;
    return uint64_t(r) ^ uint64_t(r >> 64);
  }

  uint64_t cell(uint64_t p) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < bits; ++i) {
      uint64_t k = p * bits + i;
      v |= ((words[k / 64] >> (k % 64)) & 1) << i;
    }
    return v;
  }

  uint64_t eval(const QuorvaId& key) const {
    auto u32 = [&](int at) {
      return uint64_t(key[at]) | uint64_t(key[at + 1]) << 8 | uint64_t(key[at + 2]) << 16 |
             uint64_t(key[at + 3]) << 24;
    };
    uint64_t a = u32(0) << 32 | u32(4), b = u32(8) << 32 | u32(12);
    const uint64_t P0 = 0xa0761d6478bd642f, P1 = 0xe7037ec1a0b428db, P2 = 0x8ebc6af09c88c6e3,
                   Q = 0xeb44accab455d17d;
    uint64_t v = 0;
    for (int j = 0; j < 3; ++j) {
      uint64_t h = mum(mum(mum(P0 ^ seeds[j], P1) ^ a ^ P0, b ^ P2), Q);
      uint64_t p = j * seg_len + uint64_t(((unsigned __int128)h * seg_len) >> 64);
      EXPECT_LT(p * bits + bits, words.size() * 64 + 1);
      v ^= cell(p);
    }
    return v;
  }
};

class IdTrackerRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(IdTrackerRoundTrip, EveryIdAndOffsetComesBack) {
  const uint32_t n = GetParam();
  TempDir dir;
  std::mt19937_64 rng(n);
  MemoryIdTracker tracker;
  std::vector<QuorvaId> ids;
  for (uint32_t i = 0; i < n; ++i) {
    ids.push_back(random_id(rng));
    tracker.insert(i, ids.back());
  }
  tracker.write_id_tracker_to_path(dir / "t");
  Bytes file = read_bytes(dir / "t");
  EXPECT_EQ(file, tracker.to_bytes());

  ReferenceReader ref(file);
  EXPECT_EQ(ref.count, n);
  unsigned expected_bits = n < 2 ? 1 : std::bit_width(n - 1);
  EXPECT_EQ(ref.bits, expected_bits);
  if (n >= 2) {
    EXPECT_EQ(3 * ref.seg_len * ref.bits % 64, 0u);
    EXPECT_EQ(ref.words.size(), 3 * ref.seg_len * ref.bits / 64);
    EXPECT_GE(3 * ref.seg_len * 300, 369ull * n);  // at least 1.23 cells per id
  }

  auto loaded = StaticIdTracker::load_from_path(dir / "t");
  ASSERT_EQ(loaded.count(), n);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(ref.eval(ids[i]), i) << "the file does not map id " << i << " to its offset";
    ASSERT_EQ(loaded.lookup(ids[i]), i);
    ASSERT_EQ(loaded.get_quorva_id(i), ids[i]);
  }
  EXPECT_EQ(loaded.get_quorva_id(n), std::nullopt);
  for (int k = 0; k < 2000; ++k) {
    QuorvaId absent = random_id(rng);
    ASSERT_EQ(loaded.lookup(absent), std::nullopt);
    EXPECT_EQ(ref.eval(absent), loaded.map().get(absent));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, IdTrackerRoundTrip,
                         ::testing::Values(0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 33, 64, 65, 100, 255, 256,
                                           257, 1000, 4096, 4097, 30000, 200000));

TEST(IdTrackerWrite, NonContiguousOffsetsWriteNothing) {
  TempDir dir;
  for (std::vector<uint32_t> offsets : {std::vector<uint32_t>{0, 1, 3}, {0, 2}, {1, 2, 3}, {1}}) {
    MemoryIdTracker tracker;
    for (uint32_t o : offsets) tracker.insert(o, id_of(static_cast<uint8_t>(o)));
    try {
      tracker.write_id_tracker_to_path(dir / "t");
      ADD_FAILURE() << "written";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "Non-contiguous offsets");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(IdTrackerWrite, TheSameIdAtTwoOffsetsCannotBeBuilt) {
  TempDir dir;
  MemoryIdTracker tracker;
  for (uint32_t i = 0; i < 10; ++i) tracker.insert(i, id_of(static_cast<uint8_t>(i)));
  tracker.insert(10, id_of(3));
  EXPECT_THROW(
      {
        try {
          tracker.write_id_tracker_to_path(dir / "t");
        } catch (const errors::Error& e) {
          EXPECT_EQ(e.display(), "Failed to create CsfMap");
          throw;
        }
      },
      errors::Error);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MemoryIdTracker, InsertKeepsBothDirectionsInStep) {
  MemoryIdTracker t;
  t.insert(0, id_of(1));
  t.insert(1, id_of(2));
  EXPECT_EQ(t.index_id(id_of(1)), 0u);
  EXPECT_EQ(t.quorva_id(1), id_of(2));
  // Offset 0 now carries another id: the old id no longer answers 0.
  t.insert(0, id_of(3));
  EXPECT_EQ(t.quorva_id(0), id_of(3));
  EXPECT_EQ(t.index_id(id_of(3)), 0u);
  EXPECT_EQ(t.index_id(id_of(1)), std::nullopt);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.quorva_id(2), std::nullopt);
  EXPECT_NO_THROW(t.check_invariants());
}

// A valid three-id file to damage.
Bytes three_id_file() {
  MemoryIdTracker t;
  for (uint32_t i = 0; i < 3; ++i) t.insert(i, id_of(static_cast<uint8_t>(10 + i)));
  return t.to_bytes();
}

Bytes header_with_map(uint32_t count, const Bytes& map) {
  Bytes f = {0x01};
  for (uint32_t v : {count, static_cast<uint32_t>(map.size())}) {
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  f.insert(f.end(), 16 * size_t(count), 0xab);
  f.insert(f.end(), map.begin(), map.end());
  return f;
}

TEST(IdTrackerLoad, DamagedFilesAreRefused) {
  const Bytes good = three_id_file();
  const size_t len = good.size();
  auto with = [&](auto change) {
    Bytes f = good;
    change(f);
    return f;
  };
  // A map section: W words, then seeds, L and b as given.
  auto map_of = [](Bytes w_varint, size_t words, Bytes l_varint, uint8_t b) {
    Bytes m = std::move(w_varint);
    m.insert(m.end(), 8 * words, 0);
    m.insert(m.end(), {0, 1, 2});
    m.insert(m.end(), l_varint.begin(), l_varint.end());
    m.push_back(b);
    return m;
  };
  struct Case {
    std::string name;
    Bytes file;
    std::string error;
  };
  std::vector<Case> cases = {
      {"version 2", with([](Bytes& f) { f[0] = 2; }),
       "Condition failed: `reader.read_u8()? == ID_TABLE_VERSION` (2 vs 1)"},
      {"one byte appended", with([](Bytes& f) { f.push_back(0); }),
       fmt::format("Condition failed: `expected_len == file_len` ({} vs {})", len, len + 1)},
      {"one byte cut", with([](Bytes& f) { f.pop_back(); }),
       fmt::format("Condition failed: `expected_len == file_len` ({} vs {})", len, len - 1)},
      {"count of 2^32 - 1 in a small file",
       with([](Bytes& f) { f[1] = f[2] = f[3] = f[4] = 0xff; }),
       fmt::format("Condition failed: `expected_len == file_len` ({} vs {})",
                   9 + 16 * 0xffffffffull + (len - 9 - 48), len)},
      {"empty file", {}, "failed to fill whole buffer"},
      {"header cut short", {0x01, 0x00, 0x00}, "failed to fill whole buffer"},
      {"map section ends inside W", header_with_map(0, {0x80}), "failed to fill whole buffer"},
      {"map claims 2^63 words",
       header_with_map(0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 1, 1}),
       "Invalid id tracker file: static map of 9223372036854775807 words does not fit in the 5 "
       "bytes left in its section"},
      {"map claims one word more than it holds", header_with_map(0, map_of({4}, 3, {1}, 1)),
       "Invalid id tracker file: static map of 4 words does not fit in the 29 bytes left in its "
       "section"},
      {"cell width 64", header_with_map(0, map_of({3}, 3, {1}, 64)),
       "Invalid id tracker file: static map cell width 64 is not below 64"},
      {"cells beyond the words", header_with_map(2, map_of({1}, 1, {11}, 2)),
       "Invalid id tracker file: static map of 1 words cannot hold 3 segments of 11 cells of 2 "
       "bits"},
      {"segment length 2^63",
       header_with_map(2,
                       map_of({3}, 3, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 1)),
       "Invalid id tracker file: static map of 3 words cannot hold 3 segments of "
       "9223372036854775808 cells of 1 bits"},
      {"segment length 0", header_with_map(2, map_of({3}, 3, {0}, 1)),
       "Invalid id tracker file: static map of 3 words cannot hold 3 segments of 0 cells of 1 "
       "bits"},
      {"map section stops before b",
       header_with_map(0, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "failed to fill whole buffer"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_bytes(dir / "t", c.file);
    EXPECT_EQ(load_error(dir / "t"), c.error) << c.name;
  }
  EXPECT_EQ(load_error(dir / "missing"), "No such file or directory (os error 2)");

  // Sizes that fit, with zero cells and bytes left after the map, still load (the map's own
  // length is not compared with the section's).
  write_bytes(dir / "t", header_with_map(2, [&] {
                Bytes m = map_of({3}, 3, {32}, 1);
                m.push_back(0x99);
                return m;
              }()));
  auto loaded = StaticIdTracker::load_from_path(dir / "t");
  EXPECT_EQ(loaded.count(), 2u);
  EXPECT_EQ(loaded.lookup(id_of(0xab)), 0u);  // every cell is 0, and offset 0 holds that id

  // No words and zero-width cells: every id evaluates to 0 without reading past the array.
  write_bytes(dir / "t", header_with_map(3, map_of({0}, 0, {5}, 0)));
  auto empty_map = StaticIdTracker::load_from_path(dir / "t");
  EXPECT_EQ(empty_map.lookup(id_of(0xab)), 0u);
  EXPECT_EQ(empty_map.lookup(id_of(0x01)), std::nullopt);
}

TEST(IdTrackerLoad, RecordsTimeAndSizeWhetherItSucceedsOrNot) {
  TempDir dir;
  auto& seconds = *metrics::LOAD_ID_TRACKER_SECONDS;
  auto& sizes = *metrics::ID_TRACKER_SIZE_BYTES;
  uint64_t loads = seconds.value().count();
  double size_sum = sizes.value().sum();

  MemoryIdTracker().write_id_tracker_to_path(dir / "t");
  StaticIdTracker::load_from_path(dir / "t");
  EXPECT_EQ(seconds.value().count(), loads + 1);
  EXPECT_EQ(sizes.value().sum(), size_sum + 39);

  write_bytes(dir / "t", {0x02, 0, 0});
  EXPECT_THROW(StaticIdTracker::load_from_path(dir / "t"), errors::Error);
  EXPECT_EQ(seconds.value().count(), loads + 2);
  EXPECT_EQ(sizes.value().sum(), size_sum + 42);
}

}  // namespace id_tracker_test
}  // namespace
}  // namespace quorva::common::id_tracker
