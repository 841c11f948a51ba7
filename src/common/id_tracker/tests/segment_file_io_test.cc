// The buffered reader and writer around the 8 KiB buffer, and the atomic write: a write that
// fails part way (here: the file size limit) leaves the previous file untouched and no temporary
// file behind.
#include "common/id_tracker/segment_file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/id_tracker/memory_id_tracker.h"

namespace quorva::common::id_tracker {
namespace {
namespace segment_file_io_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "segment-io-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path = t;
  }
  ~TempDir() { fs::remove_all(path); }
};

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + salt);
  return b;
}

TEST(SegmentFileIo, ChunksOfEverySizeAroundTheBufferComeBackInOrder) {
  TempDir dir;
  std::vector<size_t> sizes = {0, 1, 3, 8191, 8192, 8193, 1, 20000, 5, 8190, 100000};
  Bytes expected;
  write_file_atomically(dir.path / "f", [&](BufferedFileWriter& w) {
    w.write_u8(0xfe);
    w.write_u32_le(0x01020304);
    w.write_u64_le(0x1122334455667788ull);
    for (size_t i = 0; i < sizes.size(); ++i) w.write(pattern(sizes[i], static_cast<uint8_t>(i)));
  });
  BufferedFileReader r(dir.path / "f");
  size_t total = 13;
  for (size_t s : sizes) total += s;
  EXPECT_EQ(r.file_len(), total);
  EXPECT_EQ(r.read_u8(), 0xfe);
  EXPECT_EQ(r.read_u32_le(), 0x01020304u);
  EXPECT_EQ(r.read_u64_le(), 0x1122334455667788ull);
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes got(sizes[i]);
    r.read_exact(got);
    ASSERT_EQ(got, pattern(sizes[i], static_cast<uint8_t>(i))) << "chunk " << i;
  }
  try {
    r.read_u8();
    ADD_FAILURE() << "read past the end";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "failed to fill whole buffer");
  }
}

TEST(SegmentFileIo, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  fs::path target = dir.path / "id_tracker";
  { std::ofstream(target) << "old"; }
  MemoryIdTracker big;
  for (uint32_t i = 0; i < 5000; ++i) {
    QuorvaId id{};
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    big.insert(i, id);
  }
  // In a child process, so that the file size limit stays there: writes past 10000 bytes fail.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {10000, 10000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      big.write_id_tracker_to_path(target);
    } catch (const errors::Error& e) {
      ::_exit(e.display() == "File too large (os error 27)" ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded; 2: another error";
  EXPECT_EQ(read_bytes(target), (Bytes{'o', 'l', 'd'}));
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir.path); it != fs::directory_iterator(); ++it) entries++;
  EXPECT_EQ(entries, 1u);

  // Without the limit the same write replaces the file whole.
  big.write_id_tracker_to_path(target);
  EXPECT_EQ(read_bytes(target), big.to_bytes());
}

TEST(SegmentFileIo, AMissingDirectoryIsAnIoError) {
  TempDir dir;
  try {
    MemoryIdTracker().write_id_tracker_to_path(dir.path / "no" / "such");
    ADD_FAILURE() << "written";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(fs::is_empty(dir.path));
}

}  // namespace segment_file_io_test
}  // namespace
}  // namespace quorva::common::id_tracker
