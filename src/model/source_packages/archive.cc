#include "model/source_packages/archive.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <variant>

#include "base/text/utf8.h"
#include "base/zip/zip_reader.h"
#include "base/zip/zip_writer.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/sync.h"
#include "storage/storage_ext.h"
#include "value/json_text_serde.h"

namespace quorva::model::source_packages {

namespace asio = boost::asio;
using common::functions::ModuleEnvironment;
using sync_types::CanonicalizedModulePath;

namespace {

constexpr uint32_t kEntryMode = 0644;
// The buffer of the writer that feeds the upload, and so the size of the upload's chunks.
constexpr size_t kChunkSize = 5 * 1024 * 1024;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Where the first byte that is not well-formed UTF-8 lies, or none.
std::optional<size_t> invalid_utf8_at(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* begin = p;
  while (p < end) {
    // ASCII eight bytes at a time: module text is mostly ASCII.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = text::utf8_sequence_length(p, end);
    if (n == 0) return static_cast<size_t>(p - begin);
    p += n;
  }
  return std::nullopt;
}

// ---- writing

// One entry to compress: its name, its text (shared, so that the compressing thread keeps it
// alive whatever happens to the caller) and its mode.
struct EntryJob {
  std::string name;
  std::shared_ptr<const std::string> text;
  std::optional<uint32_t> mode;
};

// A run of consecutive entries, compressed (or the error that stopped their compression).
using Compressed = std::variant<std::vector<zip::CompressedEntry>, errors::Error>;

// Entries travel to the writer in runs of about this much input: each hand-over between threads
// costs far more than compressing a small module.
constexpr uint64_t kBatchInput = 1024 * 1024;

// The threads that compress a package's entries: a few, so that a large push is not held up by
// one core, while runs of entries still reach the writer in order.
size_t compress_threads() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 8, 1, 4);
}

// The runs of `jobs`: [begin, end) index ranges of about `kBatchInput` bytes of input each.
std::vector<std::pair<size_t, size_t>> batches_of(const std::vector<EntryJob>& jobs) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t begin = 0;
  uint64_t input = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    input += jobs[i].text->size();
    if (input >= kBatchInput || i + 1 == jobs.size()) {
      out.emplace_back(begin, i + 1);
      begin = i + 1;
      input = 0;
    }
  }
  return out;
}

// Compresses every `stride`-th run from `first` on, handing each over as it is done, so that
// compression runs ahead of writing. Stops when the receiver goes away.
void compress_entries(std::shared_ptr<const std::vector<EntryJob>> jobs,
                      std::shared_ptr<const std::vector<std::pair<size_t, size_t>>> batches,
                      size_t first, size_t stride, runtime::BoundedSender<Compressed> out) {
  name_thread("package_zip");
  for (size_t b = first; b < batches->size(); b += stride) {
    Compressed c = [&]() -> Compressed {
      try {
        std::vector<zip::CompressedEntry> run;
        for (size_t i = (*batches)[b].first; i < (*batches)[b].second; ++i) {
          run.push_back(zip::deflate_entry(span_of(*(*jobs)[i].text), 6));
        }
        return run;
      } catch (errors::Error& e) {
        return std::move(e);
      }
    }();
    const bool failed = std::holds_alternative<errors::Error>(c);
    if (out.send_blocking(std::move(c)).has_value() || failed) return;
  }
}

// ---- reading

struct ParsedArchive {
  std::optional<MetadataJson> metadata;
  std::map<CanonicalizedModulePath, std::string> sources;
  std::map<CanonicalizedModulePath, std::string> maps;
};

using ParseOutcome = std::variant<DownloadedPackage, errors::Error>;

