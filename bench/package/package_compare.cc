// Source packages, end to end: about 30 MB of real text (the project's own src/ files as module
// sources, repeated under new paths, every other module carrying another file's text as its
// source map) through `upload_package` and `download_package` on the local directory store,
// against:
//   - zlib on the same bytes in memory, in this binary: raw deflate at level 6 with CRC-32 and a
//     SHA-256 of the compressed bytes, then inflate with CRC-32 (the work an archive round trip
//     cannot avoid);
//   - `zip -q -6` then `unzip -tq` on the same files on disk.
// Figures are MB/s of module text (sources and maps), the best of the runs.
//   bench_package_compare <source dir> [megabytes] [runs]
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/zip/zip_writer.h"
#include "model/source_packages/archive.h"
#include "runtime/prod.h"
#include "storage/local.h"
#include "value/sha256.h"

namespace fs = std::filesystem;
using namespace quorva;  // NOLINT

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Module {
  std::string path;  // canonical, ".js"
  std::string source;
  std::optional<std::string> map;
};

std::vector<Module> make_modules(const fs::path& src, uint64_t target_bytes, uint64_t* total) {
  std::vector<std::string> texts;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".cc" && ext != ".h") continue;
    texts.push_back(read_file(e.path()));
  }
  std::sort(texts.begin(), texts.end());
  std::vector<Module> out;
  *total = 0;
  for (size_t i = 0; *total < target_bytes; ++i) {
    Module m;
    m.path =
        "copy" + std::to_string(i / texts.size()) + "/m" + std::to_string(i % texts.size()) + ".js";
    m.source = texts[i % texts.size()];
    if (i % 2 == 1) m.map = texts[(i + 7) % texts.size()];
    *total += m.source.size() + (m.map ? m.map->size() : 0);
    out.push_back(std::move(m));
  }
  return out;
}

// ---- ours

// The seconds of the upload and of the download.
runtime::Future<std::pair<double, double>> round_trip(
    runtime::ProdRuntime& rt, const model::source_packages::ModulePackage& package,
    storage::StoragePtr store, size_t expected_modules) {
  auto start = Clock::now();
  model::source_packages::UploadedPackage up =
      co_await model::source_packages::upload_package(rt, package, store, std::nullopt);
  const double upload = seconds_since(start);
  model::source_packages::SourcePackage record{up.storage_key, up.sha256, std::nullopt,
                                               up.package_size, std::nullopt};
  auto download_start = Clock::now();
  model::source_packages::DownloadedPackage back =
      co_await model::source_packages::download_package(store, record);
  std::pair<double, double> took{upload, seconds_since(download_start)};
  if (back.size() != expected_modules) throw errors::Error("the package came back incomplete");
  co_await store->delete_object(up.storage_key);
  co_return took;
}

// ---- zlib in memory

// The seconds of compressing and of inflating.
std::pair<double, double> zlib_round_trip(const std::vector<Module>& modules) {
  auto start = Clock::now();
  uint64_t check = 0;
  std::vector<zip::CompressedEntry> entries;
  value::Sha256 hasher;
  auto deflate_one = [&](const std::string& text) {
    zip::CompressedEntry e = zip::deflate_entry(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 6);
    hasher.write(std::string_view(e.data));
    entries.push_back(std::move(e));
  };
  for (const Module& m : modules) {
    deflate_one(m.source);
    if (m.map) deflate_one(*m.map);
  }
  check += hasher.finalize().bytes()[0];
  const double compress = seconds_since(start);
  auto inflate_start = Clock::now();
  std::string out;
  for (const zip::CompressedEntry& e : entries) {
    out.resize(e.uncompressed_size);
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
    z.avail_in = static_cast<uInt>(e.data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    uint32_t crc = zip::crc32(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (crc != e.crc32) throw errors::Error("zlib round trip lost bytes");
    check += crc & 1;
  }
  if (check == 12345678) std::cout << "";
  return {compress, seconds_since(inflate_start)};
}

// ---- zip and unzip

double zip_round_trip(const std::vector<Module>& modules, const fs::path& dir) {
  const fs::path tree = dir / "tree";
  fs::remove_all(tree);
  for (const Module& m : modules) {
    fs::path p = tree / "modules" / m.path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << m.source;
    if (m.map) std::ofstream(fs::path(p.string() + ".map"), std::ios::binary) << *m.map;
  }
  const fs::path archive = dir / "peer.zip";
  fs::remove(archive);
  auto start = Clock::now();
  const std::string cmd = "cd '" + tree.string() + "' && zip -q -6 -r '" + archive.string() +
                          "' modules && unzip -tq '" + archive.string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw errors::Error("zip or unzip failed");
  double took = seconds_since(start);
  fs::remove_all(tree);
  fs::remove(archive);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_package_compare <source dir> [megabytes] [runs]\n";
    return 2;
  }
  const fs::path src = argv[1];
  const uint64_t megabytes = argc > 2 ? std::stoull(argv[2]) : 30;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;

  uint64_t total = 0;
  std::vector<Module> modules = make_modules(src, megabytes * 1000 * 1000, &total);
  std::vector<model::config::ModuleConfig> configs;
  configs.reserve(modules.size());
  for (const Module& m : modules) {
    configs.push_back(model::config::ModuleConfig{sync_types::ModulePath::from_str(m.path),
                                                  model::modules::ModuleSource(m.source), m.map,
                                                  common::functions::ModuleEnvironment::Isolate});
  }
  model::source_packages::ModulePackage package;
  for (const auto& c : configs) package.emplace(c.path.canonicalize(), &c);

  std::string tmpl = (fs::temp_directory_path() / "quorva-bench-package-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;

  auto executor = runtime::init_executor();
  double ours = 0, zlib_peer = 0, zip_peer = 0;
  {
    auto rt = runtime::ProdRuntime::make(executor);
    storage::StoragePtr store = storage::LocalDirStorage::for_use_case(
        rt, (dir / "store").string(), storage::StorageUseCase::Modules);
    const double mb = static_cast<double>(total) / 1e6;
    for (int i = 0; i < runs; ++i) {
      auto [up, down] = rt->block_on("bench", round_trip(*rt, package, store, modules.size()));
      auto [deflating, inflating] = zlib_round_trip(modules);
      const double zipping = zip_round_trip(modules, dir);
      std::printf(
          "run %d: ours %.3f s up + %.3f s down, zlib %.3f s deflate + %.3f s inflate, zip %.3f "
          "s\n",
          i + 1, up, down, deflating, inflating, zipping);
      ours = std::max(ours, mb / (up + down));
      zlib_peer = std::max(zlib_peer, mb / (deflating + inflating));
      zip_peer = std::max(zip_peer, mb / zipping);
    }
  }
  executor->shutdown();
  fs::remove_all(dir);

  std::printf("modules: %zu, module text: %.1f MB\n", modules.size(),
              static_cast<double>(total) / 1e6);
  std::printf(
      "package vs zip: ours %.1f, peer %.1f, ratio %.2f (MB/s of module text, higher is better)\n",
      ours, zip_peer, ours / zip_peer);
  std::printf(
      "package vs zlib: ours %.1f, peer %.1f, ratio %.2f (MB/s of module text, higher is better)\n",
      ours, zlib_peer, ours / zlib_peer);
  return 0;
}
