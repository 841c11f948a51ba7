// The streamed deflate writer past 4 GiB, in its own ctest entry (it takes minutes): an entry of
// 4.1 GiB of zeros (8-byte descriptor sizes, a ZIP64 field for its size), then an archive that
// passes 4 GiB of random bytes (ZIP64 offsets and directory position).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/zip/tests/zip_test_files.h"

namespace quorva::zip {
namespace {

using namespace testing;

TEST(ZipDeflateStreamLarge, EntryAndArchivePastFourGiB) {
  constexpr uint64_t kBig = (uint64_t{41} << 30) / 10;
  {
    TempDir dir;
    const std::string path = dir.path() + "/zeros.zip";
    const std::string zeros(16 << 20, '\0');
    write_through_pipe(
        path, [&](ZipDeflateStreamWriter& w, std::string& out, const std::function<void()>& flush) {
          w.begin_entry("small", out);
          w.write(span_of("before"), out);
          w.end_entry(out);
          w.begin_entry("zeros", out);
          for (uint64_t done = 0; done < kBig;) {
            const size_t n = std::min<uint64_t>(zeros.size(), kBig - done);
            w.write(span_of(std::string_view(zeros).substr(0, n)), out);
            done += n;
            flush();
          }
          w.end_entry(out);
          w.begin_entry("after", out);
          w.write(span_of("after"), out);
          w.end_entry(out);
        });
    EXPECT_EQ(sh("unzip -tq '" + path + "'"), 0);
    EXPECT_EQ(sh_out("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                     "print(z.getinfo('zeros').file_size, z.read('after').decode())\" '" +
                     path + "'"),
              std::to_string(kBig) + " after\n");
    FileArchive ours(path);
    std::vector<ZipEntry> entries = ours.list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].uncompressed_size, kBig);
    uint64_t seen = 0;
    bool all_zero = true;
    ours.decode(entries[1], [&](std::span<const uint8_t> b) {
      seen += b.size();
      for (uint8_t c : b) all_zero = all_zero && c == 0;
    });
    EXPECT_EQ(seen, kBig);
    EXPECT_TRUE(all_zero);
    EXPECT_EQ(ours.contents(entries[2]), "after");
  }
  {
    TempDir dir;
    const std::string path = dir.path() + "/random.zip";
    std::mt19937_64 rng(11);
    std::vector<uint64_t> words((64 << 20) / 8);
    for (uint64_t& v : words) v = rng();
    const std::string_view block(reinterpret_cast<const char*>(words.data()), words.size() * 8);
    constexpr int kEntries = 5;
    constexpr int kBlocksPerEntry = 14;  // 5 x 896 MiB of incompressible bytes
    write_through_pipe(
        path, [&](ZipDeflateStreamWriter& w, std::string& out, const std::function<void()>& flush) {
          for (int e = 0; e < kEntries; ++e) {
            w.begin_entry("random" + std::to_string(e), out);
            for (int b = 0; b < kBlocksPerEntry; ++b) {
              w.write(span_of(block), out);
              flush();
            }
            w.end_entry(out);
          }
          w.begin_entry("last", out);
          w.write(span_of("tail"), out);
          w.end_entry(out);
        });
    EXPECT_GT(fs::file_size(path), uint64_t{1} << 32);
    EXPECT_EQ(sh("unzip -tq '" + path + "'"), 0);
    EXPECT_EQ(sh_out("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                     "print(z.getinfo('last').header_offset > 2**32, z.read('last').decode())\" '" +
                     path + "'"),
              "True tail\n");
    FileArchive ours(path);
    std::vector<ZipEntry> entries = ours.list();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_GT(entries[5].local_header_offset, uint64_t{1} << 32);
    EXPECT_EQ(ours.contents(entries[5]), "tail");
    std::string first;
    ours.decode(entries[4], [&](std::span<const uint8_t> b) {
      if (first.size() < 64)
        first.append(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 64));
    });
    EXPECT_EQ(first.substr(0, 64), std::string(block.substr(0, 64)));
  }
}

}  // namespace
}  // namespace quorva::zip
