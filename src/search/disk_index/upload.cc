#include "search/disk_index/upload.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "base/zip/zip_single_pass_reader.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/join_buffer_unordered.h"
#include "common/runtime/propagate_tracing_blocking.h"
#include "storage/buffered_upload.h"
#include "storage/storage_ext.h"

namespace quorva::search::disk_index {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using common::types::ObjectKey;

namespace {

// Runs the archive writer and the part uploader together; the first failure ends both.
template <typename MakeWriter>
runtime::Future<ObjectKey> upload_through_channel(storage::StoragePtr storage,
                                                  SearchFileType file_type, MakeWriter make) {
  metrics::StatusTimer timer = upload_archive_timer(file_type);
  auto [tx, rx] = runtime::bounded_channel<storage::Bytes>(1);
  storage::BufferedUpload upload = co_await storage->start_upload();
  storage::ByteStreamPtr chunks = storage::channel_stream(std::move(rx));
  runtime::Future<void> write = make(storage::ChannelWriter(std::move(tx), kUploadChunkSize));
  auto send = [](storage::BufferedUpload& u, storage::ByteStream& c) -> runtime::Future<void> {
    co_await storage::write_parallel(u, c);
  };
  auto ex = co_await asio::this_coro::executor;
  auto [order, write_error, send_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(write), asio::deferred),
          asio::co_spawn(ex, send(upload, *chunks), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  std::exception_ptr first = order[0] == 0 ? write_error : send_error;
  std::exception_ptr second = order[0] == 0 ? send_error : write_error;
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
  ObjectKey key = co_await upload.complete();
  timer.finish();
  co_return key;
}

std::string final_component(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string text = name.native();
  if (text.empty() || text == "." || text == ".." || !text::is_valid_utf8(text)) {
    throw errors::Error(fmt::format("invalid path: {}", text::debug_quote(path.native())));
  }
  return text;
}

// Writes the single file entry of an archive to an open file; a second file entry fails.
class SingleFileSink final : public zip::ZipEntrySink {
 public:
  SingleFileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void begin_entry(const zip::ZipLocalEntry& entry) override {
    directory_ = entry.is_directory();
    if (directory_) return;
    if (wrote_file_) {
      throw errors::Error(
          fmt::format("ZIP contained multiple files! latest: {}", text::debug_quote(entry.name)));
    }
    wrote_file_ = true;
  }
  void data(std::span<const uint8_t> bytes) override {
    if (directory_) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (buffer_.size() >= 8192) flush();
  }
  void end_entry() override { flush(); }
  void flush() {
    size_t off = 0;
    while (off < buffer_.size()) {
      const ssize_t w = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw errors::Error(fmt::format("Failed to write {}: {}", path_, std::strerror(errno)));
      }
      off += static_cast<size_t>(w);
    }
    buffer_.clear();
  }

 private:
  int fd_;
  std::string path_;
  bool directory_ = false;
  bool wrote_file_ = false;
  std::vector<uint8_t> buffer_;
};

struct DownloadState {
  int fd = -1;
  std::unique_ptr<SingleFileSink> sink;
  std::unique_ptr<zip::ZipSinglePassReader> reader;
  ~DownloadState() {
    reader.reset();
    sink.reset();
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

runtime::Future<ObjectKey> upload_index_archive_from_path(fs::path dir, storage::StoragePtr storage,
                                                          SearchFileType file_type) {
  const fs::path root = dir;
  auto upload = upload_through_channel(storage, file_type, [root](storage::ChannelWriter w) {
    return write_index_archive(root, std::move(w));
  });
  co_return co_await std::move(upload);
}

runtime::Future<ObjectKey> upload_single_file(SingleFileSource source, storage::StoragePtr storage,
                                              std::string name, SearchFileType file_type) {
  const bool raw = file_type == SearchFileType::FragmentedVectorSegment;
  SingleFileSource src = std::move(source);
  std::string entry = std::move(name);
  auto upload =
      upload_through_channel(storage, file_type, [src, entry, raw](storage::ChannelWriter w) {
        return write_single_file(src, std::move(w), entry, raw);
      });
  co_return co_await std::move(upload);
}

runtime::Future<ObjectKey> upload_single_file_from_path(fs::path path, storage::StoragePtr storage,
                                                        SearchFileType file_type) {
  std::string name = final_component(path);
  SingleFileSource source(path);
  auto upload = upload_single_file(std::move(source), storage, std::move(name), file_type);
  co_return co_await std::move(upload);
}

runtime::Future<common::search_index::FragmentedTextSegment> upload_text_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, TextSegmentFiles files,
    uint64_t num_indexed_documents, uint64_t size_bytes_total) {
  std::vector<std::function<runtime::Future<std::pair<int, ObjectKey>>()>> ops;
  auto tag = [](int i, runtime::Future<ObjectKey> f) -> runtime::Future<std::pair<int, ObjectKey>> {
    ObjectKey k = co_await std::move(f);
    co_return std::pair<int, ObjectKey>(i, std::move(k));
  };
  ops.push_back([=] {
    return tag(0, upload_index_archive_from_path(files.index_dir, storage, SearchFileType::Text));
  });
  ops.push_back([=] {
    return tag(
        1, upload_single_file_from_path(files.id_tracker, storage, SearchFileType::TextIdTracker));
  });
  ops.push_back([=] {
    return tag(2, upload_single_file_from_path(files.alive_bitset, storage,
                                               SearchFileType::TextAliveBitset));
  });
  ops.push_back([=] {
    return tag(3, upload_single_file_from_path(files.deleted_terms, storage,
                                               SearchFileType::TextDeletedTerms));
  });
  auto done = co_await runtime::try_join_buffer_unordered<std::pair<int, ObjectKey>>(
      "upload_text_segment", std::move(ops), 4);
  std::vector<std::optional<ObjectKey>> keys(4);
  for (auto& [i, k] : done) keys[static_cast<size_t>(i)] = std::move(k);
  common::search_index::FragmentedTextSegment out{*keys[0],
                                                  *keys[1],
                                                  *keys[3],
                                                  *keys[2],
                                                  num_indexed_documents,
                                                  0,
                                                  size_bytes_total,
                                                  runtime::format_uuid(rt->new_uuid_v4())};
  co_return out;
}

runtime::Future<common::search_index::FragmentedVectorSegment> upload_vector_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, vector::VectorDiskSegmentValues values) {
  std::vector<std::function<runtime::Future<std::pair<int, ObjectKey>>()>> ops;
  auto tag = [](int i, runtime::Future<ObjectKey> f) -> runtime::Future<std::pair<int, ObjectKey>> {
    ObjectKey k = co_await std::move(f);
    co_return std::pair<int, ObjectKey>(i, std::move(k));
  };
  const auto paths = values.paths;
  ops.push_back([=] {
    return tag(0, upload_single_file_from_path(paths.segment, storage,
                                               SearchFileType::FragmentedVectorSegment));
  });
  ops.push_back([=] {
    return tag(1,
               upload_single_file_from_path(paths.uuids, storage, SearchFileType::VectorIdTracker));
  });
  ops.push_back([=] {
    return tag(2, upload_single_file_from_path(paths.deleted_bitset, storage,
                                               SearchFileType::VectorDeletedBitset));
  });
  auto done = co_await runtime::try_join_buffer_unordered<std::pair<int, ObjectKey>>(
      "upload_vector_segment", std::move(ops), 3);
  std::vector<std::optional<ObjectKey>> keys(3);
  for (auto& [i, k] : done) keys[static_cast<size_t>(i)] = std::move(k);
  common::search_index::FragmentedVectorSegment out{
      *keys[0],           *keys[1],           *keys[2],
      values.num_vectors, values.num_deleted, runtime::format_uuid(rt->new_uuid_v4())};
  co_return out;
}

runtime::Future<void> download_single_file_zip(storage::StoragePtr storage, ObjectKey key,
                                               fs::path destination) {
  std::optional<storage::StorageGetStream> object = co_await storage::get(storage, key);
  if (!object) {
    throw errors::Error(fmt::format("Failed to find stored file! {}", storage::debug_string(key)));
  }
  auto state = std::make_shared<DownloadState>();
  const fs::path dest = destination;
  auto opening = runtime::propagate_tracing_blocking([state, dest] {
    const fs::path& destination = dest;
    state->fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state->fd < 0) {
      throw errors::Error(
          fmt::format("Failed to create {}: {}", destination.string(), std::strerror(errno)));
    }
    state->sink = std::make_unique<SingleFileSink>(state->fd, destination.string());
    state->reader = std::make_unique<zip::ZipSinglePassReader>(*state->sink);
  });
  co_await std::move(opening);
  for (;;) {
    std::optional<storage::StreamItem> item = co_await object->stream->next();
    if (!item) break;
    if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
    storage::Bytes chunk = std::get<storage::Bytes>(std::move(*item));
    auto feeding = runtime::propagate_tracing_blocking([state, chunk] {
      state->reader->feed(chunk.as_span());
      return state->reader->done();
    });
    const bool finished = co_await std::move(feeding);
    if (finished) break;
  }
  auto closing = runtime::propagate_tracing_blocking([state, dest] {
    const fs::path& destination = dest;
    state->reader->finish();
    state->sink->flush();
    if (::close(state->fd) != 0) {
      state->fd = -1;
      throw errors::Error(
          fmt::format("Failed to close {}: {}", destination.string(), std::strerror(errno)));
    }
    state->fd = -1;
  });
  co_await std::move(closing);
}

runtime::Future<std::shared_ptr<const TempDir>> download_single_files(
    storage::StoragePtr storage, std::vector<StoredFile> files) {
  auto dir = std::make_shared<const TempDir>("quorva-search");
  for (StoredFile& f : files) {
    auto downloading = download_single_file_zip(storage, std::move(f.key), dir->path() / f.name);
    co_await std::move(downloading);
  }
  co_return dir;
}

}  // namespace quorva::search::disk_index
