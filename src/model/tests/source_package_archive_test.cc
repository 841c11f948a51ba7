// Source package archives through the real local directory store in a temporary directory: a
// package uploaded and downloaded again (by exact range and as a whole object), the archive's
// layout as the ZIP tools see it, and the reader's checks: entry names, "metadata.json" and its
// paths and environments, CRCs, the bytes against the record's digest and size, and the bounds
// on what entries may inflate to.
#include <gtest/gtest.h>
#include <zstd.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/zip/zip_writer.h"
#include "model/source_packages/archive.h"
#include "storage/local.h"
#include "storage/tests/storage_test_util.h"

namespace quorva::model::source_packages {
namespace {
namespace source_package_archive_test {

using common::functions::ModuleEnvironment;
using common::types::ObjectKey;
using config::ModuleConfig;
using sync_types::CanonicalizedModulePath;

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

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

ModuleConfig module(std::string_view path, std::string source, std::optional<std::string> map,
                    ModuleEnvironment env) {
  return ModuleConfig{sync_types::ModulePath::from_str(path),
                      modules::ModuleSource(std::move(source)), std::move(map), env};
}

class ArchiveTest : public storage::testing::StorageTest {
 protected:
  // Stores `bytes` as an object and gives the record of it (true digest; size as asked).
  SourcePackage store(const std::string& bytes, bool with_size = true) {
    ObjectKey key = ObjectKey::try_from("crafted/" + std::to_string(next_++));
    run(store_->put_object(key, storage::Bytes(std::string(bytes))));
    return SourcePackage{key, value::Sha256::hash(std::string_view(bytes)), std::nullopt,
                         PackageSize{with_size ? bytes.size() : 0, 0}, std::nullopt};
  }
  // An archive of the given entries, written by our ZIP writer.
  static std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip::ZipWriter w;
    std::string out;
    for (const auto& [name, text] : entries) {
      w.add_entry(name, zip::deflate_entry(span_of(text)), zip::DosDateTime{}, 0644, out);
    }
    w.finish(out);
    return out;
  }
  DownloadedPackage download(const SourcePackage& p) { return run(download_package(store_, p)); }
  std::string download_error(const SourcePackage& p) {
    return run_error(download_package(store_, p));
  }

