#pragma once
// The cases of the in-place archive reader, run against each store (the local directory store
// and our loopback S3 store): archives of the export layout made by Python's zipfile (stored,
// deflate, piped with data descriptors), Info-ZIP `zip`, 7-Zip's deflate64 and our writer's zstd
// entries read back whole; the bytes fetched stay near the directory and the entries read; an
// empty entry; damage and missing objects with their errors.
//
// A test file includes this, defines `make_store()` and instantiates `ZipReaderCases`.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/zip/tests/zip_test_files.h"
#include "base/zip/zip_writer.h"
#include "errors/error_chain.h"
#include "runtime/prod.h"
#include "storage/storage_ext.h"
#include "storage/tests/forwarding_store.h"
#include "storage/tests/storage_test_util.h"
#include "storage_zip_reader/storage_zip_reader.h"

namespace quorva::storage_zip_reader::testing {

namespace fs = std::filesystem;
using storage::Bytes;
using storage::ObjectKey;
using storage::Storage;

// One executor for the program, shut down after the last test (the storage tests' fixture).
using storage::testing::shared_executor;

// The shared helpers of ZIP tests (temporary directory, files, shell, archives from zipfile).
using namespace zip::testing::files;

// The store under test with a count of the bytes its reads hand out.
class CountingStream final : public storage::ByteStream {
 public:
  CountingStream(storage::ByteStreamPtr inner, std::shared_ptr<std::atomic<uint64_t>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    auto item = co_await inner_->next();
    if (item) {
      if (auto* b = std::get_if<Bytes>(&*item)) *count_ += b->size();
    }
    co_return item;
  }

 private:
  storage::ByteStreamPtr inner_;
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

class CountingStorage final : public storage::testing::ForwardingStore {
 public:
  explicit CountingStorage(storage::StoragePtr inner) : ForwardingStore(std::move(inner)) {}
  uint64_t fetched() const { return *count_; }
  void reset() { *count_ = 0; }

