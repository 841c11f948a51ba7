// The ZIP writer and the streaming reader, against the tools users have: archives we write pass
// `unzip -t` and Python's `zipfile`, and `zipinfo -v` shows their header fields; archives that
// `zipfile` writes (stored, deflate, with data descriptors) and entries compressed with zstd read
// back; a flipped CRC byte, a truncated archive and entries that inflate past their bounds fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/zip/zip_reader.h"
#include "base/zip/zip_writer.h"

namespace quorva::zip {
namespace {
namespace zip_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-zip-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw errors::Error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Reads a whole archive held in memory, handing it over in chunks of `chunk` bytes.
std::vector<std::pair<std::string, std::string>> read_all(const std::string& archive,
                                                          size_t chunk = 7,
                                                          uint64_t max_total = 1 << 30) {
  size_t at = 0;
  ZipStreamReader r(
      [&]() -> std::optional<std::span<const uint8_t>> {
        if (at >= archive.size()) return std::nullopt;
        size_t n = std::min(chunk, archive.size() - at);
        auto s = std::span(reinterpret_cast<const uint8_t*>(archive.data()) + at, n);
        at += n;
        return s;
      },
      max_total);
  std::vector<std::pair<std::string, std::string>> out;
  while (auto h = r.next_entry()) out.emplace_back(h->name, r.read_entry());
  return out;
}

std::string failure_of(const std::string& archive, uint64_t max_total = 1 << 30) {
  try {
    (void)read_all(archive, 4096, max_total);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

// Runs of blanks as one: the tools align their columns.
std::string squeeze(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

const DosDateTime kTime = DosDateTime::from_system_time(
    std::chrono::system_clock::from_time_t(1700000000));  // 2023-11-14 22:13:20 UTC

std::string sample_archive() {
  ZipWriter w;
  std::string out;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "export const line" + std::to_string(i) + " = 1;\n";
  w.add_entry("modules/a.js", deflate_entry(span_of(text)), kTime, 0644, out);
  w.add_entry("modules/caf\xc3\xa9.js", deflate_entry(span_of("x")), kTime, 0644, out);
  w.add_entry("modules/empty.js", deflate_entry({}), kTime, 0644, out);
  w.add_entry("stored.txt", store_entry(span_of("plain")), kTime, std::nullopt, out);
  w.add_entry("metadata.json", deflate_entry(span_of(R"({"modulePaths":[]})")), kTime, std::nullopt,
              out);
  w.finish(out);
  return out;
}

TEST(DosTime, Fields) {
  EXPECT_EQ(kTime.date, ((2023 - 1980) << 9) | (11 << 5) | 14);
  EXPECT_EQ(kTime.time, (22 << 11) | (13 << 5) | 10);
  DosDateTime early = DosDateTime::from_system_time(std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(early.date, (1 << 5) | 1);
  EXPECT_EQ(early.time, 0);
}

TEST(ZipWriter, ToolsAcceptOurArchives) {
  TempDir dir;
  const std::string path = dir.path() + "/a.zip";
  write_file(path, sample_archive());

  auto [tested, rc] = sh("unzip -t " + path);
  EXPECT_EQ(rc, 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;

  auto [py, py_rc] =
      sh("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
         "assert z.testzip() is None; "
         "print([(i.filename, i.file_size, i.compress_type, oct(i.external_attr >> 16), "
         "i.flag_bits, i.create_version, i.create_system, i.extract_version, i.date_time) "
         "for i in z.infolist()])\" " +
         path);
  EXPECT_EQ(py_rc, 0) << py;
  EXPECT_NE(py.find("('modules/a.js', "), std::string::npos) << py;
  EXPECT_NE(py.find("8, '0o644', 0, 63, 3, 20, (2023, 11, 14, 22, 13, 20))"), std::string::npos)
      << py;
  EXPECT_NE(py.find("('modules/café.js', 1, 8, '0o644', 2048, 63, 3, 20"), std::string::npos) << py;
  EXPECT_NE(py.find("('stored.txt', 5, 0, '0o0', 0, 63, 3, 20"), std::string::npos) << py;

  auto [info, info_rc] = sh("zipinfo -v " + path + " modules/a.js");
  EXPECT_EQ(info_rc, 0) << info;
  for (std::string_view line :
       {"version of encoding software:                    6.3",
        "file system or operating system of origin:       Unix",
        "minimum software version required to extract:    2.0",
        "compression method:                              deflated",
        "extended local header:                           no",
        "file last modified on (DOS date/time):           2023 Nov 14 22:13:20",
        "length of extra field:                           0 bytes",
        "length of file comment:                          0 characters",
        "apparent file type:                              binary",
        "Unix file attributes (000644 octal):             ?rw-r--r--"}) {
    EXPECT_NE(squeeze(info).find(squeeze(line)), std::string::npos) << line << "\n" << info;
  }
  auto [whole, whole_rc] = sh("zipinfo " + path);
  EXPECT_EQ(whole_rc, 0);
  EXPECT_NE(whole.find("5 files"), std::string::npos) << whole;
}

TEST(ZipWriter, RefusesWhatNeedsZip64) {
  ZipWriter w;
  std::string out;
  CompressedEntry huge = store_entry({});
  huge.uncompressed_size = uint64_t{1} << 32;
  EXPECT_ANY_THROW(w.add_entry("big", huge, kTime, std::nullopt, out));
  EXPECT_TRUE(out.empty());
  CompressedEntry empty = store_entry({});
  for (size_t i = 0; i < ZipWriter::kMaxEntries; ++i)
    w.add_entry("e", empty, kTime, std::nullopt, out);
  EXPECT_ANY_THROW(w.add_entry("e", empty, kTime, std::nullopt, out));
  w.finish(out);
  EXPECT_EQ(w.offset(), out.size());
}

TEST(ZipReader, ReadsOurArchivesInAnyChunking) {
  const std::string archive = sample_archive();
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, archive.size()}) {
    auto entries = read_all(archive, chunk);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].first, "modules/a.js");
    EXPECT_TRUE(entries[0].second.starts_with("export const line0 = 1;\n"));
    EXPECT_EQ(entries[1].first, "modules/caf\xc3\xa9.js");
    EXPECT_EQ(entries[2].second, "");
    EXPECT_EQ(entries[3].second, "plain");
    EXPECT_EQ(entries[4].first, "metadata.json");
  }
}

TEST(ZipReader, ReadsPythonArchivesWithDataDescriptors) {
  TempDir dir;
  // Written to a pipe: `zipfile` cannot seek back, so every entry gets a data descriptor.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.stdout.buffer, 'w')\n"
      "z.writestr(zipfile.ZipInfo('modules/s.js'), 'stored text')\n"
      "i = zipfile.ZipInfo('modules/d.js'); i.compress_type = zipfile.ZIP_DEFLATED\n"
      "z.writestr(i, 'deflated ' * 1000)\n"
      "z.close()\n";
  write_file(dir.path() + "/make.py", script);
  for (std::string_view mode : {"pipe", "file"}) {
    const std::string path = dir.path() + "/" + std::string(mode) + ".zip";
    const std::string cmd = mode == "pipe"
                                ? "python3 " + dir.path() + "/make.py | cat > " + path
                                : "python3 -c \"import zipfile; z = zipfile.ZipFile('" + path +
                                      "', 'w'); z.writestr('modules/s.js', 'stored text'); "
                                      "z.writestr('modules/d.js', 'deflated ' * 1000, "
                                      "zipfile.ZIP_DEFLATED); z.close()\"";
    auto [out, rc] = sh(cmd);
    ASSERT_EQ(rc, 0) << out;
    const std::string archive = read_file(path);
    if (mode == "pipe") {
      EXPECT_TRUE(archive[6] & 0x08) << "expected a data descriptor";
    }
    auto entries = read_all(archive, 13);
    ASSERT_EQ(entries.size(), 2u) << mode;
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"modules/s.js", "stored text"}));
    EXPECT_EQ(entries[1].first, "modules/d.js");
    EXPECT_EQ(entries[1].second.size(), 9000u);
  }
}