  int next_ = 0;
};

TEST_F(ArchiveTest, UploadAndDownloadRoundTrip) {
  const std::vector<ModuleConfig> configs = {
      module("a", "export const a = 1;", std::string(R"({"version":3})"),
             ModuleEnvironment::Isolate),
      module("actions/b.js", "export const b = 2;", std::nullopt, ModuleEnvironment::Node),
  };
  ModulePackage package;
  for (const auto& c : configs) package.emplace(c.path.canonicalize(), &c);
  UploadedPackage up = run(upload_package(*rt_, package, store_, ObjectKey::try_from("deps/1")));
  const std::string path = store_->fully_qualified_key(up.storage_key).as_str();
  const std::string bytes = read_file(path);
  EXPECT_EQ(up.package_size.zipped_size_bytes, bytes.size());
  EXPECT_EQ(up.sha256, value::Sha256::hash(std::string_view(bytes)));
  const std::string metadata =
      R"({"modulePaths":["a.js","a.js.map","actions/b.js"],"moduleEnvironments":[["a.js","isolate"],["actions/b.js","node"]],"externalDepsStorageKey":"deps/1"})";
  EXPECT_EQ(up.package_size.unzipped_size_bytes, configs[0].source.size() +
                                                     configs[0].source_map->size() +
                                                     configs[1].source.size() + metadata.size());

  // The tools accept it; entries in the Part's order with their modes.
  auto [tested, rc] = sh("unzip -t " + path);
  EXPECT_EQ(rc, 0) << tested;
  auto [listing, list_rc] =
      sh("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() "
         "is None; "
         "print([(i.filename, oct(i.external_attr >> 16), i.flag_bits, i.compress_type) for i in "
         "z.infolist()]); "
         "print(z.read('metadata.json').decode())\" " +
         path);
  EXPECT_EQ(list_rc, 0) << listing;
  EXPECT_NE(
      listing.find("[('modules/a.js', '0o644', 0, 8), ('modules/a.js.map', '0o644', 0, 8), "
                   "('modules/actions/b.js', '0o644', 0, 8), ('metadata.json', '0o0', 0, 8)]"),
      std::string::npos)
      << listing;
  EXPECT_NE(listing.find(metadata), std::string::npos) << listing;

  SourcePackage record{up.storage_key, up.sha256, std::nullopt, up.package_size, std::nullopt};
  for (bool sized : {true, false}) {
    SourcePackage r = record;
    if (!sized) r.package_size = PackageSize{};
    DownloadedPackage back = download(r);
    ASSERT_EQ(back.size(), 2u);
    const ModuleConfig& a = back.at(CanonicalizedModulePath::from_str("a.js"));
    EXPECT_EQ(a.path.as_str(), "a.js");
    EXPECT_EQ(a.source.as_str(), "export const a = 1;");
    EXPECT_EQ(a.source_map, configs[0].source_map);
    EXPECT_EQ(a.environment, ModuleEnvironment::Isolate);
    const ModuleConfig& b = back.at(CanonicalizedModulePath::from_str("actions/b.js"));
    EXPECT_FALSE(b.source_map.has_value());
    EXPECT_EQ(b.environment, ModuleEnvironment::Node);
  }
}

TEST_F(ArchiveTest, LargePackagesKeepTheirOrder) {
  // Several megabytes: compressed in runs on several threads, written in path order.
  std::vector<ModuleConfig> configs;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int j = 0; text.size() < 12000; ++j)
      text += "export const v" + std::to_string(i * 1000 + j) + " = 1;\n";
    configs.push_back(module(
        "m/" + std::to_string(i), text,
        i % 2 ? std::optional<std::string>("{\"m\":" + std::to_string(i) + "}") : std::nullopt,
        ModuleEnvironment::Isolate));
  }
  ModulePackage package;
  for (const auto& c : configs) package.emplace(c.path.canonicalize(), &c);
  UploadedPackage up = run(upload_package(*rt_, package, store_, std::nullopt));
  auto [names, rc] =
      sh("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
         "assert z.testzip() is None; print(len(z.namelist())); "
         "print(z.namelist() == sorted(z.namelist()[:-1], key=lambda n: "
         "[p for p in n[len('modules/'):].replace('.js.map', '.js').split('/')] + "
         "[n.endswith('.map')]) + ['metadata.json'])\" " +
         store_->fully_qualified_key(up.storage_key).as_str());
  EXPECT_EQ(rc, 0) << names;
  EXPECT_EQ(names, "601\nTrue\n");
  DownloadedPackage back = download(
      SourcePackage{up.storage_key, up.sha256, std::nullopt, up.package_size, std::nullopt});
  ASSERT_EQ(back.size(), configs.size());
  for (const ModuleConfig& c : configs) {
    const ModuleConfig& b = back.at(c.path.canonicalize());
    EXPECT_EQ(b.source.as_str(), c.source.as_str());
    EXPECT_EQ(b.source_map, c.source_map);
  }
}

TEST_F(ArchiveTest, EmptyPackage) {
  UploadedPackage up = run(upload_package(*rt_, ModulePackage{}, store_, std::nullopt));
  const std::string text =
      R"({"modulePaths":[],"moduleEnvironments":[],"externalDepsStorageKey":null})";
  EXPECT_EQ(up.package_size.unzipped_size_bytes, text.size());
  auto [listing, rc] =
      sh("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
         "print(z.namelist(), z.read('metadata.json').decode())\" " +
         store_->fully_qualified_key(up.storage_key).as_str());
  EXPECT_EQ(rc, 0);
  EXPECT_NE(listing.find("['metadata.json'] " + text), std::string::npos) << listing;
  EXPECT_TRUE(download(SourcePackage{up.storage_key, up.sha256, std::nullopt, up.package_size,
                                     std::nullopt})
                  .empty());
}