DownloadedPackage assemble(ParsedArchive parsed, const std::string& key_debug) {
  if (!parsed.metadata.has_value()) throw errors::Error("metadata.json not found");
  const MetadataJson& metadata = *parsed.metadata;

  std::vector<std::string> found;
  for (const auto& [path, _] : parsed.sources) found.push_back(path.as_str());
  for (const auto& [path, _] : parsed.maps) found.push_back(path.as_str() + ".map");
  std::sort(found.begin(), found.end());
  std::vector<std::string> listed = metadata.module_paths;
  std::sort(listed.begin(), listed.end());
  if (found != listed) {
    throw errors::Error(fmt::format(
        "metadata.json paths don't match paths in zip for source package {}", key_debug));
  }

  std::optional<std::map<std::string, ModuleEnvironment>> environments;
  if (metadata.module_environments.has_value()) {
    environments.emplace();
    for (const auto& [path, env] : *metadata.module_environments)
      environments->insert_or_assign(path, env);
  }

  DownloadedPackage out;
  for (auto& [path, source] : parsed.sources) {
    ModuleEnvironment env;
    if (environments.has_value()) {
      auto it = environments->find(path.as_str());
      if (it == environments->end()) {
        throw errors::Error(fmt::format("Missing environment for module: {}", path.as_str()));
      }
      env = it->second;
    } else {
      env = config::deprecated_extract_environment_from_path(path.as_str());
    }
    std::optional<std::string> map;
    if (auto m = parsed.maps.find(path); m != parsed.maps.end()) map = std::move(m->second);
    out.emplace(
        path, config::ModuleConfig{sync_types::ModulePath::from_str(path.as_str()),
                                   modules::ModuleSource(std::move(source)), std::move(map), env});
  }
  return out;
}

