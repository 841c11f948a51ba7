// The in-place reader's two machines over archives made by the tools users have: Python's
// zipfile (stored, deflate, and piped through a pipe so that it writes data descriptors), Info-ZIP
// `zip`, 7-Zip's deflate64 and our own writer's zstd entries; 70,000 entries (a ZIP64 end
// record); and damage: truncation, a flipped CRC, corrupt data, an entry that inflates past its
// directory size, an unknown method, text that is no archive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/zip/tests/zip_test_files.h"
#include "base/zip/zip_archive.h"
#include "base/zip/zip_writer.h"

namespace quorva::zip {
namespace {
namespace zip_archive_test {

namespace fs = std::filesystem;

using testing::read_file;
using testing::sh;
using testing::TempDir;
using testing::write_file;
std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lists an archive held in memory, handing the parser at most `chunk` bytes per write.
std::vector<ZipEntry> list(const std::string& archive, size_t chunk) {
  ZipDirectoryParser p(archive.size());
  for (;;) {
    if (auto at = p.wants_read()) {
      auto space = p.free_space();
      EXPECT_FALSE(space.empty());
      size_t n = std::min({space.size(), chunk, archive.size() - static_cast<size_t>(*at)});
      std::memcpy(space.data(), archive.data() + *at, n);
      p.wrote(n);
    }
    if (p.process() == ZipDirectoryParser::Status::Done) return p.take_entries();
  }
}

// Decodes one entry from bytes starting at its local header, `in_chunk` input bytes and at most
// `out_chunk` output bytes per step.
std::string decode(const std::string& archive, const ZipEntry& e, size_t in_chunk,
                   size_t out_chunk) {
  ZipEntryDecoder d(e);
  size_t at = e.local_header_offset;
  std::string out;
  std::vector<uint8_t> buf(out_chunk);
  for (int guard = 0; guard < 100'000'000; ++guard) {
    if (d.wants_input()) {
      auto space = d.input_space();
      size_t n = std::min({space.size(), in_chunk, archive.size() - at});
      std::memcpy(space.data(), archive.data() + at, n);
      at += n;
      d.input_written(n);
      if (n == 0) throw errors::Error("end of input");
    }
    auto step = d.process(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), step.written);
    if (step.finished) return out;
  }
  throw errors::Error("no progress");
}

std::map<std::string, std::string> read_all(const std::string& archive, size_t in_chunk = 4096,
                                            size_t out_chunk = 1000) {
  std::map<std::string, std::string> out;
  for (const ZipEntry& e : list(archive, in_chunk)) out[e.name] = decode(archive, e, in_chunk, out_chunk);
  return out;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

// Texts of different sizes and compressibility, the same for every fixture.
std::map<std::string, std::string> sample_files() {
  std::map<std::string, std::string> files;
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "{\"_id\":\"row" + std::to_string(i) + "\",\"n\":" + std::to_string(i * 7) + "}\n";
  files["users/documents.jsonl"] = lines;
  files["empty.txt"] = "";
  std::string noise(300'000, '\0');
  uint32_t x = 7;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  files["_storage/blob.bin"] = noise;
  std::string repeats;
  for (int i = 0; i < 5000; ++i) repeats += std::string(i % 97, static_cast<char>('a' + i % 26));
  files["_components/c/t/documents.jsonl"] = repeats;
  return files;
}

void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    write_file(root + "/" + name, bytes);
  }
}

TEST(ZipArchive, ReadsArchivesOfEveryTool) {
  TempDir dir;
  const auto files = sample_files();
  write_tree(dir.path() + "/src", files);
  const std::string py_write =
      "import sys, zipfile, os\n"
      "method = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED}[sys.argv[1]]\n"
      "out = open(sys.argv[2], 'wb') if sys.argv[3] == 'file' else sys.stdout.buffer\n"
      "with zipfile.ZipFile(out, 'w', method) as z:\n"
      "  for root, _, names in sorted(os.walk('.')):\n"
      "    for n in sorted(names):\n"
      "      p = os.path.join(root, n)[2:]\n"
      "      with open(p, 'rb') as f, z.open(p, 'w') as w: w.write(f.read())\n"
      "out.flush()\n";
  write_file(dir.path() + "/w.py", py_write);
  struct Case {
    std::string name;
    std::string command;
    uint16_t method;
  };
  const std::string src = "cd " + dir.path() + "/src && ";
  std::vector<Case> cases = {
      {"python stored", src + "python3 ../w.py stored ../a.zip file", kMethodStored},
      {"python deflate", src + "python3 ../w.py deflate ../a.zip file", kMethodDeflate},
      // Written to a pipe, zipfile cannot seek back: every entry gets a data descriptor.
      {"python piped", src + "python3 ../w.py deflate - pipe | cat > ../a.zip", kMethodDeflate},
      {"zip", src + "zip -q -r ../a.zip .", kMethodDeflate},
      {"7z deflate64", src + "7z a -tzip -mm=Deflate64 ../a.zip . -bd", kMethodDeflate64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() + "/a.zip");
    ASSERT_EQ(sh(c.command), 0) << c.command;
    const std::string archive = read_file(dir.path() + "/a.zip");
    ASSERT_GT(archive.size(), 22u);
    std::map<std::string, std::string> got;
    for (auto [in_chunk, out_chunk] : {std::pair<size_t, size_t>{1, 7}, {4096, 1000}, {1 << 20, 1 << 20}}) {
      got.clear();
      for (const ZipEntry& e : list(archive, in_chunk)) {
        if (e.is_directory()) continue;
        if (e.name.ends_with(".jsonl")) {
          EXPECT_EQ(e.method, c.method) << e.name;
        }
        got[e.name] = decode(archive, e, in_chunk, out_chunk);
      }
      EXPECT_EQ(got, files);
      if (c.name != "7z deflate64") break;  // one chunking suffices where zlib decodes
    }
  }
}

TEST(ZipArchive, ZstdEntriesAndManyEntries) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "zstd row " + std::to_string(i) + "\n";
  CompressedEntry z;
  z.method = static_cast<ZipMethod>(kMethodZstd);
  z.uncompressed_size = text.size();
  z.crc32 = crc32(span_of(text));
  z.data.resize(ZSTD_compressBound(text.size()));
  z.data.resize(ZSTD_compress(z.data.data(), z.data.size(), text.data(), text.size(), 3));
  ZipWriter w;
  std::string out;
  const DosDateTime t = DosDateTime::from_system_time(std::chrono::system_clock::from_time_t(1700000000));
  w.add_entry("t/documents.jsonl", z, t, 0644, out);
  w.finish(out);
  EXPECT_EQ(read_all(out, 13, 100).at("t/documents.jsonl"), text);

