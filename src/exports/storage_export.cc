#include "exports/storage_export.h"

// GCC 12 misreads the frames of coroutines that spawn others.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/mime/mime.h"
#include "common/document/parsed_document.h"
#include "common/knobs/knobs.h"
#include "common/runtime/bounded_channel.h"
#include "common/tracing/span.h"
#include "model/file_storage/types.h"
#include "storage/storage_ext.h"

namespace quorva::exports {
namespace {

constexpr std::string_view kTarget = "exports::storage_export";

struct MediaTypeExtension {
  std::string_view media_type;
  std::string_view extension;
};
constexpr MediaTypeExtension kMediaTypeExtensions[] = {
#include "exports/media_type_extensions.inc"
};

const char* kKeys[] = {"_id", "_creationTime", "sha256", "size", "contentType", "internalId"};

std::string json_type_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return fmt::format("boolean `{}`", v.as_bool());
    case json::Kind::kNumber:
      return fmt::format("number {}", json::to_string(v));
    case json::Kind::kString:
      return fmt::format("string \"{}\"", v.as_string());
    case json::Kind::kArray:
      return "sequence";
    case json::Kind::kObject:
      return "map";
  }
  return "value";
}

std::optional<std::string> optional_string(const json::Value& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    throw errors::Error(
        fmt::format("invalid type: {}, expected a string for `{}`", json_type_name(v), key));
  }
  return v.as_string();
}

void set_field(FileStorageZipMetadata& m, size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      if (!v.is_string()) {
        throw errors::Error(
            fmt::format("invalid type: {}, expected a string for `_id`", json_type_name(v)));
      }
      m.id = v.as_string();
      return;
    case 1:
      if (v.is_null()) return;
      if (!v.is_number()) {
        throw errors::Error(
            fmt::format("invalid type: {}, expected f64 for `_creationTime`", json_type_name(v)));
      }
      m.creation_time = v.as_number().as_double();
      return;
    case 2:
      m.sha256 = optional_string(v, "sha256");
      return;
    case 3: {
      if (v.is_null()) return;
      std::optional<int64_t> n = v.is_number() ? v.as_number().as_i64() : std::nullopt;
      if (!n) {
        throw errors::Error(
            fmt::format("invalid type: {}, expected i64 for `size`", json_type_name(v)));
      }
      m.size = *n;
      return;
    }
    case 4:
      m.content_type = optional_string(v, "contentType");
      return;
    case 5:
      m.internal_id = optional_string(v, "internalId");
      return;
  }
}

template <typename T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// A stored file read whole by its fetch job, with the budget it holds until it is written.
struct FetchedFile {
  std::string entry_name;
  std::vector<storage::Bytes> chunks;
  uint64_t permits = 0;
};
using FetchOutcome = std::variant<FetchedFile, errors::Error>;

// Runs apart from the writer and owns everything it uses: when the export has ended meanwhile,
// its result finds no receiver and is dropped.
runtime::Future<void> fetch_file(storage::StoragePtr file_storage, storage::ObjectKey key,
                                 std::string id, std::string entry_name, uint64_t permits,
                                 runtime::BoundedSender<FetchOutcome> done) {
  FetchOutcome outcome = FetchedFile{};
  try {
    auto span = common::tracing::Span::enter_with_local_parent("prefetch_storage_file");
    std::optional<storage::StorageGetStream> object = co_await storage::get(file_storage, key);
    if (!object) {
      throw errors::Error(
          fmt::format("file missing from storage: {} with key {}", id, storage::debug_string(key)));
    }
    FetchedFile file{std::move(entry_name), {}, permits};
    while (std::optional<storage::StreamItem> item = co_await object->stream->next()) {
      if (errors::Error* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
      file.chunks.push_back(std::get<storage::Bytes>(std::move(*item)));
    }
    outcome = std::move(file);
  } catch (const errors::Error& e) {
    outcome = e;
  }
  (void)co_await done.send(std::move(outcome));
}

}  // namespace

json::Value FileStorageZipMetadata::to_json() const {
  json::Object o;
  o.push_back("_id", json::Value(id));
  o.push_back("_creationTime", or_null(creation_time));
  o.push_back("sha256", or_null(sha256));
  o.push_back("size", size ? json::Value(json::Number::from_i64(*size)) : json::Value(nullptr));
  o.push_back("contentType", or_null(content_type));
  o.push_back("internalId", or_null(internal_id));
  return json::Value(std::move(o));
}

