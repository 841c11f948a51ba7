#include "search/archive/cache.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_buffer_unordered.h"
#include "common/runtime/propagate_tracing_blocking.h"
#include "search/archive/extract_zip.h"
#include "search/archive/metrics.h"
#include "storage/storage_ext.h"
#include "vector/brenix_segments.h"

namespace quorva::search::archive {

namespace fs = std::filesystem;
using common::types::ObjectKey;
using common::types::SearchIndexMetricLabels;

namespace {

constexpr std::string_view kTarget = "search::archive::cache";
constexpr size_t kReadBuffer = 131072;

bool is_single_file_kind(SearchFileType t) {
  switch (t) {
    case SearchFileType::VectorDeletedBitset:
    case SearchFileType::VectorIdTracker:
    case SearchFileType::TextIdTracker:
    case SearchFileType::TextAliveBitset:
    case SearchFileType::TextDeletedTerms:
      return true;
    default:
      return false;
  }
}

std::string hex_name(const runtime::Uuid& uuid) {
  std::string out;
  for (uint8_t b : uuid) out += fmt::format("{:02x}", b);
  return out;
}

std::string human_bytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.2f} {}", v, kUnits[u]);
}

// Whatever a failed fetch wrote goes, writable again first.
void remove_fetched_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
  if (ec)
    log::warn(kTarget, "Failed to remove {} after a failed fetch: {}", dir.string(), ec.message());
}

runtime::Future<std::pair<fs::path, uint64_t>> extract_segment(fs::path dir,
                                                               storage::ByteStream& stream) {
  if (::mkdir(dir.c_str(), 0777) != 0) {
    throw errors::Error(fmt::format("Failed to create {}: {}", dir.string(), std::strerror(errno)));
  }
  const fs::path tar = dir / "segment.tar";
  uint64_t bytes = 0;
  {
    const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      throw errors::Error(
          fmt::format("Failed to create {}: {}", tar.string(), std::strerror(errno)));
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    for (;;) {
      std::optional<storage::StreamItem> item = co_await stream.next();
      if (!item) break;
      if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
      const storage::Bytes& chunk = std::get<storage::Bytes>(*item);
      size_t off = 0;
      while (off < chunk.size()) {
        const size_t n = std::min(kReadBuffer, chunk.size() - off);
        const ssize_t w = ::write(fd, chunk.data() + off, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw errors::Error(
              fmt::format("Failed to write {}: {}", tar.string(), std::strerror(errno)));
        }
        off += static_cast<size_t>(w);
      }
      bytes += chunk.size();
    }
  }
  metrics::StatusTimer timer = archive_untar_timer();
  const fs::path restored = dir / "segment";
  auto restoring =
      runtime::propagate_tracing_blocking([tar] { vector::restore_segment_from_tar(tar); });
  co_await std::move(restoring);
  fs::remove(tar);
  timer.finish();
  co_return std::pair<fs::path, uint64_t>(restored, bytes);
}

// The job: download, unpack, mark, count, hand over. Runs on a pool thread.
runtime::Future<IndexMeta> fetch(storage::StoragePtr storage, ObjectKey key, fs::path dir,
                                 SearchIndexMetricLabels labels, SearchFileType type,
                                 CacheCleaner cleaner) {
  metrics::StatusTimer fetch_timer = archive_fetch_timer();
  fs::path path;
  uint64_t bytes = 0;
  try {
    std::optional<storage::StorageGetStream> object = co_await storage::get(storage, key);
    if (!object) {
      throw errors::Error(
          fmt::format("{} not found in search storage", storage::debug_string(key)));
    }
    metrics::StatusTimer unpack_timer = extract_archive_timer();
    try {
      if (type == SearchFileType::FragmentedVectorSegment) {
        std::tie(path, bytes) = co_await extract_segment(dir, *object->stream);
      } else {
        fs::create_directories(dir);
        bytes = co_await extract_zip(dir, *object->stream);
        path = dir;
      }
    } catch (...) {
      unpack_timer.finish();
      throw;
    }
    unpack_timer.finish();
    if (is_single_file_kind(type)) set_readonly(path, true);
  } catch (...) {
    remove_fetched_dir(dir);
    throw;
  }
  add_bytes_by_file_type(type, bytes);
  finish_archive_fetch(std::move(fetch_timer), bytes, type);
  adjust_archive_bytes_for_index(static_cast<int64_t>(bytes), type, labels);
  co_return IndexMeta{path,
                      std::make_shared<IndexTempDirWithSize>(dir, std::move(labels),
                                                             std::move(cleaner), bytes, type),
                      bytes};
}