  // 70,000 entries: past the 16-bit count of the plain end record.
  TempDir dir;
  write_file(dir.path() + "/many.py",
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "  for i in range(70000): z.writestr(f'_storage/f{i}.txt', f'file {i}')\n");
  ASSERT_EQ(sh("python3 " + dir.path() + "/many.py " + dir.path() + "/many.zip"), 0);
  const std::string many = read_file(dir.path() + "/many.zip");
  std::vector<ZipEntry> entries = list(many, 65536);
  ASSERT_EQ(entries.size(), 70000u);
  for (size_t i : {size_t{0}, size_t{65535}, size_t{65536}, size_t{69999}}) {
    EXPECT_EQ(entries[i].name, "_storage/f" + std::to_string(i) + ".txt");
    EXPECT_EQ(decode(many, entries[i], 4096, 64), "file " + std::to_string(i));
  }
}

TEST(ZipArchive, DamageFails) {
  ZipWriter w;
  std::string good;
  const DosDateTime t = DosDateTime::from_system_time(std::chrono::system_clock::from_time_t(1700000000));
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  w.add_entry("a/documents.jsonl", deflate_entry(span_of(text)), t, 0644, good);
  w.add_entry("b.txt", store_entry(span_of("plain text")), t, 0644, good);
  w.finish(good);
  ASSERT_EQ(read_all(good).at("a/documents.jsonl"), text);
  const std::vector<ZipEntry> entries = list(good, 4096);

  // Directory damage: caught while listing.
  struct DirCase {
    std::string name;
    std::string archive;
    std::string error_part;
  };
  std::vector<DirCase> dir_cases = {
      {"not a zip", "this is a plain text file, not an archive at all", "no end of central directory"},
      {"too short", "PK", "too short"},
      {"truncated", good.substr(0, good.size() - 30), "no end of central directory"},
      {"cut in the middle", good.substr(0, good.size() / 2), "no end of central directory"},
  };
  {
    // An end record pointing past itself.
    std::string bad = good;
    size_t eocd = bad.size() - 22;
    bad[eocd + 16] = static_cast<char>(0xF0);
    dir_cases.push_back({"directory offset past the end", bad, "central directory lies outside"});
  }
  for (const DirCase& c : dir_cases) {
    SCOPED_TRACE(c.name);
    std::string err = failure_of([&] { (void)list(c.archive, 4096); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
  }

  // Entry damage: caught while decoding.
  struct EntryCase {
    std::string name;
    std::function<void(std::string&, ZipEntry&)> damage;
    std::string error_part;
  };
  std::vector<EntryCase> entry_cases = {
      {"flipped CRC in the directory", [](std::string&, ZipEntry& e) { e.crc32 ^= 1; }, "CRC-32 mismatch"},
      {"corrupt deflate data",
       [&](std::string& a, ZipEntry& e) { a[e.local_header_offset + 30 + e.name.size() + 5] ^= 0x55; },
       "a/documents.jsonl: "},
      {"inflates past its directory size", [](std::string&, ZipEntry& e) { e.uncompressed_size = 100; },
       "inflates past its size of 100 bytes"},
      {"shorter than its directory size", [](std::string&, ZipEntry& e) { e.uncompressed_size += 1; },
       "differs from the directory's"},
      {"unknown method", [](std::string&, ZipEntry& e) { e.method = 14; }, "unsupported compression method 14"},
      {"bad local header", [](std::string& a, ZipEntry& e) { a[e.local_header_offset] = 'X'; }, "bad local file header"},
      {"encrypted", [](std::string&, ZipEntry& e) { e.flags |= 1; }, "encrypted entries are not supported"},
  };
  for (const EntryCase& c : entry_cases) {
    SCOPED_TRACE(c.name);
    std::string archive = good;
    ZipEntry e = entries[0];
    c.damage(archive, e);
    std::string err = failure_of([&] { (void)decode(archive, e, 4096, 4096); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
  }
  // The stored entry: a flipped content byte fails the CRC.
  std::string flipped = good;
  flipped[entries[1].local_header_offset + 30 + 5 + 2] ^= 1;
  EXPECT_NE(failure_of([&] { (void)decode(flipped, entries[1], 3, 3); }).find("CRC-32 mismatch"),
            std::string::npos);
}

TEST(ZipArchive, EmptyEntryReadsItsHeaderAndEnds) {
  ZipWriter w;
  std::string out;
  const DosDateTime t = DosDateTime::from_system_time(std::chrono::system_clock::from_time_t(1700000000));
  w.add_entry("empty", store_entry({}), t, 0644, out);
  w.finish(out);
  auto entries = list(out, 5);
  ASSERT_EQ(entries.size(), 1u);
  ZipEntryDecoder d(entries[0]);
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(d.wants_input());
  EXPECT_FALSE(d.process(buf).finished);  // no header yet
  auto space = d.input_space();
  std::memcpy(space.data(), out.data(), 30 + 5);
  d.input_written(30 + 5);
  auto step = d.process(buf);
  EXPECT_TRUE(step.finished);
  EXPECT_EQ(step.written, 0u);
  EXPECT_FALSE(d.wants_input());
}

}  // namespace zip_archive_test
}  // namespace
}  // namespace quorva::zip
