// The streamed-entry writer's fixed layout byte for byte, read back by our single-pass reader and
// by libarchive's seekable ZIP reader; the single-pass reader's refusals (a stored entry with a
// data descriptor, a bad CRC, a bad signature, an empty archive, a truncated one) and its
// byte-at-a-time feeding.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/zip/zip_single_pass_reader.h"
#include "base/zip/zip_stream_writer.h"
#include "base/zip/zip_writer.h"

namespace quorva::zip {
namespace {
namespace zip_stream_test {

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t u32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

std::string archive_of(const std::vector<std::pair<std::string, std::string>>& files) {
  ZipStreamWriter w;
  std::string out;
  for (const auto& [name, content] : files) {
    w.begin_entry(name, out);
    // In pieces, as a file is read.
    for (size_t i = 0; i < content.size(); i += 7) {
      w.write(span_of(std::string_view(content).substr(i, 7)), out);
    }
    w.end_entry(out);
  }
  w.finish(out);
  return out;
}

struct Collect final : ZipEntrySink {
  std::vector<std::pair<std::string, std::string>> entries;
  void begin_entry(const ZipLocalEntry& e) override { entries.emplace_back(e.name, ""); }
  void data(std::span<const uint8_t> b) override {
    entries.back().second.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void end_entry() override {}
};

std::vector<std::pair<std::string, std::string>> read_ours(const std::string& bytes, size_t piece) {
  Collect sink;
  ZipSinglePassReader r(sink);
  for (size_t i = 0; i < bytes.size(); i += piece)
    r.feed(span_of(std::string_view(bytes).substr(i, piece)));
  r.finish();
  return sink.entries;
}

std::vector<std::pair<std::string, std::string>> read_libarchive_seekable(
    const std::string& bytes) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK)
      << archive_error_string(a);
  std::vector<std::pair<std::string, std::string>> out;
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      content.append(buf, static_cast<size_t>(n));
    EXPECT_GE(n, 0) << archive_error_string(a);
    out.emplace_back(archive_entry_pathname(e), content);
  }
  archive_read_free(a);
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(ZipStreamWriter, EmptyArchiveIsTheEndRecordAlone) {
  const std::string z = archive_of({});
  ASSERT_EQ(z.size(), 22u);
  EXPECT_EQ(z, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipStreamWriter, EntryLayoutIsFixed) {
  const std::string content = "abc";
  const std::string z = archive_of({{"x.bin", content}, {"d\xC3\xA9j\xC3\xA0", ""}});
  const size_t n = 5;
  // Local header of the first entry.
  EXPECT_EQ(u32(z, 0), 0x04034B50u);
  EXPECT_EQ(u16(z, 4), 10);
  EXPECT_EQ(u16(z, 6), 0x0008);
  EXPECT_EQ(u16(z, 8), 93);
  EXPECT_EQ(u16(z, 10), 0x0000);
  EXPECT_EQ(u16(z, 12), 0xEC21);
  EXPECT_EQ(u32(z, 14), 0u);
  EXPECT_EQ(u32(z, 18), 0u);
  EXPECT_EQ(u32(z, 22), 0u);
  EXPECT_EQ(u16(z, 26), n);
  EXPECT_EQ(u16(z, 28), 0);
  EXPECT_EQ(z.substr(30, n), "x.bin");
  // One complete zstd frame, then the descriptor.
  const size_t data = 30 + n;
  const size_t frame = ZSTD_findFrameCompressedSize(z.data() + data, z.size() - data);
  ASSERT_FALSE(ZSTD_isError(frame));
  const size_t desc = data + frame;
  EXPECT_EQ(u32(z, desc), 0x08074B50u);
  const uint32_t crc =
      static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(content.data()), 3));
  EXPECT_EQ(u32(z, desc + 4), crc);
  EXPECT_EQ(u32(z, desc + 8), frame);
  EXPECT_EQ(u32(z, desc + 12), 3u);
  // The second entry's non-ASCII name sets bit 11, and its empty file still gets a frame.
  const size_t second = desc + 16;
  EXPECT_EQ(u16(z, second + 6), 0x0808);
  const size_t name2 = u16(z, second + 26);
  const size_t frame2 = ZSTD_findFrameCompressedSize(z.data() + second + 30 + name2, 64);
  ASSERT_FALSE(ZSTD_isError(frame2));
  EXPECT_GT(frame2, 0u);
  const size_t desc2 = second + 30 + name2 + frame2;
  EXPECT_EQ(u32(z, desc2 + 4), 0u);
  EXPECT_EQ(u32(z, desc2 + 12), 0u);
  // Central directory.
  const size_t cd = desc2 + 16;
  EXPECT_EQ(u32(z, cd), 0x02014B50u);
  EXPECT_EQ(u16(z, cd + 4), 0x033F);
  EXPECT_EQ(u16(z, cd + 6), 10);
  EXPECT_EQ(u16(z, cd + 8), 0x0008);
  EXPECT_EQ(u16(z, cd + 10), 93);
  EXPECT_EQ(u16(z, cd + 14), 0xEC21);
  EXPECT_EQ(u32(z, cd + 16), crc);
  EXPECT_EQ(u32(z, cd + 20), frame);
  EXPECT_EQ(u32(z, cd + 24), 3u);
  EXPECT_EQ(u32(z, cd + 38), 0x01A40000u);
  EXPECT_EQ(u32(z, cd + 42), 0u);
  const size_t cd2 = cd + 46 + n;
  EXPECT_EQ(u16(z, cd2 + 8), 0x0808);
  EXPECT_EQ(u32(z, cd2 + 42), second);
  // End record.
  const size_t eocd = cd2 + 46 + name2;
  ASSERT_EQ(z.size(), eocd + 22);
  EXPECT_EQ(u32(z, eocd), 0x06054B50u);
  EXPECT_EQ(u16(z, eocd + 8), 2);
  EXPECT_EQ(u16(z, eocd + 10), 2);
  EXPECT_EQ(u32(z, eocd + 12), eocd - cd);
  EXPECT_EQ(u32(z, eocd + 16), cd);
  // A single-file archive of a 3-byte file: 30 + n + frame + 16 + 46 + n + 22.
  const std::string one = archive_of({{"x.bin", content}});
  EXPECT_EQ(one.size(), 30 + n + frame + 16 + 46 + n + 22);
}

TEST(ZipStreamWriter, EqualInputsGiveEqualBytesAndBothReadersAgree) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "segment term " + std::to_string(i % 97) + "\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/x", "inside a"}, {"a.txt", "beside a"}, {"b", big}, {"empty", ""}};
  const std::string z = archive_of(files);
  EXPECT_EQ(z, archive_of(files));
  EXPECT_EQ(read_libarchive_seekable(z), files);
  for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}, z.size()}) {
    EXPECT_EQ(read_ours(z, piece), files) << "piece " << piece;
  }
}

