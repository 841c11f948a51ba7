#include <gtest/gtest.h>

#include <cstring>

#include "vector_engine/segment/tests/test_util.h"
#include "vector_engine/segment/vector_storage/chunked_vectors.h"
#include "vector_engine/segment/vector_storage/dynamic_mmap_flags.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {
namespace {
namespace mmap_storage_test {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

StopFlag not_stopped{false};

std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

TEST(MemmapStorage, ByteLayoutAndCounts) {
  TempDir dir;
  auto cell = open_memmap_vector_storage(dir.path() / "s", 3, Distance::kDot);
  EXPECT_EQ(read_all(dir.path() / "s/matrix.dat"), "data");
  EXPECT_EQ(read_all(dir.path() / "s/deleted.dat"), std::string("drop\0\0\0\0", 8));
  {
    auto s = cell->borrow();
    EXPECT_EQ(s->total_vector_count(), 0u);
    EXPECT_EQ(s->files(),
              (std::vector<fs::path>{dir.path() / "s/matrix.dat", dir.path() / "s/deleted.dat"}));
  }
  cell.reset();
  // Three whole vectors and five stray bytes.
  write_all(dir.path() / "s/matrix.dat",
            "data" + floats({1, 2, 3, 4, 5, 6, 7, 8, 9}) + std::string(5, 'z'));
  cell = open_memmap_vector_storage(dir.path() / "s", 3, Distance::kDot);
  auto s = cell->borrow_mut();
  EXPECT_EQ(s->total_vector_count(), 3u);
  auto v1 = s->get_dense(1);
  EXPECT_EQ(std::vector<float>(v1.begin(), v1.end()), (std::vector<float>{4, 5, 6}));
  EXPECT_FALSE(s->delete_vector(70));
  EXPECT_TRUE(s->delete_vector(2));
  EXPECT_FALSE(s->delete_vector(2));
  EXPECT_EQ(s->deleted_vector_count(), 1u);
  s->flusher()();
  const std::string deleted = read_all(dir.path() / "s/deleted.dat");
  ASSERT_EQ(deleted.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(deleted[8]), 0x04);
  auto e = error_of([&] { s->insert_vector(0, VectorRef(std::span<const float>(v1))); });
  EXPECT_EQ(e.display(), "Service runtime error: Can't directly update vector in mmap storage");
}

TEST(MemmapStorage, DeletedFileFollowsTheCountInWholeWords) {
  TempDir dir;
  for (auto [count, bytes] : {std::pair{64u, 16u}, std::pair{65u, 24u}}) {
    write_all(dir.path() / "matrix.dat", "data" + std::string(count * 4, '\0'));
    fs::remove(dir.path() / "deleted.dat");
    auto cell = open_memmap_vector_storage(dir.path(), 1, Distance::kDot);
    EXPECT_EQ(cell->borrow()->total_vector_count(), count);
    EXPECT_EQ(fs::file_size(dir.path() / "deleted.dat"), bytes);
  }
}

TEST(MemmapStorage, UpdateFromAppendsAndFlagsDeletedCopies) {
  TempDir dir;
  auto source =
      open_appendable_memmap_vector_storage(dir.path() / "src", 2, Distance::kDot, not_stopped);
  {
    auto s = source->borrow_mut();
    for (PointOffsetType i = 0; i < 3; ++i) {
      const std::vector<float> v = {float(i), float(i) + 0.5f};
      s->insert_vector(i, VectorRef(std::span<const float>(v)));
    }
    s->delete_vector(1);
  }
  fs::create_directories(dir.path() / "dst");
  write_all(dir.path() / "dst/matrix.dat", "data" + std::string(10 * 2 * 4, '\0'));
  auto target = open_memmap_vector_storage(dir.path() / "dst", 2, Distance::kDot);
  const std::vector<PointOffsetType> ids = {0, 1, 2};
  auto range = target->borrow_mut()->update_from(*source->borrow(), ids, not_stopped);
  EXPECT_EQ(range, (OffsetRange{10, 13}));
  auto t = target->borrow();
  EXPECT_EQ(t->total_vector_count(), 13u);
  EXPECT_FALSE(t->is_deleted_vector(10));
  EXPECT_TRUE(t->is_deleted_vector(11));
  EXPECT_FALSE(t->is_deleted_vector(12));
  EXPECT_EQ(t->get_dense(12)[1], 2.5f);
}

TEST(MemmapStorage, RefusesDimensionZeroAndABadHeader) {
  TempDir dir;
  EXPECT_EQ(
      error_of([&] { open_memmap_vector_storage(dir.path() / "a", 0, Distance::kDot); }).display(),
      "Service runtime error: The vector's dimension cannot be 0");
  for (std::string bad : {std::string(""), std::string("da"), std::string("DATA1234")}) {
    fs::create_directories(dir.path() / "b");
    write_all(dir.path() / "b/matrix.dat", bad);
    auto e = error_of([&] { open_memmap_vector_storage(dir.path() / "b", 4, Distance::kDot); });
    EXPECT_EQ(e.kind(), OperationError::Kind::kServiceError);
    EXPECT_NE(e.description().find((dir.path() / "b/matrix.dat").string()), std::string::npos)
        << bad;
  }
}

TEST(AppendableStorage, LayoutGrowthAndReopen) {
  TempDir dir;
  {
    auto cell =
        open_appendable_memmap_vector_storage(dir.path(), 1024, Distance::kDot, not_stopped);
    EXPECT_EQ(read_all(dir.path() / "vectors/config.json"),
              R"({"chunk_size_bytes":33554432,"chunk_size_vectors":8192,"dim":1024})");
    EXPECT_EQ(read_all(dir.path() / "vectors/status.dat"), std::string(8, '\0'));
    EXPECT_FALSE(fs::exists(dir.path() / "vectors/chunk_0.mmap"));
    auto s = cell->borrow_mut();
    std::vector<float> v(1024, 1.5f);
    s->insert_vector(10000, VectorRef(std::span<const float>(v)));
    EXPECT_EQ(fs::file_size(dir.path() / "vectors/chunk_0.mmap"), 33554432u);
    EXPECT_EQ(fs::file_size(dir.path() / "vectors/chunk_1.mmap"), 33554432u);
    EXPECT_EQ(s->total_vector_count(), 10001u);
    EXPECT_EQ(s->get_dense(9999)[0], 0.0f);
    EXPECT_FALSE(s->is_deleted_vector(9999));
    EXPECT_FALSE(s->delete_vector(10001));  // beyond the count: no change
    EXPECT_TRUE(s->delete_vector(5));
    EXPECT_FALSE(s->delete_vector(5));
    EXPECT_EQ(s->deleted_vector_count(), 1u);
    s->flusher()();
  }
  auto cell = open_appendable_memmap_vector_storage(dir.path(), 1024, Distance::kDot, not_stopped);
  EXPECT_EQ(cell->borrow()->total_vector_count(), 10001u);
  EXPECT_EQ(cell->borrow()->deleted_vector_count(), 1u);
  EXPECT_EQ(cell->borrow()->get_dense(10000)[1023], 1.5f);
  cell.reset();
  auto e = error_of(
      [&] { open_appendable_memmap_vector_storage(dir.path(), 512, Distance::kDot, not_stopped); });
  EXPECT_EQ(e.description(), "Wrong configuration in " +
                                 (dir.path() / "vectors/config.json").string() +
                                 ": expected 1024, found 512");
}

TEST(AppendableStorage, ConfigForOtherDimensionsAndReading) {
  TempDir dir;
  open_appendable_memmap_vector_storage(dir.path(), 1536, Distance::kDot, not_stopped);
  EXPECT_EQ(read_all(dir.path() / "vectors/config.json"),
            R"({"chunk_size_bytes":33552384,"chunk_size_vectors":5461,"dim":1536})");
  // Keys in any order, unknown keys, the array form; other shapes fail.
  auto c = ChunkedMmapConfig::from_json(
      R"( {"dim":2,"x":[1],"chunk_size_vectors":3,"chunk_size_bytes":24} )");
  EXPECT_EQ(c.dim, 2u);
  EXPECT_EQ(c.chunk_size_vectors, 3u);
  EXPECT_EQ(ChunkedMmapConfig::from_json("[24,3,2]").chunk_size_bytes, 24u);
  EXPECT_THROW(ChunkedMmapConfig::from_json(R"({"dim":2,"chunk_size_vectors":3})"), errors::Error);
  EXPECT_THROW(ChunkedMmapConfig::from_json(R"("x")"), errors::Error);
  EXPECT_THROW(ChunkedMmapConfig::from_json(R"([1,2,3] x)"), errors::Error);
}

TEST(AppendableStorage, RefusesWhatWouldReadOutsideTheMaps) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    size_t dim;
    const char* file;  // the file the message names
  };
  const std::vector<Case> cases = {
      {"dimension 0", [](const fs::path&) {}, 0, nullptr},
      {"dimension above the limit", [](const fs::path&) {}, 8388609, nullptr},
      {"zero vectors per chunk",
       [](const fs::path& d) {
         write_all(d / "vectors/config.json",
                   R"({"chunk_size_bytes":0,"chunk_size_vectors":0,"dim":4})");
       },
       4, "vectors/config.json"},
      {"chunks too small for their vectors",
       [](const fs::path& d) {
         write_all(d / "vectors/config.json",
                   R"({"chunk_size_bytes":16,"chunk_size_vectors":8,"dim":4})");
       },
       4, "vectors/config.json"},
      {"a short chunk",
       [](const fs::path& d) {
         write_all(d / "vectors/config.json",
                   R"({"chunk_size_bytes":128,"chunk_size_vectors":8,"dim":4})");
         write_all(d / "vectors/chunk_0.mmap", std::string(64, '\0'));
       },
       4, "vectors/chunk_0.mmap"},
      {"a count beyond the chunks",
       [](const fs::path& d) {
         write_all(d / "vectors/config.json",
                   R"({"chunk_size_bytes":128,"chunk_size_vectors":8,"dim":4})");
         write_all(d / "vectors/chunk_0.mmap", std::string(128, '\0'));
         uint64_t count = 9;
         write_all(d / "vectors/status.dat", std::string(reinterpret_cast<const char*>(&count), 8));
       },
       4, "vectors/status.dat"},
      {"a missing chunk",
       [](const fs::path& d) {
         write_all(d / "vectors/config.json",
                   R"({"chunk_size_bytes":128,"chunk_size_vectors":8,"dim":4})");
         write_all(d / "vectors/chunk_0.mmap", std::string(128, '\0'));
         write_all(d / "vectors/chunk_2.mmap", std::string(128, '\0'));
         write_all(d / "vectors/chunk_x.mmap", "");
         write_all(d / "vectors/chunk_.mmap", "");
       },
       4, "vectors"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "vectors");
    c.setup(dir.path());
    auto e = error_of([&] {
      open_appendable_memmap_vector_storage(dir.path(), c.dim, Distance::kDot, not_stopped);
    });
    EXPECT_EQ(e.kind(), OperationError::Kind::kServiceError) << c.name;
    if (c.file) {
      EXPECT_NE(e.description().find((dir.path() / c.file).string()), std::string::npos)
          << c.name << ": " << e.description();
    }
  }
  TempDir dir;
  fs::create_directories(dir.path() / "vectors");
  write_all(dir.path() / "vectors/config.json",
            R"({"chunk_size_bytes":128,"chunk_size_vectors":8,"dim":4})");
  write_all(dir.path() / "vectors/chunk_0.mmap", std::string(128, '\0'));
  write_all(dir.path() / "vectors/chunk_2.mmap", std::string(128, '\0'));
  EXPECT_EQ(error_of([&] {
              open_appendable_memmap_vector_storage(dir.path(), 4, Distance::kDot, not_stopped);
            }).description(),
            "Missing mmap chunk 1 in " + (dir.path() / "vectors").string());
}

