#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "lumivar/common/binary.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/ownedbytes/io_error.h"
#include "lumivar/store/store.h"
#include "lumivar/tests/golden.h"

namespace quorva::lumivar {
namespace {
namespace store_test {

using testing::golden;
using testing::hex;

std::vector<uint8_t> doc_bytes(uint32_t i, size_t len) {
  std::vector<uint8_t> b(len);
  for (size_t k = 0; k < len; ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
  return b;
}

struct Store {
  RamDirectory dir;
  std::vector<std::vector<uint8_t>> docs;
  FileSlice file() const { return dir.open_read("s"); }
};

Store write_store(size_t n, size_t doc_len, size_t block_size, bool thread, Compressor c = Compressor::lz4()) {
  Store s;
  StoreWriter w(s.dir.open_write("s"), c, block_size, thread);
  for (uint32_t i = 0; i < n; ++i) {
    s.docs.push_back(doc_bytes(i, doc_len == 0 ? i % 7 : doc_len));
    w.store_bytes(s.docs.back());
  }
  w.close();
  return s;
}

TEST(DocStore, EmptyStoreGolden) {
  Store s = write_store(0, 1, 16384, true);
  EXPECT_EQ(hex(s.dir.atomic_read("s")), hex(golden("store_empty")));
  const StoreReader r = StoreReader::open(s.file(), 1);
  EXPECT_TRUE(r.block_checkpoints().empty());
  OwnedBytes out;
  auto it = r.iter_raw(nullptr);
  EXPECT_FALSE(it.next(out));
}

TEST(DocStore, BlocksAndSkipLayers) {
  // Documents of 100 bytes, blocks sent once their bytes plus 8 per document pass 1000 bytes: 10
  // documents (1080) per block.
  struct Case {
    size_t blocks;
    size_t layers;
  };
  for (const Case& c : {Case{3, 1}, Case{8, 2}, Case{9, 2}, Case{65, 3}}) {
    for (bool thread : {false, true}) {
      Store s = write_store(c.blocks * 10, 100, 1000, thread);
      const StoreReader r = StoreReader::open(s.file(), 1);
      const auto cps = r.block_checkpoints();
      ASSERT_EQ(cps.size(), c.blocks);
      for (size_t b = 0; b < cps.size(); ++b) {
        EXPECT_EQ(cps[b].doc_start, b * 10);
        EXPECT_EQ(cps[b].doc_end, b * 10 + 10);
      }
      for (uint32_t d = 0; d < s.docs.size(); ++d) {
        const OwnedBytes got = r.get_document_bytes(d);
        ASSERT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.len()), s.docs[d]) << d;
      }
      try {
        r.get_document_bytes(static_cast<uint32_t>(s.docs.size()));
        FAIL();
      } catch (const errors::Error& e) {
        EXPECT_EQ(e.display(), "An invalid argument was passed: 'Failed to lookup Doc #" + std::to_string(s.docs.size()) + ".'");
      }
      // The number of layers, from the skip index's first VInt.
      const auto raw = s.dir.atomic_read("s");
      const uint64_t offset = load_u64_le(&raw[raw.size() - 28 + 4]);
      EXPECT_EQ(raw[offset], 0x80 | c.layers) << c.blocks;
      // An lz4 block starts with its uncompressed length.
      EXPECT_EQ(load_u32_le(&raw[0]), 10u * 100 + 10 * 4 + 4);
    }
  }
}

TEST(DocStore, OversizedDocumentsAndEmptyOnes) {
  Store s = write_store(1, 5000, 1000, false);
  Store t = write_store(30, 0, 64, false);  // 0 to 6 bytes each, some empty
  const StoreReader r = StoreReader::open(t.file(), 0);
  for (uint32_t d = 0; d < t.docs.size(); ++d) {
    const OwnedBytes got = r.get_document_bytes(d);
    EXPECT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.len()), t.docs[d]);
  }
  // A block of three documents of 2, 0 and 5 bytes.
  const std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  const OwnedBytes b(block);
  EXPECT_EQ(block_read_index(b, 0), (std::pair<size_t, size_t>{0, 2}));
  EXPECT_EQ(block_read_index(b, 1), (std::pair<size_t, size_t>{2, 2}));
  EXPECT_EQ(block_read_index(b, 2), (std::pair<size_t, size_t>{2, 7}));
  EXPECT_THROW(block_read_index(b, 3), errors::Error);
  EXPECT_THROW(block_read_index(OwnedBytes(std::vector<uint8_t>{9, 0, 0, 0}), 0), errors::Error);
}