TEST(ZipSinglePassReader, ReadsStoredAndDeflatedEntriesOfTheOtherWriter) {
  ZipWriter w;
  std::string z;
  w.add_entry("s", store_entry(span_of("stored bytes")), DosDateTime{}, std::nullopt, z);
  w.add_entry("dir/", store_entry(span_of("")), DosDateTime{}, std::nullopt, z);
  w.add_entry("dir/d", deflate_entry(span_of(std::string(5000, 'q'))), DosDateTime{}, 0644, z);
  w.finish(z);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"s", "stored bytes"}, {"dir/", ""}, {"dir/d", std::string(5000, 'q')}};
  EXPECT_EQ(read_ours(z, 3), want);
}

TEST(ZipSinglePassReader, Refusals) {
  const std::string good = archive_of({{"f", "some content here"}});
  std::string bad_crc = good;
  // The descriptor's CRC sits 16 bytes before the central directory.
  const size_t cd = u32(good, good.size() - 6);
  bad_crc[cd - 12] ^= 0x01;
  // A stored entry announcing a data descriptor.
  std::string stored_desc = good;
  stored_desc[6] = 0x08;
  stored_desc[8] = 0;
  stored_desc[9] = 0;
  std::string bad_method = good;
  bad_method[8] = 14;
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"crc", bad_crc, "ZIP error: CRC-32 mismatch in entry f"},
      {"stored with descriptor", stored_desc,
       "ZIP error: stored entry f with a data descriptor cannot be read in one pass"},
      {"method", bad_method, "ZIP error: unsupported compression method 14 in entry f"},
      {"empty archive", archive_of({}), "ZIP error: unexpected signature 0x06054B50"},
      {"garbage", "hello world", "ZIP error: unexpected signature 0x6C6C6568"},
      {"truncated", good.substr(0, good.size() / 2), "ZIP error: truncated archive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { read_ours(c.bytes, 5); }), c.error) << c.name;
  }
}

TEST(ZipStreamWriter, RefusesMoreThan65535Entries) {
  ZipStreamWriter w;
  std::string out;
  for (size_t i = 0; i < ZipStreamWriter::kMaxEntries; ++i) {
    w.begin_entry("e", out);
    w.end_entry(out);
    out.clear();
  }
  EXPECT_EQ(error_of([&] { w.begin_entry("e", out); }),
            "ZIP archive too large: more than 65535 entries");
}

}  // namespace zip_stream_test
}  // namespace
}  // namespace quorva::zip