TEST(DynamicMmapFlags, GrowsByCopyingToTheOtherFile) {
  TempDir dir;
  auto flags = DynamicMmapFlags::open(dir.path());
  EXPECT_EQ(read_all(dir.path() / "status.dat"), std::string(16, '\0'));
  EXPECT_EQ(fs::file_size(dir.path() / "flags_a.dat"), 1048576u);
  EXPECT_EQ(flags.len(), 0u);
  flags.set_len(8388608);
  EXPECT_FALSE(fs::exists(dir.path() / "flags_b.dat"));
  flags.replace(8388607, true);
  flags.replace(3, true);
  EXPECT_FALSE(flags.get(8388608));  // beyond the count
  flags.set_len(8388609);
  EXPECT_EQ(fs::file_size(dir.path() / "flags_b.dat"), 2097152u);
  EXPECT_TRUE(flags.get(3) && flags.get(8388607));
  EXPECT_EQ(flags.files()[1], dir.path() / "flags_b.dat");
  auto e = error_of([&] { flags.set_len(10); });
  EXPECT_EQ(e.description(), "Cannot shrink the mmap flags from 8388609 to 10");
  auto first = flags.flusher();
  auto second = flags.flusher();
  first();
  second();
  const std::string status = read_all(dir.path() / "status.dat");
  uint64_t len, id;
  std::memcpy(&len, status.data(), 8);
  std::memcpy(&id, status.data() + 8, 8);
  EXPECT_EQ(len, 8388609u);
  EXPECT_EQ(id, 1u);
  auto reopened = DynamicMmapFlags::open(dir.path());
  EXPECT_TRUE(reopened.get(8388607));
}