runtime::Future<IndexMeta> generate_value(runtime::RuntimePtr rt, fs::path root,
                                          runtime::BoundedThreadPool pool, CacheCleaner cleaner,
                                          storage::StoragePtr storage, ObjectKey key,
                                          SearchFileType type, SearchIndexMetricLabels labels) {
  auto timeout = rt->wait(
      std::chrono::duration_cast<runtime::Duration>(*common::knobs::ARCHIVE_FETCH_TIMEOUT_SECONDS));
  const fs::path dir = root / hex_name(rt->new_uuid_v4());
  auto job = pool.execute_async([storage, key, dir, labels, type, cleaner]() {
    return fetch(storage, key, dir, labels, type, cleaner);
  });
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, job_error, job_value, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, runtime::detail::boxed(std::move(job)), boost::asio::deferred),
          boost::asio::co_spawn(ex, runtime::detail::timer_then_settle(*rt, std::move(timeout)),
                                boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (job_error) std::rethrow_exception(job_error);
    co_return std::move(*job_value.value);
  }
  if (timer_error) std::rethrow_exception(timer_error);
  log_cache_fetch_timeout();
  log::error(kTarget, "Timed out fetching archive for key {}", storage::debug_string(key));
  throw errors::Error("Timed out");
}

}  // namespace

std::string ArchiveKey::debug_string() const {
  return fmt::format("Key {{ path: {}, search_file_type: {} }}", path.debug_string(),
                     debug_name(search_file_type));
}

IndexTempDirWithSize::~IndexTempDirWithSize() {
  CleanerItem item{path_, type_, size_};
  (void)cleaner_.sender.try_send(item);
  adjust_archive_bytes_for_index(-static_cast<int64_t>(size_), type_, labels_);
}

void set_readonly(const fs::path& path, bool readonly) {
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(path, write, readonly ? fs::perm_options::remove : fs::perm_options::add);
}

runtime::Future<void> cleanup_thread(runtime::BoundedReceiver<CleanerItem> receiver) {
  for (;;) {
    std::optional<CleanerItem> item = co_await receiver.recv();
    if (!item) co_return;
    log::debug(kTarget, "Removing path {} from disk", item->path.string());
    std::error_code ec;
    const fs::perms write =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(item->path, write, fs::perm_options::add, ec);
    if (!ec) fs::remove_all(item->path, ec);
    if (!ec) {
      subtract_bytes_by_file_type(item->search_file_type, item->bytes);
    } else if (ec != std::errc::no_such_file_or_directory) {
      // Reported, and the cleaner goes on with the next path; the bytes stay counted.
      errors::Error e(fmt::format("ArchiveCacheManager failed to clean up archive directory: {}",
                                  ec.message()));
      errors::log_error(e);
      errors::report_error_sync(e);
    }
  }
}

ArchiveCacheManager::ArchiveCacheManager(fs::path root, uint64_t max_size,
                                         runtime::BoundedThreadPool pool,
                                         size_t max_concurrent_fetches, runtime::RuntimePtr rt) {
  auto [tx, rx] = runtime::unbounded_channel<CleanerItem>();
  std::shared_ptr<runtime::SpawnHandle> thread =
      rt->spawn_thread("search_cache_cleaner",
                       [rx = std::move(rx)]() mutable { return cleanup_thread(std::move(rx)); });
  shared_ = std::make_shared<Shared>(
      Shared{rt, std::move(root), CacheCleaner{thread, std::move(tx)}, std::move(pool), max_size,
             Lru(rt, max_size, max_concurrent_fetches, 200, "cache")});
}