TEST(ZipReader, ReadsZstdEntries) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "zstd compressed module text " + std::to_string(i) + "\n";
  CompressedEntry z;
  z.method = static_cast<ZipMethod>(93);
  z.uncompressed_size = text.size();
  z.crc32 = crc32(span_of(text));
  z.data.resize(ZSTD_compressBound(text.size()));
  size_t n = ZSTD_compress(z.data.data(), z.data.size(), text.data(), text.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  z.data.resize(n);
  ZipWriter w;
  std::string out;
  w.add_entry("modules/z.js", z, kTime, 0644, out);
  w.add_entry("metadata.json", deflate_entry(span_of("{}")), kTime, std::nullopt, out);
  w.finish(out);
  auto entries = read_all(out, 100);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, text);
}

TEST(ZipReader, DamageAndBounds) {
  std::string archive = sample_archive();
  // The CRC field of the first local header, offset 14.
  std::string flipped = archive;
  flipped[14] = static_cast<char>(flipped[14] ^ 0x01);
  EXPECT_TRUE(failure_of(flipped).starts_with("ZIP bad CRC")) << failure_of(flipped);
  EXPECT_FALSE(failure_of(archive.substr(0, archive.size() / 2)).empty());
  EXPECT_FALSE(failure_of("not a zip at all").empty());

  // A small entry that inflates to 10 MB: past the total, and past a size its header understates.
  std::string zeros(10'000'000, '\0');
  CompressedEntry bomb = deflate_entry(span_of(zeros));
  EXPECT_LT(bomb.data.size(), 20'000u);
  ZipWriter w;
  std::string out;
  w.add_entry("modules/bomb.js", bomb, kTime, 0644, out);
  w.finish(out);
  EXPECT_EQ(failure_of(out, 1'000'000), "ZIP archive inflates past the limit of 1000000 bytes");
  EXPECT_EQ(failure_of(out), "");
  CompressedEntry understated = bomb;
  understated.uncompressed_size = 1000;
  ZipWriter w2;
  std::string out2;
  w2.add_entry("modules/bomb.js", understated, kTime, 0644, out2);
  w2.finish(out2);
  EXPECT_EQ(failure_of(out2),
            "ZIP entry modules/bomb.js inflates past its declared size of 1000 bytes");

  // A failure of the byte source is given back as it was thrown.
  try {
    size_t calls = 0;
    ZipStreamReader r(
        [&]() -> std::optional<std::span<const uint8_t>> {
          if (++calls > 1) throw errors::Error("storage read failed");
          return span_of(std::string_view(archive).substr(0, 40));
        },
        1 << 30);
    while (r.next_entry()) (void)r.read_entry();
    ADD_FAILURE() << "expected a failure";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "storage read failed");
  }
}

}  // namespace zip_test
}  // namespace
}  // namespace quorva::zip