TEST_F(ArchiveTest, EntryNamesMetadataAndEnvironments) {
  const std::string env_ab = R"("moduleEnvironments":[["a.js","isolate"],["actions/b.js","node"]])";
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;  // "" = downloads
  };
  const std::string key_text = "ObjectKey(\"crafted/";
  const std::vector<Case> cases = {
      {{{"README.md", "x"}}, "Path does not start with modules/?"},
      {{{"modules/lib/", ""}}, "Invalid path in archive: lib/"},
      {{{"modules/a", "x"}}, "Invalid path in archive: a"},
      {{{"modules/a.js", "x"}}, "metadata.json not found"},
      {{{"modules/a.js", "x"}, {"metadata.json", R"({"modulePaths":["a.js","b.js"]})"}},
       "metadata.json paths don't match paths in zip for source package " + key_text},
      {{{"modules/a.js", "x"},
        {"modules/a.js.map", "{}"},
        {"metadata.json", R"({"modulePaths":["a.js"]})"}},
       "metadata.json paths don't match paths in zip for source package " + key_text},
      {{{"modules/a.js", "x"}, {"metadata.json", R"({"modulePaths":["a.js","a.js"]})"}},
       "metadata.json paths don't match paths in zip for source package " + key_text},
      {{{"modules/a.js", "x"},
        {"metadata.json", R"({"modulePaths":["a.js"],"modulePaths":["a.js"]})"}},
       "duplicate field `modulePaths`"},
      {{{"modules/a.js", "x"}, {"metadata.json", R"({"moduleEnvironments":null})"}},
       "missing field `modulePaths`"},
      {{{"modules/a.js", "x"},
        {"metadata.json", R"({"modulePaths":["a.js"],"moduleEnvironments":[["a.js","deno"]]})"}},
       "moduleEnvironments[0][1]: unknown variant `deno`"},
      {{{"modules/a.js", "x"}, {"metadata.json", R"({"modulePaths":["a.js"]} x)"}},
       "trailing characters"},
      {{{"modules/a.js", "x"},
        {"metadata.json",
         R"({"modulePaths":["a.js"],"moduleEnvironments":[["other.js","node"]]})"}},
       "Missing environment for module: a.js"},
      {{{"modules/a.js", "\xff"}, {"metadata.json", R"({"modulePaths":["a.js"]})"}},
       "invalid utf-8 sequence at index 0 of modules/a.js"},
      // Passing: another order of the same paths, an extra member, a map without its module.
      {{{"modules/actions/b.js", "b"},
        {"modules/a.js", "a"},
        {"metadata.json", R"({"modulePaths":["actions/b.js","a.js"],"extra":1,)" + env_ab + "}"}},
       ""},
      {{{"modules/a.js.map", "{}"}, {"metadata.json", R"({"modulePaths":["a.js.map"]})"}}, ""},
  };
  for (const Case& c : cases) {
    std::string error = download_error(store(archive(c.entries)));
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.entries.back().second;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error << "\n  expected: " << c.error;
    }
  }

  // Without "moduleEnvironments", the older rule: the first path component "actions" is Node.
  DownloadedPackage old = download(store(
      archive({{"modules/a.js", "a"},
               {"modules/actions/b.js", "b"},
               {"modules/actionsx/c.js", "c"},
               {"metadata.json", R"({"modulePaths":["a.js","actions/b.js","actionsx/c.js"]})"}})));
  EXPECT_EQ(old.at(CanonicalizedModulePath::from_str("a.js")).environment,
            ModuleEnvironment::Isolate);
  EXPECT_EQ(old.at(CanonicalizedModulePath::from_str("actions/b.js")).environment,
            ModuleEnvironment::Node);
  EXPECT_EQ(old.at(CanonicalizedModulePath::from_str("actionsx/c.js")).environment,
            ModuleEnvironment::Isolate);

  // A later entry of the same module replaces the earlier; a map without its module is dropped.
  DownloadedPackage twice =
      download(store(archive({{"modules/a.js", "first"},
                              {"modules/a.js", "second"},
                              {"modules/z.js.map", "{}"},
                              {"metadata.json", R"({"modulePaths":["a.js","z.js.map"]})"}})));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.begin()->second.source.as_str(), "second");
}