// Reads the archive whose bytes arrive through `chunks`; runs on a thread of its own.
void parse_archive(runtime::BoundedReceiver<storage::StreamItem> chunks,
                   runtime::OneShotSender<ParseOutcome> result, std::string key_debug) {
  name_thread("package_unzip");
  ParseOutcome outcome = [&]() -> ParseOutcome {
    try {
      std::optional<storage::StreamItem> current;
      zip::ZipStreamReader reader(
          [&]() -> std::optional<std::span<const uint8_t>> {
            current = chunks.recv_blocking();
            if (!current.has_value()) return std::nullopt;
            if (errors::Error* e = std::get_if<errors::Error>(&*current)) throw *e;
            return std::get<storage::Bytes>(*current).as_span();
          },
          kMaxUnzippedPackagesSize);
      ParsedArchive parsed;
      while (std::optional<zip::ZipEntryHeader> entry = reader.next_entry()) {
        std::string text = reader.read_entry();
        if (std::optional<size_t> at = invalid_utf8_at(text)) {
          throw errors::Error(
              fmt::format("invalid utf-8 sequence at index {} of {}", *at, entry->name));
        }
        const std::string& name = entry->name;
        if (name == "metadata.json") {
          parsed.metadata = MetadataJson::from_json_text(text);
          continue;
        }
        if (!name.starts_with("modules/"))
          throw errors::Error("Path does not start with modules/?");
        std::string_view rest = std::string_view(name).substr(8);
        if (rest.ends_with(".js")) {
          parsed.sources.insert_or_assign(CanonicalizedModulePath::from_str(rest), std::move(text));
        } else if (rest.ends_with(".js.map")) {
          std::string_view path = rest;
          while (path.ends_with(".map")) path.remove_suffix(4);
          parsed.maps.insert_or_assign(CanonicalizedModulePath::from_str(path), std::move(text));
        } else {
          throw errors::Error(fmt::format("Invalid path in archive: {}", rest));
        }
      }
      // Reading is done: the rest of the object (the central directory) is not wanted here.
      chunks.close();
      return assemble(std::move(parsed), key_debug);
    } catch (errors::Error& e) {
      return std::move(e);
    } catch (const std::exception& e) {
      return errors::Error(e.what());
    }
  }();
  chunks.close();
  (void)result.send(std::move(outcome));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string MetadataJson::to_json_text() const { return value::to_json_text(*this); }

MetadataJson MetadataJson::from_json_text(std::string_view text) {
  return value::from_json_text<MetadataJson>(text);
}

runtime::Future<uint64_t> write_package(
    runtime::Runtime& rt, const ModulePackage& package, storage::ChannelWriter writer,
    std::optional<common::types::ObjectKey> external_deps_storage_key) {
  MetadataJson metadata;
  metadata.module_environments.emplace();
  std::vector<EntryJob> jobs;
  uint64_t unzipped = 0;
  for (const auto& [path, module] : package) {
    jobs.push_back(EntryJob{"modules/" + path.as_str(), module->source.shared(), kEntryMode});
    metadata.module_paths.push_back(path.as_str());
    metadata.module_environments->emplace_back(path.as_str(), module->environment);
    unzipped += module->source.size();
    if (module->source_map.has_value()) {
      jobs.push_back(EntryJob{"modules/" + path.as_str() + ".map",
                              std::make_shared<const std::string>(*module->source_map),
                              kEntryMode});
      metadata.module_paths.push_back(path.as_str() + ".map");
      unzipped += module->source_map->size();
    }
  }
  if (external_deps_storage_key.has_value()) {
    metadata.external_deps_storage_key = external_deps_storage_key->as_str();
  }
  auto metadata_text = std::make_shared<const std::string>(metadata.to_json_text());
  unzipped += metadata_text->size();
  jobs.push_back(EntryJob{"metadata.json", metadata_text, std::nullopt});

  auto shared_jobs = std::make_shared<const std::vector<EntryJob>>(std::move(jobs));
  auto batches =
      std::make_shared<const std::vector<std::pair<size_t, size_t>>>(batches_of(*shared_jobs));
  const size_t threads = std::min(compress_threads(), batches->size());
  std::vector<runtime::BoundedReceiver<Compressed>> compressed;
  for (size_t k = 0; k < threads; ++k) {
    auto [tx, rx] = runtime::bounded_channel<Compressed>(1);
    std::thread(compress_entries, shared_jobs, batches, k, threads, std::move(tx)).detach();
    compressed.push_back(std::move(rx));
  }

  zip::ZipWriter zip;
  std::string out;
  for (size_t b = 0; b < batches->size(); ++b) {
    std::optional<Compressed> run = co_await compressed[b % threads].recv();
    if (!run.has_value()) throw errors::Error("Compressing the package stopped");
    if (errors::Error* e = std::get_if<errors::Error>(&*run)) throw std::move(*e);
    std::vector<zip::CompressedEntry>& entries = std::get<std::vector<zip::CompressedEntry>>(*run);
    const auto [begin, end] = (*batches)[b];
    for (size_t i = begin; i < end; ++i) {
      const EntryJob& job = (*shared_jobs)[i];
      const zip::DosDateTime time = zip::DosDateTime::from_system_time(rt.system_time());
      zip.add_entry(job.name, entries[i - begin], time, job.mode, out);
      if (out.size() >= kChunkSize) {
        co_await writer.write_all(span_of(out));
        out.clear();
      }
    }
  }
  zip.finish(out);
  co_await writer.write_all(span_of(out));
  co_await writer.shutdown();
  co_return unzipped;
}

runtime::Future<UploadedPackage> upload_package(
    runtime::Runtime& rt, const ModulePackage& package, storage::StoragePtr storage,
    std::optional<common::types::ObjectKey> external_deps_storage_key) {
  auto [tx, rx] = runtime::bounded_channel<storage::Bytes>(1);
  storage::BufferedUpload upload = co_await storage->start_upload();
  storage::ByteStreamPtr chunks = storage::channel_stream(std::move(rx));
  storage::ChannelWriter writer(std::move(tx), kChunkSize);

  uint64_t unzipped = 0;
  std::pair<uint64_t, value::Sha256Digest> measured;
  auto write = [&]() -> runtime::Future<void> {
    unzipped = co_await write_package(rt, package, std::move(writer),
                                      std::move(external_deps_storage_key));
  };
  auto send = [&]() -> runtime::Future<void> {
    measured = co_await storage::try_write_parallel_and_hash(upload, *chunks);
  };
  auto ex = co_await asio::this_coro::executor;
  auto [order, write_error, send_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, write(), asio::deferred),
                                                       asio::co_spawn(ex, send(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  // The first failure ends both and is the result.
  std::exception_ptr first = order[0] == 0 ? write_error : send_error;
  std::exception_ptr second = order[0] == 0 ? send_error : write_error;
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);

  common::types::ObjectKey key = co_await upload.complete();
  co_return UploadedPackage{std::move(key), measured.second, PackageSize{measured.first, unzipped}};
}

runtime::Future<DownloadedPackage> download_package(storage::StoragePtr storage,
                                                    const SourcePackage& package) {
  const std::string key_debug = storage::debug_string(package.storage_key);
  common::types::FullyQualifiedObjectKey fq = storage->fully_qualified_key(package.storage_key);
  const uint64_t zipped = package.package_size.zipped_size_bytes;
  storage::StorageGetStream object;
  if (zipped != 0) {
    object = storage::get_fq_object_exact_range(storage, fq, 0, zipped);
  } else {
    std::optional<storage::StorageGetStream> whole = co_await storage::get_fq_object(storage, fq);
    if (!whole.has_value())
      throw errors::Error(fmt::format("Src Pkg storage key not found?? {}", key_debug));
    object = std::move(*whole);
  }

  auto [tx, rx] = runtime::bounded_channel<storage::StreamItem>(4);
  auto [result_tx, result_rx] = runtime::oneshot<ParseOutcome>();
  std::thread(parse_archive, std::move(rx), std::move(result_tx), key_debug).detach();

  // The bytes are measured as they pass, all of them, also those the parser no longer wants.
  storage::SizeAndHash measured;
  std::optional<errors::Error> read_error;
  bool feeding = true;
  while (std::optional<storage::StreamItem> item = co_await object.stream->next()) {
    measured.update(*item);
    if (errors::Error* e = std::get_if<errors::Error>(&*item)) {
      read_error = *e;
      if (feeding) (void)co_await tx.send(std::move(*item));
      break;
    }
    if (feeding && (co_await tx.send(std::move(*item))).has_value()) feeding = false;
  }
  tx.close();
  std::optional<ParseOutcome> outcome = co_await result_rx.recv();
  if (read_error.has_value()) throw std::move(*read_error);
  auto [size, digest] = measured.finish();
  if (zipped != 0 && size != zipped) {
    throw errors::Error(fmt::format("Source package {} holds {} bytes where its record says {}",
                                    key_debug, size, zipped));
  }
  if (digest != package.sha256) {
    throw errors::Error(fmt::format(
        "Source package {} does not match the SHA-256 digest of its record ({} instead of {})",
        key_debug, digest.as_hex(), package.sha256.as_hex()));
  }
  if (!outcome.has_value()) throw errors::Error("The package reader stopped without an answer");
  if (errors::Error* e = std::get_if<errors::Error>(&*outcome)) throw std::move(*e);
  co_return std::get<DownloadedPackage>(std::move(*outcome));
}

}  // namespace quorva::model::source_packages

namespace quorva::value {

void Serde<common::functions::ModuleEnvironment>::serialize(common::functions::ModuleEnvironment e,
                                                            serde::Serializer& s) {
  s.serialize_str(common::functions::to_string(e));
}

common::functions::ModuleEnvironment Serde<common::functions::ModuleEnvironment>::deserialize(
    serde::Deserializer& d) {
  struct V final : serde::Visitor {
    std::string expecting() const override { return "variant identifier"; }
    void visit_str(std::string_view v) override {
      static constexpr std::string_view kNames[] = {"isolate", "node", "invalid"};
      for (size_t i = 0; i < std::size(kNames); ++i) {
        if (v == kNames[i]) {
          out = static_cast<common::functions::ModuleEnvironment>(i);
          return;
        }
      }
      de::fail_custom(json::unknown_variant(v, json::expected_names(kNames)));
    }
    common::functions::ModuleEnvironment out = common::functions::ModuleEnvironment::Isolate;
  } v;
  d.deserialize_str(v);
  return v.out;
}

}  // namespace quorva::value
