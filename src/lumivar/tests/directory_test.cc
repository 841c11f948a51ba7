#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "lumivar/common/random_bits.h"
#include "lumivar/directory/composite_file.h"
#include "lumivar/directory/managed_directory.h"
#include "lumivar/directory/mmap_directory.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/tests/golden.h"

namespace quorva::lumivar {
namespace {
namespace directory_test {

using testing::golden;
using testing::hex;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumivar-dir-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<uint8_t> bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_file(Directory& d, const std::string& path, const std::string& content) {
  WritePtr w = d.open_write(path);
  w->write_all(content);
  w->terminate_ref();
}

template <typename T>
const T* root_as(const errors::Error& e) {
  return dynamic_cast<const T*>(&e.root());
}

TEST(MmapDirectory, OpenFailures) {
  TempDir tmp;
  try {
    MmapDirectory::open(tmp.path + "/missing");
    FAIL();
  } catch (const errors::Error& e) {
    ASSERT_TRUE(root_as<OpenDirectoryError>(e));
    EXPECT_EQ(root_as<OpenDirectoryError>(e)->kind(), OpenDirectoryError::Kind::kDoesNotExist);
  }
  const std::string file = tmp.path + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  try {
    MmapDirectory::open(file);
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(root_as<OpenDirectoryError>(e)->kind(), OpenDirectoryError::Kind::kNotADirectory);
  }
  std::filesystem::create_directory(tmp.path + "/target");
  std::filesystem::create_directory_symlink(tmp.path + "/target", tmp.path + "/link");
  MmapDirectory d = MmapDirectory::open(tmp.path + "/link");
  EXPECT_EQ(d.root_path(), std::filesystem::canonical(tmp.path + "/target").string());
}

TEST(MmapDirectory, WritesMapsAndReplaces) {
  TempDir tmp;
  MmapDirectory d = MmapDirectory::open(tmp.path);
  write_file(d, "a.bin", "hello");
  try {
    d.open_write("a.bin");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(root_as<OpenWriteError>(e)->kind(), OpenWriteError::Kind::kFileAlreadyExists);
  }
  {
    auto h1 = d.get_file_handle("a.bin");
    auto h2 = d.get_file_handle("a.bin");
    EXPECT_EQ(h1->read_bytes(0, 5).as_string_view(), "hello");
    EXPECT_EQ(h1->read_bytes(0, 5).data(), h2->read_bytes(0, 5).data());  // one mapping
    EXPECT_EQ(d.cache_misses(), 1u);
    EXPECT_EQ(d.cache_hits(), 1u);
  }
  d.get_file_handle("a.bin");
  EXPECT_EQ(d.cache_misses(), 2u);  // the mapping went with its last reader
  try {
    d.get_file_handle("none");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(root_as<OpenReadError>(e)->path(), d.root_path() + "/none");
  }
  try {
    d.atomic_read("none");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(root_as<OpenReadError>(e)->path(), "none");
  }
  write_file(d, "empty", "");
  EXPECT_EQ(d.get_file_handle("empty")->len(), 0u);
  d.atomic_write("meta.json", bytes("one"));
  d.atomic_write("meta.json", bytes("two"));
  EXPECT_EQ(d.atomic_read("meta.json"), bytes("two"));
  struct stat st;
  ASSERT_EQ(::stat((d.root_path() + "/meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(d.root_path())) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << "temporary file left behind";
  }
  EXPECT_TRUE(d.exists("a.bin"));
  d.delete_file("a.bin");
  EXPECT_FALSE(d.exists("a.bin"));
  d.sync_directory();
}

TEST(MmapDirectory, LocksAcrossProcesses) {
  TempDir tmp;
  MmapDirectory d = MmapDirectory::open(tmp.path);
  const Lock try_lock{".lumivar-meta.lock", false};
  const std::string lock_path = d.root_path() + "/.lumivar-meta.lock";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the lock until told to let go (plain system calls only after the fork).
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    if (::read(release[0], &c, 1) != 1) ::_exit(1);
    ::close(fd);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  try {
    d.acquire_lock(try_lock);
    FAIL() << "the lock is held by the child";
  } catch (const errors::Error& e) {
    ASSERT_TRUE(root_as<LockError>(e));
    EXPECT_EQ(root_as<LockError>(e)->kind(), LockError::Kind::kLockBusy);
    EXPECT_EQ(to_lumivar_error(e).display(), "Failed to acquire Lockfile: LockBusy. None");
  }
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  // A blocking lock waits for the child to let go.
  auto lock = d.acquire_lock(meta_lock());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Within the process, another open of the lock file is excluded too.
  EXPECT_THROW(d.acquire_lock(try_lock), errors::Error);
  lock.reset();
  EXPECT_NO_THROW(d.acquire_lock(try_lock));
  EXPECT_TRUE(d.exists(".lumivar-meta.lock"));  // never deleted
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(MmapDirectory, FailedAtomicWritesKeepTheOldContent) {
  TempDir tmp;
  MmapDirectory d = MmapDirectory::open(tmp.path);
  // The rename fails (the target is a folder that is not empty): the target stays, the temporary
  // file goes.
  std::filesystem::create_directories(tmp.path + "/meta.json/inside");
  EXPECT_THROW(d.atomic_write("meta.json", bytes("new")), errors::Error);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path + "/meta.json/inside"));
  std::filesystem::remove_all(tmp.path + "/meta.json");
  d.atomic_write("meta.json", bytes("old"));
  // Every temporary name taken: after 65536 draws the write gives up, the file unchanged.
  {
    const ScopedRandomSource zeros(
        [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
    std::ofstream(tmp.path + "/.tmpAAAAAA") << "x";
    try {
      d.atomic_write("meta.json", bytes("new"));
      FAIL();
    } catch (const errors::Error& e) {
      ASSERT_TRUE(find_io_error(e));
      EXPECT_EQ(find_io_error(e)->kind(), IoErrorKind::kAlreadyExists);
      EXPECT_EQ(find_io_error(e)->message(), "too many temporary files exist");
    }
    std::filesystem::remove(tmp.path + "/.tmpAAAAAA");
  }
  EXPECT_EQ(d.atomic_read("meta.json"), bytes("old"));
  for (const auto& e : std::filesystem::directory_iterator(d.root_path())) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << "temporary file left behind";
  }
}

TEST(ManagedDirectory, FooterAndManagedSet) {
  RamDirectory ram;
  ManagedDirectory m = ManagedDirectory::wrap(ram.box_clone());
  write_file(m, "seg.idx", "");
  // A file with an empty body is the footer alone.
  EXPECT_EQ(hex(ram.atomic_read("seg.idx")), hex(golden("footer_empty")));
  EXPECT_EQ(m.open_read("seg.idx").len(), 0u);
  write_file(m, "seg.term", "body bytes");
  EXPECT_EQ(m.open_read("seg.term").read_bytes().as_string_view(), "body bytes");
  m.atomic_write("meta.json", bytes("{}"));
  m.register_file_as_managed(".lumivar-meta.lock");
  m.register_file_as_managed("seg.term");
  const std::string managed(reinterpret_cast<const char*>(ram.atomic_read(kManagedFilepath).data()),
                            ram.atomic_read(kManagedFilepath).size());
  EXPECT_EQ(managed, "[\"meta.json\",\"seg.idx\",\"seg.term\"]\n");
  // A second wrap reads the set back; copies share it.
  ManagedDirectory again = ManagedDirectory::wrap(ram.box_clone());
  EXPECT_EQ(again.managed_paths().size(), 3u);
  ManagedDirectory copy = again;
  write_file(copy, "x.pos", "");
  EXPECT_EQ(again.managed_paths().count("x.pos"), 1u);

  // A body changed after writing still opens: the CRC is not compared.
  auto raw = ram.atomic_read("seg.term");
  raw[0] ^= 0xFF;
  ram.atomic_write("seg.term", raw);
  EXPECT_NO_THROW(m.open_read("seg.term"));

  for (const char* bad : {"null", "{}", "[1]", "[\"a\"] x"}) {
    RamDirectory r2;
    r2.atomic_write(kManagedFilepath, bytes(bad));
    try {
      ManagedDirectory::wrap(r2.box_clone());
      FAIL() << bad;
    } catch (const errors::Error& e) {
      ASSERT_TRUE(find_lumivar_error(e)) << e.chain();
      EXPECT_EQ(find_lumivar_error(e)->kind(), LumivarError::Kind::kDataCorruption);
      EXPECT_EQ(find_lumivar_error(e)->data_corruption()->filepath(), kManagedFilepath);
    }
  }
}

TEST(ManagedDirectory, DamagedFooters) {
  const std::string j =
      "{\"version\":{\"major\":0,\"minor\":19,\"patch\":0,\"index_format_version\":F},\"crc\":7}";
  auto footer_of = [](const std::string& json, uint32_t len_override = 0) {
    std::vector<uint8_t> b(json.begin(), json.end());
    const uint32_t n = len_override ? len_override : static_cast<uint32_t>(json.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (uint8_t x : {0x39, 0x05, 0x00, 0x00}) b.push_back(x);
    return b;
  };
  auto with_format = [&](char f) {
    std::string s = j;
    s[s.find('F')] = f;
    return s;
  };
  struct Case {
    std::vector<uint8_t> file;
    std::string message;  // empty: opens
  };
  std::vector<uint8_t> zero_len = {0, 0, 0, 0, 0x39, 5, 0, 0};
  std::vector<uint8_t> big_len = footer_of("", 50001);
  const std::vector<Case> cases = {
      {{1, 2, 3}, "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {{1, 2, 3, 4, 5}, "failed to fill whole buffer"},
      {{0, 0, 0, 0, 0, 0, 0, 0},
       "Footer magic byte mismatch. File corrupted or index was created using old an lumivar "
       "version which is not "
       "supported anymore. Please use lumivar 0.15 or above to recreate the index."},
      {big_len,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index "
       "was created with a "
       "different & old version of lumivar."},
      {footer_of("", 200), "File corrupted. The file is smaller than it's footer bytes (len=208)."},
      {footer_of(with_format('5')), ""},
      {footer_of(with_format('4')), ""},
      {footer_of("[{\"major\":0,\"minor\":19,\"patch\":0,\"index_format_version\":5},7]"), ""},
  };
  for (const auto& c : cases) {
    RamDirectory ram;
    ram.atomic_write("f", c.file);
    ManagedDirectory m = ManagedDirectory::wrap(ram.box_clone());
    try {
      m.open_read("f");
      EXPECT_EQ(c.message, "") << hex(c.file);
    } catch (const errors::Error& e) {
      const auto* r = root_as<OpenReadError>(e);
      ASSERT_TRUE(r) << e.chain();
      ASSERT_TRUE(r->io_error()) << e.chain();
      EXPECT_EQ(r->io_error()->message(), c.message);
      EXPECT_EQ(r->path(), "f");
    }
  }
  // An empty JSON text fails as the end of its input.
  RamDirectory ram;
  ram.atomic_write("f", zero_len);
  try {
    ManagedDirectory::wrap(ram.box_clone()).open_read("f");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(root_as<OpenReadError>(e)->io_error()->kind(), IoErrorKind::kUnexpectedEof);
  }
  for (char f : {'3', '6'}) {
    RamDirectory r;
    r.atomic_write("f", footer_of(with_format(f)));
    try {
      ManagedDirectory::wrap(r.box_clone()).open_read("f");
      FAIL();
    } catch (const errors::Error& e) {
      const auto* rd = root_as<OpenReadError>(e);
      ASSERT_EQ(rd->kind(), OpenReadError::Kind::kIncompatibleIndex);
      EXPECT_EQ(rd->incompatibility()->message(),
                std::string("Library version: 5, index version: ") + f +
                    ". Change lumivar to a version compatible with index format " + f +
                    " (e.g. 0.19.x) and rebuild your project.");
    }
  }
}

TEST(CompositeFile, TableAndSubFiles) {
  RamDirectory ram;
  {
    CompositeWrite w(ram.open_write("empty"));
    w.close();
  }
  EXPECT_EQ(hex(ram.atomic_read("empty")), hex(golden("composite_empty")));
  CompositeFile e = CompositeFile::open(ram.open_read("empty"));
  EXPECT_TRUE(e.offsets().empty());

  {
    CompositeWrite w(ram.open_write("c"));
    w.for_field(Field{3}).write_all(std::string(200, 'a'));
    w.for_field_with_idx(Field{3}, 1).write_all(std::string(""));
    w.for_field(Field{1}).write_all(std::string("xyz"));
    w.close();
  }
  const FileSlice body = ram.open_read("c");
  CompositeFile c = CompositeFile::open(body);
  EXPECT_EQ(c.open_read(Field{3})->len(), 200u);
  EXPECT_EQ(c.open_read_with_idx(Field{3}, 1)->len(), 0u);
  EXPECT_EQ(c.open_read(Field{1})->read_bytes().as_string_view(), "xyz");
  EXPECT_FALSE(c.open_read(Field{2}).has_value());
  // The second entry's delta is 200: two VInt bytes.
  const auto raw = ram.atomic_read("c");
  const std::vector<uint8_t> table(raw.begin() + 203, raw.end() - 4);
  EXPECT_EQ(hex(table), "83 80 03 00 00 00 80 48 81 03 00 00 00 81 80 01 00 00 00 80");

  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{0xFF, 0, 0, 0},
        std::vector<uint8_t>{0x85, 1, 0, 0, 0},
        std::vector<uint8_t>{0x81, 0xFF, 1, 0, 0, 0, 0x80, 7, 0, 0, 0}}) {
    EXPECT_THROW(CompositeFile::open(FileSlice::from_vec(bad)), errors::Error) << hex(bad);
  }
}

TEST(LumivarError, DisplayForms) {
  EXPECT_EQ(LumivarError::open_read(OpenReadError::file_does_not_exist("a/b.idx")).display(),
            "Failed to open file for read: 'FileDoesNotExist(\"a/b.idx\")'");
  EXPECT_EQ(OpenReadError::file_does_not_exist("a/b.idx").display(),
            "Files does not exist: \"a/b.idx\"");
  EXPECT_EQ(LumivarError::data_corruption(DataCorruption::comment_only("bad")).display(),
            "Data corrupted: 'Data corruption: bad.'");
  EXPECT_EQ(LumivarError::data_corruption(DataCorruption("meta.json", "bad")).display(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): bad.'");
  EXPECT_EQ(LumivarError::system_error("x").display(), "System error.'x'");
  EXPECT_EQ(LumivarError::lock_failure(LockError::lock_busy()).display(),
            "Failed to acquire Lockfile: LockBusy. None");
  EXPECT_EQ(LumivarError::lock_failure(LockError::lock_busy(), "held").display(),
            "Failed to acquire Lockfile: LockBusy. Some(\"held\")");
  EXPECT_EQ(LumivarError::lock_failure(LockError::lock_busy()).debug_string(),
            "LockFailure(LockBusy, None)");
  EXPECT_EQ(LumivarError::index_already_exists().debug_string(), "IndexAlreadyExists");
  const Incompatibility inc{kVersion, Version{0, 15, 3, 4}};
  EXPECT_EQ(LumivarError::incompatible_index(inc).display(),
            "Library version: 5, index version: 4. Change lumivar to a version compatible with "
            "index format 4 (e.g. "
            "0.15.x) and rebuild your project.");
  EXPECT_EQ(LumivarError::field_not_found("body").debug_string(), "FieldNotFound(\"body\")");
  EXPECT_EQ(LumivarError::io(IoError(IoErrorKind::kInvalidData, "oops")).display(),
            "An IO error occurred: 'oops'");
  EXPECT_TRUE(LumivarError::io(IoError(IoErrorKind::kInvalidData, "oops")).causes().empty());
  EXPECT_EQ(LumivarError::open_read(OpenReadError::file_does_not_exist("p")).causes(),
            std::vector<std::string>{"Files does not exist: \"p\""});
  // A bare I/O error thrown inside an engine operation comes out as the engine's error.
  try {
    lumivar_op([] { throw_io(IoErrorKind::kUnexpectedEof, "short"); });
  } catch (const errors::Error& e) {
    ASSERT_TRUE(find_lumivar_error(e));
    EXPECT_EQ(e.display(), "An IO error occurred: 'short'");
  }
}

}  // namespace directory_test
}  // namespace
}  // namespace quorva::lumivar