  std::string debug_string() const override { return inner_->debug_string(); }
  runtime::Future<storage::StorageGetStream> get_small_range(
      const storage::FullyQualifiedObjectKey& k, uint64_t s, uint64_t e) override {
    storage::StorageGetStream got = co_await inner_->get_small_range(k, s, e);
    got.stream = std::make_unique<CountingStream>(std::move(got.stream), count_);
    co_return got;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> count_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Defined by each test file: a fresh, empty store of its kind.
storage::StoragePtr make_store(const std::shared_ptr<runtime::ProdRuntime>& rt, const TempDir& dir);

inline runtime::Future<std::string> read_whole(StorageZipEntryReader& r, size_t buffer) {
  std::string out;
  std::vector<uint8_t> buf(buffer);
  for (;;) {
    size_t n = co_await r.read(buf);
    if (n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

class ZipReaderCases : public ::testing::Test {
 protected:
  ZipReaderCases() : rt_(runtime::ProdRuntime::make(shared_executor())) {
    store_ = std::make_shared<CountingStorage>(make_store(rt_, dir_));
  }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  storage::FullyQualifiedObjectKey put(const std::string& name, const std::string& bytes) {
    ObjectKey key = ObjectKey::try_from(name);
    run(store_->put_object(key, Bytes(std::string(bytes))));
    return store_->fully_qualified_key(key);
  }
  std::shared_ptr<const StorageZipArchive> open(const storage::FullyQualifiedObjectKey& key) {
    return run(StorageZipArchive::open_fq(store_, key));
  }
  std::map<std::string, std::string> read_all(const StorageZipArchive& a, size_t buffer) {
    std::map<std::string, std::string> out;
    for (const ZipEntry& e : a.entries()) {
      if (e.is_directory()) continue;
      auto r = a.read_entry(e);
      out[e.name] = run(read_whole(*r, buffer));
    }
    return out;
  }
  // The error of `f`, or none.
  template <typename F>
  std::optional<errors::Error> error_of(F f) {
    try {
      f();
    } catch (const errors::Error& e) {
      return e;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<CountingStorage> store_;
};

// The files of an export-layout archive.
inline std::map<std::string, std::string> export_layout_files() {
  std::map<std::string, std::string> files;
  std::string users;
  for (int i = 0; i < 30000; ++i)
    users += "{\"_id\":\"u" + std::to_string(i) + "\",\"name\":\"user " + std::to_string(i) + "\"}\n";
  files["users/documents.jsonl"] = users;
  files["users/generated_schema.jsonl"] = "\"uniform\"\n";
  files["_tables/documents.jsonl"] = "{\"name\":\"users\",\"id\":10001}\n";
  files["_storage/documents.jsonl"] = "";
  std::string blob(200'000, '\0');
  uint32_t x = 3;
  for (char& c : blob) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  files["_storage/kg2abc.png"] = blob;
  files["_components/c/notes/documents.jsonl"] = "{\"text\":\"a note\"}\n";
  files["README.md"] = "exported tables\n";
  return files;
}

TEST_F(ZipReaderCases, ReadsArchivesOfEveryToolAndFetchesOnlyWhatItReads) {
  const auto files = export_layout_files();
  for (const auto& [name, bytes] : files) {
    fs::create_directories(fs::path(dir_.path() + "/src/" + name).parent_path());
    write_file(dir_.path() + "/src/" + name, bytes);
  }
  write_file(dir_.path() + "/w.py",
             "import sys, zipfile, os\n"
             "method = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED}[sys.argv[1]]\n"
             "out = open(sys.argv[2], 'wb') if sys.argv[3] == 'file' else sys.stdout.buffer\n"
             "with zipfile.ZipFile(out, 'w', method) as z:\n"
             "  for root, _, names in sorted(os.walk('.')):\n"
             "    for n in sorted(names):\n"
             "      p = os.path.join(root, n)[2:]\n"
             "      with open(p, 'rb') as f, z.open(p, 'w') as w: w.write(f.read())\n"
             "out.flush()\n");
  const std::string src = "cd " + dir_.path() + "/src && ";
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"python stored", src + "python3 ../w.py stored ../a.zip file"},
      {"python deflate", src + "python3 ../w.py deflate ../a.zip file"},
      {"python piped", src + "python3 ../w.py deflate - pipe | cat > ../a.zip"},
      {"zip", src + "zip -q -r ../a.zip ."},
      {"7z deflate64", src + "7z a -tzip -mm=Deflate64 ../a.zip . -bd"},
  };
  for (const auto& [tool, command] : tools) {
    SCOPED_TRACE(tool);
    fs::remove(dir_.path() + "/a.zip");
    ASSERT_EQ(sh(command), 0) << command;
    const std::string archive = read_file(dir_.path() + "/a.zip");
    auto key = put("import-" + std::to_string(archive.size()) + ".zip", archive);
    store_->reset();
    auto a = open(key);
    EXPECT_EQ(a->size(), archive.size());
    // The listing reads the end of the object only.
    EXPECT_LE(store_->fetched(), std::min<uint64_t>(archive.size(), 65577 + 4096));
    EXPECT_EQ(read_all(*a, 333), files);

    // One small entry: its own range, capped by the slack.
    for (const ZipEntry& e : a->entries()) {
      if (e.name != "_tables/documents.jsonl") continue;
      store_->reset();
      auto r = a->read_entry(e);
      EXPECT_EQ(run(read_whole(*r, 4096)), files.at(e.name));
      EXPECT_LE(store_->fetched(), e.compressed_size + 30 + e.name.size() + 1024 + kEntrySlackBytes);
      // Ended: every later read reports the end again.
      std::vector<uint8_t> buf(10);
      EXPECT_EQ(run(r->read(buf)), 0u);
      EXPECT_EQ(run(r->read(buf)), 0u);
    }
  }
}

TEST_F(ZipReaderCases, ZstdEmptyAndManyEntries) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  zip::CompressedEntry z;
  z.method = static_cast<zip::ZipMethod>(zip::kMethodZstd);
  z.uncompressed_size = text.size();
  z.crc32 = zip::crc32({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  z.data.resize(ZSTD_compressBound(text.size()));
  z.data.resize(ZSTD_compress(z.data.data(), z.data.size(), text.data(), text.size(), 3));
  zip::ZipWriter w;
  std::string out;
  const auto t = zip::DosDateTime::from_system_time(std::chrono::system_clock::from_time_t(1700000000));
  w.add_entry("t/documents.jsonl", z, t, 0644, out);
  w.add_entry("empty/documents.jsonl", zip::store_entry({}), t, 0644, out);
  w.finish(out);
  auto a = open(put("zstd.zip", out));
  EXPECT_EQ(read_all(*a, 1000),
            (std::map<std::string, std::string>{{"t/documents.jsonl", text}, {"empty/documents.jsonl", ""}}));

  write_file(dir_.path() + "/many.py",
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "  for i in range(70000): z.writestr(f'_storage/f{i}.txt', f'file {i}')\n");
  ASSERT_EQ(sh("python3 " + dir_.path() + "/many.py " + dir_.path() + "/many.zip"), 0);
  const std::string many = read_file(dir_.path() + "/many.zip");
  store_->reset();
  auto m = open(put("many.zip", many));
  ASSERT_EQ(m->entries().size(), 70000u);
  // The directory and the end records, nothing of the entries' data before it.
  const uint64_t cd_start = m->entries().back().local_header_offset;
  EXPECT_LT(store_->fetched(), many.size() - cd_start + 65577 + 70000);
  auto r = m->read_entry(m->entries()[69999]);
  EXPECT_EQ(run(read_whole(*r, 64)), "file 69999");
}

TEST_F(ZipReaderCases, Failures) {
  zip::ZipWriter w;
  std::string good;
  const auto t = zip::DosDateTime::from_system_time(std::chrono::system_clock::from_time_t(1700000000));
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  w.add_entry("a/documents.jsonl", zip::deflate_entry({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), t, 0644, good);
  w.finish(good);

  // Not an archive, truncated: bad requests tagged "InvalidZip".
  for (const std::string& bad : {std::string("just some text, no archive"), good.substr(0, good.size() - 10),
                                 std::string()}) {
    auto e = error_of([&] { (void)open(put("bad-" + std::to_string(bad.size()) + ".zip", bad)); });
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(errors::is_bad_request(*e));
    EXPECT_EQ(errors::short_msg(*e), "InvalidZip");
    EXPECT_EQ(errors::msg(*e), "invalid zip file");
  }
  // A missing object: an internal error naming the key.
  auto missing = store_->fully_qualified_key(ObjectKey::try_from("nothing-here.zip"));
  auto e = error_of([&] { (void)open(missing); });
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(errors::is_bad_request(*e));
  EXPECT_EQ(e->display(), "Could not find object with key " + storage::debug_string(missing));

  auto a = open(put("good.zip", good));
  ASSERT_EQ(a->entries().size(), 1u);
  const ZipEntry entry = a->entries()[0];
  auto kind_of = [&](const StorageZipArchive& archive, const ZipEntry& en) -> std::optional<ZipReadError::Kind> {
    auto r = archive.read_entry(en);
    auto err = error_of([&] { (void)run(read_whole(*r, 100)); });
    if (!err) return std::nullopt;
    const ZipReadError* z = err->find<ZipReadError>();
    if (z == nullptr) return std::nullopt;
    // Failed readers report the end from then on.
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(run(r->read(buf)), 0u);
    return z->kind();
  };
  // A flipped CRC, an unknown method: invalid data.
  ZipEntry crc = entry;
  crc.crc32 ^= 1;
  EXPECT_EQ(kind_of(*a, crc), ZipReadError::Kind::InvalidData);
  ZipEntry method = entry;
  method.method = 12;
  EXPECT_EQ(kind_of(*a, method), ZipReadError::Kind::InvalidData);
  // The object ends inside the entry's data.
  const uint64_t cut = entry.local_header_offset + 30 + entry.name.size() + entry.compressed_size / 2;
  auto short_key = put("short.zip", good.substr(0, cut));
  auto cut_shared = std::make_shared<const StorageZipArchive>(store_, short_key, cut, a->entries());
  auto r = cut_shared->read_entry(entry);
  auto eof = error_of([&] { (void)run(read_whole(*r, 100)); });
  ASSERT_TRUE(eof.has_value());
  ASSERT_NE(eof->find<ZipReadError>(), nullptr);
  EXPECT_EQ(eof->find<ZipReadError>()->kind(), ZipReadError::Kind::UnexpectedEof);
  EXPECT_EQ(eof->display(), "Hit EOF while reading zip entry");
}

}  // namespace quorva::storage_zip_reader::testing
