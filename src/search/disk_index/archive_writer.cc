#include "search/disk_index/archive_writer.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error/error.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "base/zip/zip_stream_writer.h"
#include "common/runtime/propagate_tracing_blocking.h"

namespace quorva::search::disk_index {

namespace fs = std::filesystem;

namespace {

// Bytes read (and compressed) per blocking call.
constexpr size_t kPiece = 1 << 20;

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw errors::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

void walk(const fs::path& dir, const std::string& prefix,
          std::vector<std::pair<fs::path, std::string>>& out) {
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) entries.push_back(e);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().native();
    const fs::file_status st = e.symlink_status();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (fs::is_directory(st)) {
      walk(e.path(), rel, out);
    } else if (fs::is_regular_file(st)) {
      if (!text::is_valid_utf8(rel)) throw errors::Error("Invalid path inside directory");
      out.emplace_back(e.path(), rel);
    }
  }
}

// One open file and the archive writer, shared with the blocking calls so that a cancelled
// caller leaves them valid for a call still running.
struct EntryState {
  std::shared_ptr<zip::ZipStreamWriter> zip;
  int fd = -1;
  ~EntryState() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends one entry read from `path` (or from `bytes`) to the archive, sending the output on.
runtime::Future<void> append_entry(std::shared_ptr<zip::ZipStreamWriter> zip,
                                   SingleFileSource source, std::string name,
                                   storage::ChannelWriter& writer) {
  auto state = std::make_shared<EntryState>();
  state->zip = std::move(zip);
  std::string out;
  state->zip->begin_entry(name, out);
  co_await writer.write_all(span_of(out));
  if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&source)) {
    auto data = *bytes;
    size_t off = 0;
    do {
      const size_t n = std::min(kPiece, data->size() - off);
      auto compressing = runtime::propagate_tracing_blocking([state, data, off, n] {
        std::string o;
        state->zip->write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()) + off, n), o);
        return o;
      });
      std::string piece = co_await std::move(compressing);
      off += n;
      co_await writer.write_all(span_of(piece));
    } while (off < data->size());
  } else {
    const fs::path path = std::get<fs::path>(source);
    for (;;) {
      auto reading =
          runtime::propagate_tracing_blocking([state, path]() -> std::pair<std::string, bool> {
            if (state->fd < 0) {
              state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              if (state->fd < 0) throw_errno(fmt::format("Failed to open {}", path.string()));
            }
            std::vector<uint8_t> buf(kPiece);
            size_t got = 0;
            while (got < buf.size()) {
              const ssize_t r = ::read(state->fd, buf.data() + got, buf.size() - got);
              if (r < 0) {
                if (errno == EINTR) continue;
                throw_errno(fmt::format("Failed to read {}", path.string()));
              }
              if (r == 0) break;
              got += static_cast<size_t>(r);
            }
            std::string o;
            state->zip->write(std::span<const uint8_t>(buf.data(), got), o);
            return {std::move(o), got < buf.size()};
          });
      std::pair<std::string, bool> read = co_await std::move(reading);
      co_await writer.write_all(span_of(read.first));
      if (read.second) break;
    }
  }
  out.clear();
  state->zip->end_entry(out);
  co_await writer.write_all(span_of(out));
}

}  // namespace

std::vector<std::pair<fs::path, std::string>> index_archive_files(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  walk(dir, "", out);
  return out;
}

runtime::Future<void> write_index_archive(fs::path dir, storage::ChannelWriter writer) {
  // g++ 12: a lambda capturing a coroutine parameter inside a co_await expression is destroyed
  // twice, so every such future is built as a local first.
  const fs::path root = dir;
  auto listing = runtime::propagate_tracing_blocking([root] { return index_archive_files(root); });
  auto files = co_await std::move(listing);
  auto zip = std::make_shared<zip::ZipStreamWriter>();
  for (size_t i = 0; i < files.size(); ++i) {
    SingleFileSource source(files[i].first);
    auto entry = append_entry(zip, std::move(source), files[i].second, writer);
    co_await std::move(entry);
  }
  std::string out;
  zip->finish(out);
  co_await writer.write_all(span_of(out));
  co_await writer.shutdown();
}

runtime::Future<void> write_single_file(SingleFileSource source, storage::ChannelWriter writer,
                                        std::string name, bool raw) {
  if (raw) {
    uint64_t copied = 0;
    if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&source)) {
      co_await writer.write_all(span_of(**bytes));
      copied = (*bytes)->size();
    } else {
      auto state = std::make_shared<EntryState>();
      const fs::path path = std::get<fs::path>(source);
      for (;;) {
        auto reading = runtime::propagate_tracing_blocking([state, path] {
          if (state->fd < 0) {
            state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (state->fd < 0) throw_errno(fmt::format("Failed to open {}", path.string()));
          }
          std::string buf(kPiece, '\0');
          size_t got = 0;
          while (got < buf.size()) {
            const ssize_t r = ::read(state->fd, buf.data() + got, buf.size() - got);
            if (r < 0) {
              if (errno == EINTR) continue;
              throw_errno(fmt::format("Failed to read {}", path.string()));
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
          }
          buf.resize(got);
          return buf;
        });
        std::string piece = co_await std::move(reading);
        if (piece.empty()) break;
        copied += piece.size();
        co_await writer.write_all(span_of(piece));
      }
    }
    log::trace("search::disk_index", "Copied {} bytes", copied);
  } else {
    auto zip = std::make_shared<zip::ZipStreamWriter>();
    co_await append_entry(zip, std::move(source), std::move(name), writer);
    std::string out;
    zip->finish(out);
    co_await writer.write_all(span_of(out));
  }
  co_await writer.shutdown();
}

}  // namespace quorva::search::disk_index
