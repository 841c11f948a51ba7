#pragma once
// For the tests of the streamed deflate writer: archives written through a pipe (so nothing can
// be sought back to) and read back from their files by our in-place reader; shell helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/zip/zip_archive.h"
#include "base/zip/zip_deflate_stream_writer.h"

namespace quorva::zip::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-zipdeflate-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw errors::Error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
    decode(e, [&](std::span<const uint8_t> b) { s.append(reinterpret_cast<const char*>(b.data()), b.size()); });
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
