#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vector_engine/common/bincode.h"
#include "vector_engine/common/bitvec.h"
#include "vector_engine/common/file_operations.h"
#include "vector_engine/common/mmap_ops.h"
#include "vector_engine/common/mmap_type.h"

namespace quorva::brenix_common {
namespace {
namespace files_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorva-lib-common-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& p, size_t n) {
  std::ofstream f(p, std::ios::binary);
  f << std::string(n, 'x');
}

bool atomicwrite_left(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".atomicwrite", 0) == 0) return true;
  }
  return false;
}

TEST(MmapOps, OpenCreateAndResize) {
  TempDir dir;
  // Reading a missing path creates an empty file and an empty mapping.
  auto m = open_read_mmap(dir.path() / "new.dat");
  EXPECT_EQ(m->size(), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "new.dat"));
  // Writing a missing path fails with not-found and creates nothing.
  try {
    open_write_mmap(dir.path() / "missing.dat");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::kNotFound);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing.dat"));
  // create_and_ensure_length cuts a longer file and zero-extends a shorter one.
  write_bytes(dir.path() / "f", 100);
  create_and_ensure_length(dir.path() / "f", 10);
  EXPECT_EQ(fs::file_size(dir.path() / "f"), 10u);
  create_and_ensure_length(dir.path() / "f", 20);
  auto w = open_write_mmap(dir.path() / "f");
  ASSERT_EQ(w->size(), 20u);
  EXPECT_EQ(w->data()[9], 'x');
  EXPECT_EQ(w->data()[10], 0);
  w->data()[0] = 'y';
  w->flush();
  std::ifstream in(dir.path() / "f", std::ios::binary);
  EXPECT_EQ(in.get(), 'y');
  EXPECT_EQ(get_global_advice(), Advice::kRandom);
}