runtime::Future<CachedPath> ArchiveCacheManager::get(storage::StoragePtr storage, ObjectKey key,
                                                     SearchFileType type,
                                                     SearchIndexMetricLabels labels) const {
  auto span = log::make_span("search::archive::cache::ArchiveCacheManager::get");
  log::SpanGuard guard(span);
  metrics::CancelableTimer timer = archive_get_timer(type);
  ArchiveKey cache_key{storage->cache_key(key), type};
  std::shared_ptr<Shared> s = shared_;
  auto pending = s->cache.get(cache_key, [s, storage, key, type, labels]() {
    return generate_value(s->rt, s->root, s->pool, s->cleaner, storage, key, type,
                          labels.to_owned());
  });
  std::shared_ptr<const IndexMeta> value;
  try {
    value = co_await std::move(pending);
  } catch (errors::Error& e) {
    e.context(fmt::format("Failed to get cache_key {} in {}", cache_key.debug_string(),
                          storage->debug_string()));
    timer.finish(false);
    throw;
  }
  const uint64_t used = s->cache.current_size();
  log::debug(kTarget, "Finished fetching archive for key {}, cached path: {}(space used: {} / {})",
             storage::debug_string(key), value->path.string(), human_bytes(used),
             human_bytes(s->max_size));
  log_bytes_used(used, s->max_size);
  CachedPath out{value->path, value->temp_dir};
  value.reset();
  timer.finish(true);
  co_return out;
}

runtime::Future<CachedPath> ArchiveCacheManager::get_single_file(
    storage::StoragePtr storage, ObjectKey key, SearchFileType type,
    SearchIndexMetricLabels labels) const {
  auto getting = get(storage, std::move(key), type, std::move(labels));
  CachedPath fetched = co_await std::move(getting);
  const fs::path dir = fetched.path;
  const std::shared_ptr<SingleFiles> memo = shared_->single_files;
  {
    std::lock_guard lock(memo->mu);
    if (auto it = memo->by_dir.find(dir); it != memo->by_dir.end()) {
      co_return CachedPath{it->second, std::move(fetched.hold)};
    }
  }
  auto listing = runtime::propagate_tracing_blocking([dir] {
    std::vector<fs::path> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  });
  std::vector<fs::path> paths = co_await std::move(listing);
  if (paths.size() == 1) {
    std::lock_guard lock(memo->mu);
    if (memo->by_dir.size() >= SingleFiles::kMaxEntries) memo->by_dir.clear();
    memo->by_dir.emplace(dir, paths.front());
    co_return CachedPath{paths.front(), std::move(fetched.hold)};
  }
  std::string list = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) list += ", ";
    list += text::debug_quote(paths[i].native());
  }
  list += "]";
  throw errors::Error(fmt::format("Expected one file but found multiple paths: {}", list));
}

runtime::Future<std::vector<CachedPath>> ArchiveCacheManager::get_all(
    storage::StoragePtr storage, std::vector<ArchiveRequest> requests,
    SearchIndexMetricLabels labels, std::string_view name) const {
  using Tagged = std::pair<size_t, CachedPath>;
  const ArchiveCacheManager self = *this;
  labels = labels.to_owned();
  std::vector<std::function<runtime::Future<Tagged>()>> ops;
  for (size_t i = 0; i < requests.size(); ++i) {
    ops.push_back([self, storage, labels, i, r = requests[i]]() -> runtime::Future<Tagged> {
      return [](ArchiveCacheManager c, storage::StoragePtr s, SearchIndexMetricLabels l, size_t at,
                ArchiveRequest req) -> runtime::Future<Tagged> {
        auto getting = req.single_file ? c.get_single_file(s, req.key, req.type, l)
                                       : c.get(s, req.key, req.type, l);
        CachedPath p = co_await std::move(getting);
        co_return Tagged(at, std::move(p));
      }(self, storage, labels, i, r);
    });
  }
  std::vector<Tagged> done =
      co_await runtime::try_join_buffer_unordered<Tagged>(name, std::move(ops), requests.size());
  std::vector<CachedPath> out(requests.size());
  for (auto& [i, p] : done) out[i] = std::move(p);
  co_return out;
}

}  // namespace quorva::search::archive