TEST(DocStore, CacheIterAndStacking) {
  Store s = write_store(40, 100, 1000, true);
  {
    const StoreReader r = StoreReader::open(s.file(), 1);
    r.get_document_bytes(0);
    r.get_document_bytes(15);
    r.get_document_bytes(1);
    EXPECT_EQ(r.cache_misses(), 3u);
    r.get_document_bytes(2);
    EXPECT_EQ(r.cache_hits(), 1u);
  }
  {
    const StoreReader r = StoreReader::open(s.file(), 1);
    std::vector<uint32_t> deleted;
    for (uint32_t d = 10; d < 20; ++d) deleted.push_back(d);  // one whole block
    deleted.push_back(33);
    const AliveBitSet alive = AliveBitSet::for_test_from_deleted_docs(deleted, 40);
    auto it = r.iter_raw(&alive);
    OwnedBytes out;
    std::vector<uint32_t> seen;
    while (it.next(out)) {
      const uint32_t d = it.doc() - 1;
      seen.push_back(d);
      EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.len()), s.docs[d]);
    }
    EXPECT_EQ(seen.size(), 29u);
    EXPECT_EQ(r.cache_misses(), 4u);  // the block of deleted documents is still read
  }
  // Stacking a store of 40 documents after 10 shifts its documents and bytes.
  RamDirectory dir;
  StoreWriter w(dir.open_write("m"), Compressor::lz4(), 1000, true);
  std::vector<std::vector<uint8_t>> all;
  for (uint32_t i = 0; i < 10; ++i) {
    all.push_back(doc_bytes(1000 + i, 50));
    w.store_bytes(all.back());
  }
  w.stack(StoreReader::open(s.file(), 1));
  all.insert(all.end(), s.docs.begin(), s.docs.end());
  w.close();
  const StoreReader m = StoreReader::open(dir.open_read("m"), 1);
  const auto cps = m.block_checkpoints();
  ASSERT_EQ(cps.size(), 5u);
  EXPECT_EQ(cps[1].doc_start, 10u);
  EXPECT_EQ(cps[1].byte_start, cps[0].byte_end);
  for (uint32_t d = 0; d < all.size(); ++d) {
    const OwnedBytes got = m.get_document_bytes(d);
    ASSERT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.len()), all[d]);
  }
  // The source's compressed bytes are kept byte for byte.
  const auto src = s.dir.atomic_read("s");
  const auto dst = dir.atomic_read("m");
  const size_t src_blocks = load_u64_le(&src[src.size() - 24]);
  EXPECT_EQ(std::vector<uint8_t>(dst.begin() + static_cast<ptrdiff_t>(cps[1].byte_start),
                                 dst.begin() + static_cast<ptrdiff_t>(cps[1].byte_start + src_blocks)),
            std::vector<uint8_t>(src.begin(), src.begin() + static_cast<ptrdiff_t>(src_blocks)));
}

TEST(DocStore, DamagedFiles) {
  auto io_message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const errors::Error& e) {
      if (auto* io = find_io_error(e)) return io->message();
      return e.display();
    }
    return std::string("no error");
  };
  EXPECT_EQ(io_message([] { StoreReader::open(FileSlice::from_vec({1, 2, 3}), 1); }),
            "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=3).");
  auto footer = golden("store_empty");
  footer[1] = 2;
  EXPECT_EQ(io_message([&] { StoreReader::open(FileSlice::from_vec(footer), 1); }), "actual doc store version: 2, expected: 1");
  footer = golden("store_empty");
  footer[13] = 9;
  EXPECT_EQ(io_message([&] { StoreReader::open(FileSlice::from_vec(footer), 1); }), "unknown compressor id 9");
  // A stated length larger than the data decodes to.
  Store s = write_store(10, 100, 100000, false);
  auto raw = s.dir.atomic_read("s");
  raw[0] = static_cast<uint8_t>(raw[0] + 1);
  EXPECT_EQ(io_message([&] { StoreReader::open(FileSlice::from_vec(raw), 1).get_document_bytes(0); }),
            "doc store block not completely decompressed, data corruption");
  std::vector<uint8_t> scratch;
  EXPECT_EQ(io_message([&] { compress_block(Compressor{Compressor::Kind::kZstd, {}}, {}, scratch); }),
            "zstd-compression feature flag not activated");
  // Random damage never reads outside the file.
  std::mt19937 rng(2);
  const auto good = write_store(50, 0, 200, false).dir.atomic_read("s");
  for (int trial = 0; trial < 2000; ++trial) {
    auto bad = good;
    for (int k = 0; k < 2; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    if (trial % 4 == 0) bad.resize(rng() % bad.size());
    try {
      const StoreReader r = StoreReader::open(FileSlice::from_vec(bad), 2);
      for (uint32_t d = 0; d < 60; ++d) {
        try {
          r.get_document_bytes(d);
        } catch (const errors::Error&) {
        }
      }
    } catch (const errors::Error&) {
    }
  }
}

}  // namespace store_test
}  // namespace
}  // namespace quorva::lumivar