TEST(MmapType, SizeChecksAndViews) {
  TempDir dir;
  create_and_ensure_length(dir.path() / "ten", 10);
  try {
    MmapSliceF32::try_slice_from(open_write_mmap(dir.path() / "ten"));
    FAIL();
  } catch (const MmapTypeError& e) {
    EXPECT_EQ(e.message(),
              "Mmap length must be multiple of 4 to match the size of type, but it is 10");
  }
  create_and_ensure_length(dir.path() / "bits", 24);
  auto bits = MmapBitSlice::try_from(open_write_mmap(dir.path() / "bits"), 8);
  EXPECT_EQ(bits.size(), 128u);
  EXPECT_FALSE(bits.replace(9, true));
  EXPECT_TRUE(bits.replace(9, true));
  bits.flusher()();
  std::ifstream in(dir.path() / "bits", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(static_cast<uint8_t>(content[8 + 1]), 0x02);  // flag 9: bit 1 of byte 8 + 1
  EXPECT_EQ(bits.count_ones(), 1u);
  EXPECT_THROW(MmapBitSlice::try_from(open_write_mmap(dir.path() / "bits"), 32), MmapTypeError);
  EXPECT_THROW(MmapBitSlice::try_from(open_write_mmap(dir.path() / "ten"), 0), MmapTypeError);
  try {
    MmapValue<uint64_t>::try_from(open_write_mmap(dir.path() / "ten"));
    FAIL();
  } catch (const MmapTypeError& e) {
    EXPECT_EQ(e.message(), "Mmap length must be 8 to match the size of type, but it is 10");
  }
}

TEST(BitVec, GrowShrinkAndSlices) {
  BitVec v(5, true);
  EXPECT_EQ(v.count_ones(), 5u);
  v.resize(70, false);
  EXPECT_EQ(v.count_ones(), 5u);
  v.resize(130, true);
  EXPECT_EQ(v.count_ones(), 65u);
  EXPECT_FALSE(v.get(69));
  EXPECT_TRUE(v.get(70));
  v.resize(3, true);
  EXPECT_EQ(v.count_ones(), 3u);
  // A view that starts inside its first word.
  const uint64_t words[] = {0b1010'0000, 0x1};
  BitSlice s(words, 60, 4);
  EXPECT_FALSE(s.get(0));
  EXPECT_TRUE(s.get(1));
  EXPECT_TRUE(s.get(3));
  EXPECT_TRUE(s.get(60 - 1 - 0) == false);
  EXPECT_EQ(BitSlice(words, 64, 4).count_ones(), 3u);
  EXPECT_TRUE(s.get_or(100, true));
}

TEST(FileOperations, AtomicSaveAndRead) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  atomic_save_json(target, R"({"a":1})");
  atomic_save_json(target, R"({"a":2})");  // replaces
  EXPECT_EQ(read_file(target), R"({"a":2})");
  EXPECT_FALSE(atomicwrite_left(dir.path()));
  // A large record goes through the buffer in pieces.
  std::string big(100000, 'q');
  atomic_save(dir.path() / "big", [&](const ByteSink& sink) {
    for (size_t i = 0; i < big.size(); i += 1000) sink(std::string_view(big).substr(i, 1000));
  });
  EXPECT_EQ(read_file(dir.path() / "big"), big);
  // No parent: an Io error and nothing left behind.
  try {
    atomic_save_json(dir.path() / "nope" / "x.json", "{}");
    FAIL();
  } catch (const FileOperationsError& e) {
    EXPECT_EQ(e.kind(), FileOperationsError::Kind::kIo);
    EXPECT_EQ(e.io_kind(), IoErrorKind::kNotFound);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));

  // A bare file name is saved in the current directory.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  atomic_save_json("bare.json", "[]");
  fs::current_path(cwd);
  EXPECT_EQ(read_file(dir.path() / "bare.json"), "[]");

  auto read_number = [](json::Reader& r) { return r.read_number().as_u64().value(); };
  atomic_save_json(target, "5 \n");
  EXPECT_EQ(read_json<uint64_t>(target, read_number), 5u);
  for (std::string bad : {"5 6", "", "[5"}) {
    atomic_save_json(target, bad);
    try {
      read_json<uint64_t>(target, read_number);
      FAIL() << bad;
    } catch (const FileOperationsError& e) {
      EXPECT_EQ(e.kind(), FileOperationsError::Kind::kJsonCodec) << bad;
      EXPECT_EQ(e.message().find("Json"), std::string::npos);  // the reader's own message
    }
  }
  EXPECT_THROW(read_json<uint64_t>(dir.path() / "absent", read_number), FileOperationsError);
}

TEST(FileOperations, BinaryRecordsAndHugeLengths) {
  TempDir dir;
  std::vector<uint8_t> bytes;
  BinWriter w(bytes);
  w.len(2);
  w.u32(7);
  w.u64(9);
  w.u8(0xEE);  // trailing byte, ignored
  atomic_save_bin(dir.path() / "g.bin", bytes);
  auto decode = [](BinReader& r) {
    std::vector<uint64_t> v;
    const size_t n = r.len(4);
    v.push_back(r.u32());
    if (n > 1) v.push_back(r.u64());
    return v;
  };
  EXPECT_EQ((read_bin<std::vector<uint64_t>>(dir.path() / "g.bin", decode)),
            (std::vector<uint64_t>{7, 9}));
  // A file that ends inside the record.
  atomic_save_bin(dir.path() / "short.bin", std::span(bytes.data(), 10));
  try {
    read_bin<std::vector<uint64_t>>(dir.path() / "short.bin", decode);
    FAIL();
  } catch (const FileOperationsError& e) {
    EXPECT_EQ(e.kind(), FileOperationsError::Kind::kCompactBinary);
  }
  // A count that cannot fit the bytes left is refused before anything is allocated.
  std::vector<uint8_t> huge;
  BinWriter h(huge);
  h.u64(uint64_t{1} << 60);
  h.u32(1);
  BinReader r(huge);
  EXPECT_THROW(r.len(4), BinaryError);
  const std::vector<uint8_t> two{2};
  BinReader b(two);
  EXPECT_THROW(b.boolean(), BinaryError);
}

}  // namespace files_test
}  // namespace
}  // namespace quorva::brenix_common
