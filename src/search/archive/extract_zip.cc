#include "search/archive/extract_zip.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "base/zip/zip_single_pass_reader.h"

namespace quorva::search::archive {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(std::string_view name) {
  throw errors::Error(fmt::format("ZIP error: refused entry name {}", text::debug_quote(name)));
}

class DirectorySink final : public zip::ZipEntrySink {
 public:
  explicit DirectorySink(fs::path dir) : dir_(std::move(dir)) {}
  ~DirectorySink() override { close_file(); }

  void begin_entry(const zip::ZipLocalEntry& entry) override {
    const fs::path rel = checked_entry_path(entry.name);
    if (entry.is_directory()) {
      make_dirs(rel);
      directory_ = true;
      return;
    }
    directory_ = false;
    if (rel.has_parent_path()) make_dirs(rel.parent_path());
    const fs::path target = dir_ / rel;
    fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
      throw errors::Error(
          fmt::format("Failed to create {}: {}", target.string(), std::strerror(errno)));
    }
    path_ = target;
  }
  void data(std::span<const uint8_t> bytes) override {
    if (directory_) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (buffer_.size() >= 64 * 1024) flush();
  }
  void end_entry() override {
    if (directory_) return;
    flush();
    close_file();
  }
  uint64_t total() const { return total_; }

 private:
  void make_dirs(const fs::path& rel) {
    if (created_.contains(rel.native())) return;
    fs::create_directories(dir_ / rel);
    for (fs::path p = rel; !p.empty(); p = p.parent_path()) created_.insert(p.native());
  }
  void flush() {
    size_t off = 0;
    while (off < buffer_.size()) {
      const ssize_t w = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw errors::Error(
            fmt::format("Failed to write {}: {}", path_.string(), std::strerror(errno)));
      }
      off += static_cast<size_t>(w);
    }
    total_ += buffer_.size();
    buffer_.clear();
  }
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  fs::path dir_;
  std::set<std::string> created_;
  bool directory_ = false;
  int fd_ = -1;
  fs::path path_;
  std::vector<uint8_t> buffer_;
  uint64_t total_ = 0;
};

}  // namespace

fs::path checked_entry_path(std::string_view name) {
  std::string_view body = name;
  if (!body.empty() && body.back() == '/') body.remove_suffix(1);
  if (body.empty() || body.front() == '/' || body.find('\0') != std::string_view::npos)
    refuse(name);
  fs::path out;
  size_t start = 0;
  for (;;) {
    const size_t slash = body.find('/', start);
    const std::string_view part = body.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") refuse(name);
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

runtime::Future<uint64_t> extract_zip(fs::path dir, storage::ByteStream& stream) {
  DirectorySink sink(dir);
  zip::ZipSinglePassReader reader(sink);
  for (;;) {
    std::optional<storage::StreamItem> item = co_await stream.next();
    if (!item) break;
    if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
    reader.feed(std::get<storage::Bytes>(*item).as_span());
    if (reader.done()) break;
  }
  reader.finish();
  co_return sink.total();
}

}  // namespace quorva::search::archive