TEST_F(ArchiveTest, DamagedObjectsAndMismatchedRecords) {
  const std::string good = archive(
      {{"modules/a.js", "export default 1;"}, {"metadata.json", R"({"modulePaths":["a.js"]})"}});
  EXPECT_EQ(download_error(store(good)), "");

  // A flipped CRC byte, with a record that describes these very bytes.
  std::string flipped = good;
  flipped[14] = static_cast<char>(flipped[14] ^ 0x40);
  EXPECT_TRUE(download_error(store(flipped)).starts_with("ZIP bad CRC"))
      << download_error(store(flipped));

  // The object replaced by other bytes (a valid archive): the digest says so, naming the key.
  SourcePackage record = store(good);
  const std::string other = archive(
      {{"modules/a.js", "export default 2;"}, {"metadata.json", R"({"modulePaths":["a.js"]})"}});
  run(store_->put_object(record.storage_key, storage::Bytes(std::string(other))));
  EXPECT_TRUE(download_error(record).starts_with(
      "Source package ObjectKey(\"" + record.storage_key.as_str() +
      "\") does not match the SHA-256 digest of its record"))
      << download_error(record);

  // A truncated object: a read error with a known size; a mismatch without one.
  SourcePackage full = store(good);
  run(store_->put_object(full.storage_key, storage::Bytes(good.substr(0, good.size() - 10))));
  EXPECT_EQ(download_error(full), "failed to fill whole buffer");
  full.package_size = PackageSize{};
  EXPECT_TRUE(download_error(full).starts_with("Source package ObjectKey("))
      << download_error(full);

  // A missing object.
  SourcePackage gone = store(good, /*with_size=*/false);
  run(store_->delete_object(gone.storage_key));
  EXPECT_EQ(download_error(gone),
            "Src Pkg storage key not found?? ObjectKey(\"" + gone.storage_key.as_str() + "\")");
  gone.package_size = PackageSize{100, 0};
  EXPECT_TRUE(download_error(gone).starts_with("Local dir storage couldn't open"))
      << download_error(gone);
}

TEST_F(ArchiveTest, EntriesMayNotInflatePastTheirBounds) {
  // A zstd entry of about a kilobyte that inflates past the 230,000,000-byte cap.
  const std::string zeros(kMaxUnzippedPackagesSize + 1000, '\0');
  zip::CompressedEntry bomb;
  bomb.method = static_cast<zip::ZipMethod>(93);
  bomb.uncompressed_size = zeros.size();
  bomb.crc32 = zip::crc32(span_of(zeros));
  bomb.data.resize(ZSTD_compressBound(zeros.size()));
  bomb.data.resize(
      ZSTD_compress(bomb.data.data(), bomb.data.size(), zeros.data(), zeros.size(), 1));
  EXPECT_LT(bomb.data.size(), 12'000u);
  zip::ZipWriter w;
  std::string out;
  w.add_entry("modules/a.js", bomb, zip::DosDateTime{}, 0644, out);
  w.finish(out);
  EXPECT_EQ(download_error(store(out)), "ZIP archive inflates past the limit of 230000000 bytes");

  // A header that understates its entry's size.
  zip::CompressedEntry understated = zip::deflate_entry(span_of(std::string(10'000'000, 'x')));
  understated.uncompressed_size = 1000;
  zip::ZipWriter w2;
  std::string out2;
  w2.add_entry("modules/a.js", understated, zip::DosDateTime{}, 0644, out2);
  w2.finish(out2);
  EXPECT_EQ(download_error(store(out2)),
            "ZIP entry modules/a.js inflates past its declared size of 1000 bytes");
}

}  // namespace source_package_archive_test
}  // namespace
}  // namespace quorva::model::source_packages
