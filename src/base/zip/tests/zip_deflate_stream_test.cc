// The streamed deflate writer's archives, written into a pipe, as the tools users have read them:
// Info-ZIP's `unzip -t` and `zipinfo -v`, Python's zipfile, and our own in-place reader; 70,000
// entries (the ZIP64 end record) (the archives past 4 GiB: zip_deflate_stream_large_envtest.cc).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/zip/tests/zip_test_files.h"

namespace quorva::zip {
namespace {
namespace zip_deflate_stream_test {

using namespace testing;

const char* kPythonCheck = R"PY(
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("bad", bad); sys.exit(1)
    for i in z.infolist():
        h = hashlib.sha256()
        with z.open(i) as f:
            while True:
                b = f.read(1 << 20)
                if not b: break
                h.update(b)
        print(i.filename, i.compress_type, i.flag_bits & 8, oct(i.external_attr >> 16), i.file_size, h.hexdigest()[:16])
)PY";

std::string sha16(const std::string& bytes) {
  // The test compares by running Python's digest over our expected bytes too.
  TempDir d;
  const std::string p = d.path() + "/b";
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string out = sh_out("sha256sum '" + p + "'");
  return out.substr(0, 16);
}

TEST(ZipDeflateStream, ToolsAndOurReaderReadEveryEntryOfAPipedArchive) {
  TempDir dir;
  std::mt19937_64 rng(7);
  std::string random(1 << 20, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"_id\":\"row" + std::to_string(i) + "\",\"n\":1}\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"README.md", "# hello\n"},
      {"empty/documents.jsonl", ""},
      {"app/documents.jsonl", text},
      {"_storage/blob.bin", random},
      {"caf\xc3\xa9/documents.jsonl", "\"uniform\"\n"},
  };
  const std::string path = dir.path() + "/a.zip";
  write_through_pipe(
      path, [&](ZipDeflateStreamWriter& w, std::string& out, const std::function<void()>& flush) {
        for (const auto& [name, content] : files) {
          w.begin_entry(name, out);
          // Pieces of uneven sizes, as a table's lines arrive.
          for (size_t i = 0; i < content.size(); i += 4099) {
            w.write(span_of(std::string_view(content).substr(i, 4099)), out);
            flush();
          }
          w.end_entry(out);
        }
      });

  EXPECT_EQ(sh("unzip -tq '" + path + "'"), 0);
  const std::string py_path = dir.path() + "/check.py";
  std::ofstream(py_path) << kPythonCheck;
  std::string listing = sh_out("python3 '" + py_path + "' '" + path + "'");
  std::string expected;
  for (const auto& [name, content] : files) {
    expected += name + " 8 8 0o644 " + std::to_string(content.size()) + " " + sha16(content) + "\n";
  }
  EXPECT_EQ(listing, expected);
  const std::string info = sh_out("zipinfo -v '" + path + "' app/documents.jsonl");
  EXPECT_NE(info.find("compression method:                             deflated"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("extended local header:                          yes"), std::string::npos)
      << info;
  EXPECT_NE(info.find("Unix file attributes (000644 octal):"), std::string::npos) << info;

  FileArchive ours(path);
  std::vector<ZipEntry> entries = ours.list();
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i].first);
    EXPECT_EQ(entries[i].method, kMethodDeflate);
    EXPECT_EQ(entries[i].flags & 0x0008, 0x0008);
    EXPECT_EQ(entries[i].external_attributes, 0644u << 16);
    EXPECT_EQ(ours.contents(entries[i]), files[i].second) << files[i].first;
  }
  // Equal inputs give equal archives.
  const std::string again = dir.path() + "/b.zip";
  write_through_pipe(
      again, [&](ZipDeflateStreamWriter& w, std::string& out, const std::function<void()>&) {
        for (const auto& [name, content] : files) {
          w.begin_entry(name, out);
          w.write(span_of(content), out);
          w.end_entry(out);
        }
      });
  EXPECT_EQ(sh("cmp -s '" + path + "' '" + again + "'"), 0);
}

