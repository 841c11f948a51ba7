// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/snapshot_import/byte_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quorva::application::snapshot_import {
namespace {

class StreamReader final : public ByteReader {
 public:
  explicit StreamReader(storage::ByteStreamPtr s) : stream_(std::move(s)) {}
  runtime::Future<size_t> read(std::span<uint8_t> out) override {
    while (used_ == chunk_.size()) {
      if (ended_) co_return 0;
      std::optional<storage::StreamItem> item = co_await stream_->next();
      if (!item) {
        ended_ = true;
        co_return 0;
      }
      if (auto* e = std::get_if<errors::Error>(&*item)) throw *e;
      chunk_ = std::get<storage::Bytes>(std::move(*item));
      used_ = 0;
    }
    size_t n = std::min(out.size(), chunk_.size() - used_);
    std::memcpy(out.data(), chunk_.data() + used_, n);
    used_ += n;
    co_return n;
  }

 private:
  storage::ByteStreamPtr stream_;
  storage::Bytes chunk_;
  size_t used_ = 0;
  bool ended_ = false;
};

class EntryReader final : public ByteReader {
 public:
  explicit EntryReader(std::unique_ptr<storage_zip_reader::StorageZipEntryReader> e)
      : entry_(std::move(e)) {}
  runtime::Future<size_t> read(std::span<uint8_t> out) override {
    co_return co_await entry_->read(out);
  }

 private:
  std::unique_ptr<storage_zip_reader::StorageZipEntryReader> entry_;
};

}  // namespace

ByteReaderPtr reader_of_stream(storage::ByteStreamPtr stream) {
  return std::make_unique<StreamReader>(std::move(stream));
}
ByteReaderPtr reader_of_entry(std::unique_ptr<storage_zip_reader::StorageZipEntryReader> entry) {
  return std::make_unique<EntryReader>(std::move(entry));
}

std::string LineTooLong::display() const {
  return fmt::format("line is longer than the limit of {} bytes", limit_);
}

LineReader::LineReader(ByteReaderPtr reader, size_t buffer_size, uint64_t max_line_bytes)
    : reader_(std::move(reader)), buf_(buffer_size), max_line_(max_line_bytes) {}

runtime::Future<std::optional<std::string>> LineReader::read_line() {
  std::string line;
  for (;;) {
    if (begin_ < end_) {
      const uint8_t* start = buf_.data() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - start) + 1
                       : end_ - begin_;
      if (line.size() + take > max_line_ + (nl ? 1 : 0)) {
        throw errors::Error(LineTooLong(max_line_));
      }
      line.append(reinterpret_cast<const char*>(start), take);
      begin_ += take;
      if (nl) co_return line;
    }
    if (eof_) {
      if (line.empty()) co_return std::nullopt;
      co_return line;
    }
    begin_ = end_ = 0;
    size_t n = co_await reader_->read(buf_);
    if (n == 0) eof_ = true;
    end_ = n;
  }
}

}  // namespace quorva::application::snapshot_import
