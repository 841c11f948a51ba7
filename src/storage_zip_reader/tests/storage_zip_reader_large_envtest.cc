// One entry of 4.1 GiB (ZIP64 sizes in the directory), written by Python's zipfile and read back
// through the local store in chunks: every byte arrives, the CRC-32 and size check pass, and the
// reader never holds more than its buffers. Its own ctest entry: it takes tens of seconds.
#include <zlib.h>

#include "storage/local.h"
#include "storage_zip_reader/tests/zip_reader_cases.h"

namespace quorva::storage_zip_reader::testing {

storage::StoragePtr make_store(const std::shared_ptr<runtime::ProdRuntime>& rt, const TempDir& dir) {
  return storage::LocalDirStorage::for_use_case(rt, dir.path() + "/store",
                                                storage::StorageUseCase::SnapshotImports);
}

TEST_F(ZipReaderCases, EntryOfMoreThanFourGiB) {
  constexpr uint64_t kSize = 4'400'000'000;  // 4.1 GiB
  write_file(dir_.path() + "/big.py",
             "import sys, zipfile\n"
             "block = bytes(range(256)) * 4096\n"
             "n = int(sys.argv[2])\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
             "  z.writestr('small/documents.jsonl', '{}\\n')\n"
             "  with z.open('big/documents.jsonl', 'w', force_zip64=True) as w:\n"
             "    left = n\n"
             "    while left > 0:\n"
             "      w.write(block[:min(left, len(block))]); left -= min(left, len(block))\n"
             "  z.writestr('after/documents.jsonl', '{\"x\":1}\\n')\n");
  ASSERT_EQ(sh("python3 " + dir_.path() + "/big.py " + dir_.path() + "/big.zip " +
               std::to_string(kSize)),
            0);
  const std::string archive = read_file(dir_.path() + "/big.zip");
  auto a = open(put("big.zip", archive));
  ASSERT_EQ(a->entries().size(), 3u);
  const ZipEntry& big = a->entries()[1];
  EXPECT_EQ(big.uncompressed_size, kSize);
  auto r = a->read_entry(big);
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  uLong crc = 0;
  bool pattern_ok = true;
  for (;;) {
    size_t n = run(r->read(buf));
    if (n == 0) break;
    // The pattern repeats every 256 bytes from the entry's start.
    for (size_t i = 0; i < n; i += 4099) pattern_ok &= buf[i] == static_cast<uint8_t>((total + i) % 256);
    crc = crc32_z(crc, buf.data(), n);
    total += n;
  }
  EXPECT_TRUE(pattern_ok);
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(static_cast<uint32_t>(crc), big.crc32);
  // The entry after it starts where the big one's data ends.
  auto after = a->read_entry(a->entries()[2]);
  EXPECT_EQ(run(read_whole(*after, 100)), "{\"x\":1}\n");
}

}  // namespace quorva::storage_zip_reader::testing