FileStorageZipMetadata FileStorageZipMetadata::from_json(const json::Value& v) {
  FileStorageZipMetadata m;
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      if (i >= a.size()) {
        throw errors::Error(fmt::format(
            "invalid length {}, expected struct FileStorageZipMetadata with 6 elements", i));
      }
      set_field(m, i, a[i]);
    }
    return m;
  }
  if (!v.is_object()) {
    throw errors::Error(
        fmt::format("invalid type: {}, expected struct FileStorageZipMetadata", json_type_name(v)));
  }
  std::array<bool, std::size(kKeys)> seen{};
  for (const auto& member : v.as_object()) {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      if (member.key != kKeys[i]) continue;
      if (seen[i]) throw errors::Error(fmt::format("duplicate field `{}`", kKeys[i]));
      seen[i] = true;
      set_field(m, i, member.value);
    }
  }
  if (!seen[0]) throw errors::Error("missing field `_id`");
  return m;
}

std::string extension_for_content_type(std::string_view content_type) {
  std::optional<mime::MediaType> parsed = mime::parse_media_type(content_type);
  if (!parsed) return "";
  const std::string essence = parsed->essence();
  auto it = std::lower_bound(
      std::begin(kMediaTypeExtensions), std::end(kMediaTypeExtensions), essence,
      [](const MediaTypeExtension& e, const std::string& key) { return e.media_type < key; });
  if (it == std::end(kMediaTypeExtensions) || it->media_type != essence) return "";
  return fmt::format(".{}", it->extension);
}

std::string_view storage_usage_tag(model::exports::ExportRequestor requestor) {
  return requestor == model::exports::ExportRequestor::CloudBackup ? "cloud_backup"
                                                                   : "snapshot_export";
}