// Entries deflated in blocks apart (each primed with what precedes it) and handed in whole: the
// blocks in order inflate, for every reader, to the entry's bytes; an entry of no blocks is empty.
TEST(ZipDeflateStream, EntriesOfBlocksDeflatedApartReadBackWhole) {
  TempDir dir;
  std::mt19937_64 rng(11);
  std::string random(300000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "{\"_id\":\"row" + std::to_string(i % 977) + "\"}\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"app/documents.jsonl", text}, {"empty/documents.jsonl", ""}, {"_storage/blob", random}};
  // Blocks shorter and longer than the 32 KiB window, the last one short.
  const std::vector<size_t> sizes = {1, 1000, 40000, 100000, 250000};
  const std::string path = dir.path() + "/blocks.zip";
  write_through_pipe(
      path, [&](ZipDeflateStreamWriter& w, std::string& out, const std::function<void()>& flush) {
        for (const auto& [name, content] : files) {
          w.begin_entry(name, out);
          const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
          for (size_t at = 0, k = 0; at < content.size(); ++k) {
            const size_t n = std::min(sizes[k % sizes.size()], content.size() - at);
            DeflatedBlock b = deflate_block({bytes, at}, {bytes + at, n});
            EXPECT_EQ(b.size, n);
            w.write_deflated(b.bytes, b.crc, b.size, out);
            at += n;
            flush();
          }
          w.end_entry(out);
        }
      });
  EXPECT_EQ(sh("unzip -tq '" + path + "'"), 0);
  const std::string py_path = dir.path() + "/check.py";
  std::ofstream(py_path) << kPythonCheck;
  std::string expected;
  for (const auto& [name, content] : files) {
    expected += name + " 8 8 0o644 " + std::to_string(content.size()) + " " + sha16(content) + "\n";
  }
  EXPECT_EQ(sh_out("python3 '" + py_path + "' '" + path + "'"), expected);
  FileArchive ours(path);
  std::vector<ZipEntry> entries = ours.list();
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ours.contents(entries[i]), files[i].second) << files[i].first;
  }

  // An entry takes blocks or data to deflate, not both.
  ZipDeflateStreamWriter w;
  std::string out;
  w.begin_entry("a", out);
  w.write(span_of("x"), out);
  DeflatedBlock b = deflate_block({}, span_of("y"));
  EXPECT_THROW(w.write_deflated(b.bytes, b.crc, b.size, out), errors::Error);
  w.end_entry(out);
  w.begin_entry("b", out);
  w.write_deflated(b.bytes, b.crc, b.size, out);
  EXPECT_THROW(w.write(span_of("x"), out), errors::Error);
}

TEST(ZipDeflateStream, SeventyThousandEntriesGetTheZip64EndRecord) {
  TempDir dir;
  const std::string path = dir.path() + "/many.zip";
  constexpr size_t kEntries = 70000;
  write_through_pipe(
      path, [&](ZipDeflateStreamWriter& w, std::string& out, const std::function<void()>& flush) {
        for (size_t i = 0; i < kEntries; ++i) {
          w.begin_entry("_storage/" + std::to_string(i), out);
          w.write(span_of(std::to_string(i * 7)), out);
          w.end_entry(out);
          if (out.size() > (1 << 20)) flush();
        }
      });
  EXPECT_EQ(sh("unzip -tq '" + path + "'"), 0);
  EXPECT_EQ(sh_out("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                   "print(len(z.namelist()), z.testzip(), z.read('_storage/69999').decode())\" '" +
                   path + "'"),
            "70000 None " + std::to_string(69999 * 7) + "\n");
  FileArchive ours(path);
  std::vector<ZipEntry> entries = ours.list();
  ASSERT_EQ(entries.size(), kEntries);
  EXPECT_EQ(ours.contents(entries[12345]), std::to_string(12345 * 7));
}

TEST(ZipDeflateStream, MisuseIsRefused) {
  ZipDeflateStreamWriter w;
  std::string out;
  EXPECT_THROW(w.write(span_of("x"), out), errors::Error);
  EXPECT_THROW(w.end_entry(out), errors::Error);
  w.begin_entry("a", out);
  EXPECT_THROW(w.begin_entry("b", out), errors::Error);
  EXPECT_THROW(w.finish(out), errors::Error);
  w.end_entry(out);
  w.finish(out);
  EXPECT_THROW(w.begin_entry("c", out), errors::Error);
}

}  // namespace zip_deflate_stream_test
}  // namespace
}  // namespace quorva::zip