TEST(ChunkedVectors, GrowthAndFiles) {
  ChunkedVectors<float> v(4);
  const std::vector<float> x = {1, 2, 3, 4};
  v.insert(10, x);
  EXPECT_EQ(v.len(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(v.get(i)[0], 0.0f);
  EXPECT_EQ(v.push(x), 11u);
  ChunkedVectors<float> big(524288);
  EXPECT_EQ(big.chunk_capacity(), 16u);
  EXPECT_EQ(ChunkedVectors<float>(1536).chunk_capacity(), 5461u);
  EXPECT_EQ(ChunkedVectors<uint8_t>(8).chunk_capacity(), 4194304u);
  const std::vector<float> one(524288, 1.0f);
  big.insert(40, one);
  EXPECT_EQ(big.chunk_count(), 3u);
  EXPECT_EQ(big.get(31)[0], 0.0f);
  EXPECT_EQ(big.get(40)[7], 1.0f);
  EXPECT_THROW(ChunkedVectors<float>(0), std::invalid_argument);

  TempDir dir;
  ChunkedVectors<uint8_t> codes(8);
  for (uint8_t i = 0; i < 10; ++i) codes.push(std::vector<uint8_t>(8, i));
  codes.save_to_file(dir.path() / "codes");
  EXPECT_EQ(fs::file_size(dir.path() / "codes"), 80u);
  auto loaded = ChunkedVectors<uint8_t>::from_file(dir.path() / "codes", 8, 10);
  EXPECT_EQ(loaded.get(9)[0], 9);
  try {
    ChunkedVectors<uint8_t>::from_file(dir.path() / "codes", 8, 9);
    FAIL();
  } catch (const brenix_common::IoError& e) {
    EXPECT_EQ(e.message(), "Loaded vectors count 10 is not equal to expected count 9");
  }
  write_all(dir.path() / "codes81", read_all(dir.path() / "codes") + "x");
  EXPECT_EQ(ChunkedVectors<uint8_t>::from_file(dir.path() / "codes81", 8, 10).len(), 10u);
}

}  // namespace mmap_storage_test
}  // namespace
}  // namespace quorva::segment