runtime::Future<void> write_storage_table(
    ZipSnapshotUpload& zip, runtime::Runtime& rt, const std::string& prefix,
    const common::components::ComponentPath& component_path, const std::string& suffix,
    uint64_t file_count, value::TabletId tablet_id, common::types::IndexId by_id,
    table_iteration::MultiTableIterator& iterator, const ExportComponents& components,
    database::UsageStatsTracker& usage, model::exports::ExportRequestor requestor,
    const ProgressCallback& progress) {
  using model::file_storage::types::FileStorageEntry;
  using Entry = common::document::ParsedDocument<FileStorageEntry>;
  const auto interval = *common::knobs::EXPORT_PROGRESS_UPDATE_INTERVAL;

  // Metadata.
  {
    ZipSnapshotTableUpload upload =
        start_system_table(zip, prefix, value::TableName::from_str("_storage"));
    uint64_t entries = 0;
    auto last_report = rt.monotonic_now();
    {
      auto stream = iterator.stream_documents_in_table(tablet_id, by_id, std::nullopt);
      while (std::optional<common::persistence::LatestDocument> doc = co_await stream->next()) {
        const std::string id = doc->value.developer_id().encode();
        const double creation_time = doc->value.creation_time().value();
        Entry entry =
            common::document::ParseDocument<FileStorageEntry>::parse(std::move(doc->value));
        FileStorageZipMetadata line{id,
                                    creation_time,
                                    entry.value().sha256.as_base64(),
                                    entry.value().size,
                                    entry.value().content_type,
                                    entry.value().storage_id.to_string()};
        co_await upload.write_json_line(line.to_json());
        entries += 1;
        if (rt.monotonic_now() - last_report >= interval) {
          log::info(kTarget, "Export _storage metadata in progress: {} entries written so far",
                    entries);
          co_await progress(fmt::format("Backing up _storage{}: {} / {} entries (metadata)", suffix,
                                        format_with_commas(entries),
                                        format_with_commas(file_count)));
          last_report = rt.monotonic_now();
        }
      }
    }
    log::info(kTarget, "Export _storage metadata complete: {} entries", entries);
    co_await upload.close();
  }

  // Files: fetched ahead by jobs of their own (at most EXPORT_STORAGE_GET_CONCURRENCY at once,
  // holding at most EXPORT_MAX_INFLIGHT_PREFETCH_BYTES between them) and written in the order
  // their fetches finish. A file larger than the whole budget is not held: once nothing else is
  // in flight it is streamed from file storage straight into its entry.
  const size_t concurrency = std::max<size_t>(1, *common::knobs::EXPORT_STORAGE_GET_CONCURRENCY);
  const uint64_t budget = std::max<uint64_t>(1, *common::knobs::EXPORT_MAX_INFLIGHT_PREFETCH_BYTES);
  const std::string tag(storage_usage_tag(requestor));
  auto channel = runtime::bounded_channel<FetchOutcome>(concurrency);
  runtime::BoundedSender<FetchOutcome>& done_tx = channel.first;
  runtime::BoundedReceiver<FetchOutcome>& done_rx = channel.second;
  auto ex = co_await boost::asio::this_coro::executor;
  uint64_t files = 0;
  size_t in_flight = 0;
  uint64_t held = 0;
  auto last_report = rt.monotonic_now();

  // One finished fetch written into its entry.
  auto write_fetched = [&](FetchOutcome outcome) -> runtime::Future<void> {
    if (errors::Error* e = std::get_if<errors::Error>(&outcome)) throw std::move(*e);
    FetchedFile& file = std::get<FetchedFile>(outcome);
    in_flight -= 1;
    zip.begin_entry(file.entry_name);
    for (const storage::Bytes& chunk : file.chunks) co_await zip.write(chunk.as_span());
    co_await zip.end_entry();
    held -= file.permits;
  };
  auto count_file = [&]() -> runtime::Future<void> {
    files += 1;
    if (rt.monotonic_now() - last_report >= interval) {
      log::info(kTarget, "Export _storage files in progress: {} files downloaded so far", files);
      co_await progress(fmt::format("Backing up _storage{}: {} / {} files (downloading)", suffix,
                                    format_with_commas(files), format_with_commas(file_count)));
      last_report = rt.monotonic_now();
    }
  };
  auto take_one = [&]() -> runtime::Future<void> {
    std::optional<FetchOutcome> outcome = co_await done_rx.recv();
    if (!outcome) throw errors::Error("a stored file's fetch ended without its result");
    co_await write_fetched(std::move(*outcome));
    co_await count_file();
  };

  auto stream = iterator.stream_documents_in_table(tablet_id, by_id, std::nullopt);
  while (std::optional<common::persistence::LatestDocument> doc = co_await stream->next()) {
    const std::string id = doc->value.developer_id().encode();
    Entry entry = common::document::ParseDocument<FileStorageEntry>::parse(std::move(doc->value));
    const FileStorageEntry& file = entry.value();
    const std::string name =
        fmt::format("{}{}/{}{}", prefix, "_storage", id,
                    file.content_type ? extension_for_content_type(*file.content_type) : "");
    if (file.content_type) {
      auto parsed = mime::parse_media_type_checked(*file.content_type);
      if (auto* bad = std::get_if<mime::MediaTypeError>(&parsed)) {
        throw errors::Error(fmt::format("Invalid content type \"{}\" of {}: {}", *file.content_type,
                                        id, bad->message));
      }
    }
    const uint64_t size = file.size > 0 ? static_cast<uint64_t>(file.size) : 0;
    auto call = co_await usage.track_storage_call(component_path, tag, file.storage_id,
                                                  file.content_type, file.sha256);
    (void)call;
    if (size > budget) {
      // Alone: wait for every fetched file to be written, then stream this one.
      while (in_flight > 0) co_await take_one();
      std::optional<storage::StorageGetStream> object =
          co_await storage::get(components.file_storage, file.storage_key);
      if (!object) {
        throw errors::Error(fmt::format("file missing from storage: {} with key {}", id,
                                        storage::debug_string(file.storage_key)));
      }
      usage.track_storage_egress(component_path, static_cast<uint64_t>(object->content_length));
      zip.begin_entry(name);
      while (std::optional<storage::StreamItem> item = co_await object->stream->next()) {
        if (errors::Error* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
        co_await zip.write(std::get<storage::Bytes>(*item).as_span());
      }
      co_await zip.end_entry();
      co_await count_file();
      continue;
    }
    while (in_flight >= concurrency || (in_flight > 0 && held + size > budget)) co_await take_one();
    in_flight += 1;
    held += size;
    usage.track_storage_egress(component_path, size);
    boost::asio::co_spawn(
        ex, fetch_file(components.file_storage, file.storage_key, id, name, size, done_tx),
        boost::asio::detached);
  }
  while (in_flight > 0) co_await take_one();
  log::info(kTarget, "Export _storage files complete: {} files", files);
}

}  // namespace quorva::exports
