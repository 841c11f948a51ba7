// The archive cache over a local directory store: unpacked directories and single files, one
// download for concurrent gets, failed fetches (missing object, bad CRC, an entry name that would
// leave the root) leaving nothing under the root and nothing cached, eviction with the cleaner
// deleting the directory and the by-type gauge following, the export threshold of the per-index
// series, and the single-file download's cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zip/zip_stream_writer.h"
#include "base/zip/zip_writer.h"
#include "common/runtime/join_buffer_unordered.h"
#include "runtime/prod.h"
#include "search/archive/cache.h"
#include "search/archive/extract_zip.h"
#include "search/archive/metrics.h"
#include "search/disk_index/upload.h"
#include "storage/local.h"
#include "storage/storage_ext.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search::archive {
namespace {
namespace archive_cache_test {

namespace fs = std::filesystem;
using common::types::ObjectKey;
using common::types::SearchIndexMetricLabels;

std::shared_ptr<runtime::Executor> shared_executor() {
  static auto e = runtime::init_executor();
  return e;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-archive-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw errors::Error("mkdtemp failed");
    path_ = tmpl;
  }
  // The cleaner thread may still be deleting below it.
  ~TempDir() {
    for (int i = 0; i < 50; ++i) {
      std::error_code ec;
      fs::remove_all(path_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  zip::ZipStreamWriter w;
  std::string out;
  for (const auto& [name, content] : files) {
    w.begin_entry(name, out);
    w.write(span_of(content), out);
    w.end_entry(out);
  }
  w.finish(out);
  return out;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class ArchiveCacheTest : public ::testing::Test {
 protected:
  ArchiveCacheTest()
      : rt_(runtime::ProdRuntime::make(shared_executor())), pool_(rt_, 100, 4, "general") {
    fs::create_directories(root());
    store_ = storage::LocalDirStorage::for_use_case(rt_, (dir_.path() / "store").string(),
                                                    storage::StorageUseCase::SearchIndexes);
  }

  fs::path root() const { return dir_.path() / "cache"; }
  ArchiveCacheManager make_cache(uint64_t max_size) {
    return ArchiveCacheManager(root(), max_size, pool_, 8, rt_);
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  std::string run_error(const std::function<void()>& f) {
    try {
      f();
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "";
  }
  ObjectKey put(const std::string& bytes) {
    auto u = disk_index::upload_single_file(std::make_shared<const std::string>(bytes), store_,
                                            "raw", SearchFileType::FragmentedVectorSegment);
    return run(std::move(u));
  }
  // Waits for the cleaner (its own thread) to have removed `path`.
  void wait_removed(const fs::path& path) {
    for (int i = 0; i < 500 && fs::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(path)) << path;
  }

  TempDir dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  runtime::BoundedThreadPool pool_;
  std::shared_ptr<storage::LocalDirStorage> store_;
};

TEST_F(ArchiveCacheTest, UnpacksOnceAndGivesSingleFiles) {
  ArchiveCacheManager cache = make_cache(1 << 20);
  const ObjectKey index = put(zip_of({{"a/b", "nested"}, {"meta.json", "{}"}}));
  const ObjectKey side = put(zip_of({{"id_tracker", "ids"}}));
  // Many concurrent gets of one object: one directory.
  std::vector<std::function<runtime::Future<CachedPath>()>> gets;
  for (int i = 0; i < 8; ++i) {
    gets.push_back(
        [cache, this, index] { return cache.get(store_, index, SearchFileType::Text, {}); });
  }
  std::vector<CachedPath> paths =
      run(runtime::try_join_buffer_unordered<CachedPath>("get", std::move(gets), 8));
  for (const CachedPath& p : paths) EXPECT_EQ(p.path, paths[0].path);
  EXPECT_EQ(entries_of(paths[0].path), (std::vector<std::string>{"a", "a/b", "meta.json"}));
  EXPECT_EQ(entries_of(root()).size(), 4u);  // one fetched directory and its three entries
  EXPECT_EQ(cache.current_size(), 8u);

  const fs::path file =
      run(cache.get_single_file(store_, side, SearchFileType::TextIdTracker, {})).path;
  EXPECT_EQ(file.filename(), "id_tracker");
  // Single-file directories are read-only (write bits cleared).
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::owner_write, fs::perms::none);
  // The same object as another kind is a second entry; a directory of two files is refused.
  const fs::path again = run(cache.get(store_, side, SearchFileType::TextAliveBitset, {})).path;
  EXPECT_NE(again, file.parent_path());
  EXPECT_NE(run_error([&] {
              run(cache.get_single_file(store_, index, SearchFileType::Text, {}));
            }).find("Expected one file but found multiple paths: [\""),
            std::string::npos);
}

TEST_F(ArchiveCacheTest, FailedFetchesLeaveNothing) {
  ArchiveCacheManager cache = make_cache(1 << 20);
  std::string bad_crc = zip_of({{"f", "content of the file"}});
  bad_crc[bad_crc.size() - 22 - 47 - 12] ^= 1;  // the descriptor's CRC
  const struct {
    const char* name;
    std::optional<std::string> bytes;
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, "not found in search storage"},
      {"bad crc", bad_crc, "ZIP error: CRC-32 mismatch in entry f"},
      {"escaping name", zip_of({{"ok", "fine"}, {"../escape", "x"}}),
       "ZIP error: refused entry name \"../escape\""},
      {"absolute name", zip_of({{"/tmp/abs", "x"}}), "ZIP error: refused entry name \"/tmp/abs\""},
      {"dot component", zip_of({{"a/./b", "x"}}), "ZIP error: refused entry name \"a/./b\""},
      {"empty archive", zip_of({}), "ZIP error: unexpected signature 0x06054B50"},
  };
  for (const auto& c : cases) {
    const ObjectKey key = c.bytes ? put(*c.bytes) : ObjectKey::try_from("no-such-key");
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string error =
          run_error([&] { run(cache.get(store_, key, SearchFileType::Text, {})); });
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find("Failed to get cache_key Key { path: StorageCacheKey("),
                std::string::npos)
          << c.name << ": " << error;
      EXPECT_TRUE(entries_of(root()).empty()) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/abs"));
  EXPECT_EQ(cache.current_size(), 0u);
}

TEST_F(ArchiveCacheTest, EvictionCleanerAndGauges) {
  const SearchIndexMetricLabels labels =
      SearchIndexMetricLabels::owned("app-eviction", std::nullopt);
  const double before = cache_used_by_type_bytes(SearchFileType::TextDeletedTerms);
  fs::path first_dir;
  {
    ArchiveCacheManager cache = make_cache(150);
    const ObjectKey a = put(zip_of({{"t", std::string(100, 'a')}}));
    const ObjectKey b = put(zip_of({{"t", std::string(100, 'b')}}));
    CachedPath first = run(cache.get(store_, a, SearchFileType::TextDeletedTerms, labels));
    first_dir = first.path;
    EXPECT_EQ(cache_used_by_type_bytes(SearchFileType::TextDeletedTerms), before + 100);
    EXPECT_EQ(index_bytes_total("app-eviction", std::nullopt, SearchFileType::TextDeletedTerms),
              100);
    // The second value pushes the first out, whose holder still reads it: the directory stays
    // (as the single file a second get of it hands out), and goes once nobody holds it.
    const CachedPath second = run(cache.get(store_, b, SearchFileType::TextDeletedTerms, labels));
    EXPECT_NE(second.path, first_dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(entries_of(first_dir), (std::vector<std::string>{"t"}));
    EXPECT_EQ(cache_used_by_type_bytes(SearchFileType::TextDeletedTerms), before + 200);
    first = {};
    wait_removed(first_dir);
    for (int i = 0;
         i < 500 && cache_used_by_type_bytes(SearchFileType::TextDeletedTerms) != before + 100;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(cache_used_by_type_bytes(SearchFileType::TextDeletedTerms), before + 100);
    EXPECT_EQ(index_bytes_total("app-eviction", std::nullopt, SearchFileType::TextDeletedTerms),
              100);
  }
  // Dropping the cache drops its values (once its worker has stopped): the per-index total
  // leaves the table.
  for (int i = 0;
       i < 500 && index_bytes_total("app-eviction", std::nullopt, SearchFileType::TextDeletedTerms);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(index_bytes_total("app-eviction", std::nullopt, SearchFileType::TextDeletedTerms),
            std::nullopt);
}

TEST_F(ArchiveCacheTest, SeriesExportThreshold) {
  // 1000 cached bytes of a type: 50 bytes of one index is not more than 5%, 51 is.
  const SearchFileType t = SearchFileType::VectorSegment;
  const double base = cache_used_by_type_bytes(t);
  add_bytes_by_file_type(t, static_cast<uint64_t>(1000 - base));
  const SearchIndexMetricLabels small = SearchIndexMetricLabels::owned("app-small", std::nullopt);
  const SearchIndexMetricLabels big = SearchIndexMetricLabels::owned("app-big", std::nullopt);
  adjust_archive_bytes_for_index(50, t, small);
  adjust_archive_bytes_for_index(51, t, big);
  EXPECT_EQ(exported_index_bytes("app-small", "unknown_index", t), std::nullopt);
  EXPECT_EQ(exported_index_bytes("app-big", "unknown_index", t), 51.0);
  EXPECT_EQ(exported_deployment_bytes("app-big", t), 51.0);
  adjust_archive_bytes_for_index(-51, t, big);
  EXPECT_EQ(index_bytes_total("app-big", std::nullopt, t), std::nullopt);
  EXPECT_EQ(exported_index_bytes("app-big", "unknown_index", t), std::nullopt);
  // Without a deployment name: "unknown_deployment".
  adjust_archive_bytes_for_index(70, t, {});
  EXPECT_EQ(exported_index_bytes("unknown_deployment", "unknown_index", t), 70.0);
  adjust_archive_bytes_for_index(-70, t, {});
  adjust_archive_bytes_for_index(-50, t, small);
}

TEST_F(ArchiveCacheTest, SingleFileDownload) {
  const fs::path dest = dir_.path() / "dest";
  std::string dir_then_file;
  {
    zip::ZipWriter w;
    w.add_entry("d/", zip::store_entry(span_of("")), {}, std::nullopt, dir_then_file);
    w.add_entry("d/file", zip::deflate_entry(span_of("the one file")), {}, std::nullopt,
                dir_then_file);
    w.finish(dir_then_file);
  }
  std::string only_dir;
  {
    zip::ZipWriter w;
    w.add_entry("d/", zip::store_entry(span_of("")), {}, std::nullopt, only_dir);
    w.finish(only_dir);
  }
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
    std::string content;
  } cases[] = {
      {"one entry", zip_of({{"x", "payload"}}), "", "payload"},
      {"directory then file", dir_then_file, "", "the one file"},
      {"no file entry", only_dir, "", ""},
      {"two files", zip_of({{"x", "1"}, {"y", "2"}}), "ZIP contained multiple files! latest: \"y\"",
       ""},
  };
  for (const auto& c : cases) {
    const ObjectKey key = put(c.bytes);
    const std::string error =
        run_error([&] { run(disk_index::download_single_file_zip(store_, key, dest)); });
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      std::ifstream f(dest, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), c.content) << c.name;
    }
  }
  fs::remove(dest);
  EXPECT_EQ(
      run_error([&] {
        run(disk_index::download_single_file_zip(store_, ObjectKey::try_from("absent"), dest));
      }),
      "Failed to find stored file! ObjectKey(\"absent\")");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(ArchiveCacheTest, UploadsByFileType) {
  const fs::path src = dir_.path() / "uuids.table";
  { std::ofstream(src, std::ios::binary) << "side file bytes"; }
  // The vector segment's snapshot is stored as it is; other kinds as one-entry archives named
  // after the file.
  const ObjectKey raw = run(disk_index::upload_single_file_from_path(
      src, store_, SearchFileType::FragmentedVectorSegment));
  std::optional<storage::StorageGetStream> stored = run(storage::get(store_, raw));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(run(std::move(*stored).collect()), "side file bytes");
  const ObjectKey zipped =
      run(disk_index::upload_single_file_from_path(src, store_, SearchFileType::VectorIdTracker));
  ArchiveCacheManager cache = make_cache(1 << 20);
  const fs::path file =
      run(cache.get_single_file(store_, zipped, SearchFileType::VectorIdTracker, {})).path;
  EXPECT_EQ(file.filename(), "uuids.table");
  EXPECT_EQ(run_error([&] {
              run(disk_index::upload_single_file_from_path(dir_.path() / "sub" / "..", store_,
                                                           SearchFileType::VectorIdTracker));
            }),
            "invalid path: \"" + (dir_.path() / "sub" / "..").string() + "\"");
  // A directory's archive: every regular file, names in walk order, read back as written.
  const fs::path tree = dir_.path() / "tree";
  fs::create_directories(tree / "a");
  { std::ofstream(tree / "b") << "B"; }
  { std::ofstream(tree / "a.txt") << "A.TXT"; }
  { std::ofstream(tree / "a" / "x") << "X"; }
  { std::ofstream(tree / ".hidden") << "H"; }
  fs::create_symlink(tree / "b", tree / "link");
  EXPECT_EQ(disk_index::index_archive_files(tree).size(), 4u);
  std::vector<std::string> names;
  for (const auto& [path, name] : disk_index::index_archive_files(tree)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a/x", "a.txt", "b"}));
  const ObjectKey index =
      run(disk_index::upload_index_archive_from_path(tree, store_, SearchFileType::Text));
  const fs::path unpacked = run(cache.get(store_, index, SearchFileType::Text, {})).path;
  EXPECT_EQ(entries_of(unpacked), (std::vector<std::string>{".hidden", "a", "a.txt", "a/x", "b"}));
}

TEST(CheckedEntryPath, Names) {
  const struct {
    const char* name;
    const char* path;
  } ok[] = {
      {"a", "a"}, {"a/b/c", "a/b/c"}, {"dir/", "dir"}, {".hidden", ".hidden"}, {"a..b", "a..b"}};
  for (const auto& c : ok) EXPECT_EQ(checked_entry_path(c.name), fs::path(c.path)) << c.name;
  for (const char* bad : {"", "/", "/etc/x", "..", "../x", "a/../b", "./a", "a//b", "a/."}) {
    EXPECT_THROW(checked_entry_path(bad), errors::Error) << bad;
  }
}

}  // namespace archive_cache_test
}  // namespace
}  // namespace quorva::search::archive
