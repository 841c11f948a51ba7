#pragma once
// What the tests of ZIP archives share, here and in the modules that read them (the storage ZIP
// reader, the snapshot import): a temporary directory, files and shell commands; archives made
// by Python's zipfile from (name, bytes) pairs; archives of our streamed deflate writer written
// through a pipe (so nothing can be sought back to) and read back from their files by our
// in-place reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/zip/zip_archive.h"
#include "base/zip/zip_deflate_stream_writer.h"

namespace quorva::zip::testing {

namespace fs = std::filesystem;

// The file and shell helpers, for a `using namespace` of their own.
inline namespace files {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorva-zip") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw errors::Error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline int sh(const std::string& command) {
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
inline std::string sh_out(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}
// An archive written by Python's zipfile (method "deflate" or "stored") with the entries in the
// given order; the bytes may be anything. Made in a directory of its own below `dir`.
inline std::string python_zip(const std::string& dir,
                              const std::vector<std::pair<std::string, std::string>>& entries,
                              std::string_view method = "deflate") {
  static int made = 0;
  const std::string work = dir + "/pyzip-" + std::to_string(++made);
  std::string manifest;
  for (size_t i = 0; i < entries.size(); ++i) {
    fs::create_directories(work + "/files");
    write_file(work + "/files/" + std::to_string(i), entries[i].second);
    manifest += entries[i].first + "\n";
  }
  fs::create_directories(work);
  write_file(work + "/names", manifest);
  write_file(
      work + "/mk.py",
      "import sys, zipfile\n"
      "method = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED}[sys.argv[2]]\n"
      "names = open(sys.argv[1] + '/names', encoding='utf-8').read().split('\\n')[:-1]\n"
      "with zipfile.ZipFile(sys.argv[1] + '/a.zip', 'w', method) as z:\n"
      "  for i, name in enumerate(names):\n"
      "    z.writestr(name, open(sys.argv[1] + '/files/' + str(i), 'rb').read())\n");
  EXPECT_EQ(sh("python3 '" + work + "/mk.py' '" + work + "' " + std::string(method)), 0);
  return read_file(work + "/a.zip");
}
inline std::string python_zip(const TempDir& dir,
                              const std::vector<std::pair<std::string, std::string>>& entries,
                              std::string_view method = "deflate") {
  return python_zip(dir.path(), entries, method);
}

}  // namespace files

inline std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes the archive through `cat` into `path`, so nothing can be sought back to; `produce` is
// called with the writer and a flush that hands the buffer to the pipe.
inline void write_through_pipe(const std::string& path,
                               const std::function<void(ZipDeflateStreamWriter&, std::string&,
                                                        const std::function<void()>&)>& produce) {
  FILE* pipe = ::popen(("cat > '" + path + "'").c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ZipDeflateStreamWriter w;
  std::string out;
  auto flush = [&] {
    if (!out.empty()) {
      ASSERT_EQ(std::fwrite(out.data(), 1, out.size(), pipe), out.size());
    }
    out.clear();
  };
  produce(w, out, flush);
  w.finish(out);
  flush();
  ASSERT_EQ(::pclose(pipe), 0);
}

// Our in-place reader over a file: the directory, then each entry's contents through `sink`.
class FileArchive {
 public:
  explicit FileArchive(const std::string& path) : f_(path, std::ios::binary) {
    f_.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(f_.tellg());
  }
  std::vector<ZipEntry> list() {
    ZipDirectoryParser p(size_);
    for (;;) {
      if (auto at = p.wants_read()) {
        auto space = p.free_space();
        const size_t n = std::min<uint64_t>(space.size(), size_ - *at);
        read_at(*at, space.data(), n);
        p.wrote(n);
      }
      if (p.process() == ZipDirectoryParser::Status::Done) return p.take_entries();
    }
  }
  void decode(const ZipEntry& e, const std::function<void(std::span<const uint8_t>)>& sink) {
    ZipEntryDecoder d(e);
    uint64_t at = e.local_header_offset;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      if (d.wants_input()) {
        if (d.input_full()) d.compact_input();
        auto space = d.input_space();
        const size_t n = std::min<uint64_t>(space.size(), size_ - at);
        if (n == 0) throw errors::Error("end of input");
        read_at(at, space.data(), n);
        at += n;
        d.input_written(n);
      }
      auto step = d.process(buf);
      sink({buf.data(), step.written});
      if (step.finished) return;
    }
  }
  std::string contents(const ZipEntry& e) {
    std::string s;
    decode(e, [&](std::span<const uint8_t> b) {
      s.append(reinterpret_cast<const char*>(b.data()), b.size());
    });
    return s;
  }

 private:
  void read_at(uint64_t at, uint8_t* dst, size_t n) {
    f_.clear();
    f_.seekg(static_cast<std::streamoff>(at));
    f_.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
  }
  std::ifstream f_;
  uint64_t size_ = 0;
};

}  // namespace quorva::zip::testing
