// g++ 12 reports a false mismatched new/delete when a coroutine frame's allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "storage_zip_reader/storage_zip_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/runtime/block_in_place.h"
#include "errors/error_metadata.h"
#include "storage/storage_ext.h"

namespace quorva::storage_zip_reader {

runtime::Future<std::shared_ptr<const StorageZipArchive>> StorageZipArchive::open_fq(
    StoragePtr storage, FullyQualifiedObjectKey key) {
  std::optional<storage::ObjectAttributes> attributes =
      co_await storage->get_fq_object_attributes(key);
  if (!attributes) {
    throw errors::Error(fmt::format("Could not find object with key {}", storage::debug_string(key)));
  }
  const uint64_t size = attributes->size;
  zip::ZipDirectoryParser parser(size);
  std::optional<uint64_t> position;
  storage::ByteStreamPtr stream;
  std::optional<storage::Bytes> chunk;
  size_t chunk_used = 0;
  for (;;) {
    if (std::optional<uint64_t> at = parser.wants_read()) {
      std::span<uint8_t> space = parser.free_space();
      if (space.empty()) throw errors::Error("wants read but no buffer?");
      if (position != *at) {
        // A jump (the first read, or from the end records back to the directory): one small
        // range sized to the parser's buffer.
        uint64_t end = std::min(size, *at + std::min<uint64_t>(space.size(), size - *at));
        storage::StorageGetStream s =
            co_await storage::get_small_range_with_retries(storage, key, *at, end);
        stream = std::move(s.stream);
        chunk.reset();
        chunk_used = 0;
        position = *at;
      } else if (!stream) {
        stream = storage::get_fq_object_exact_range(storage, key, *at, size).stream;
        chunk.reset();
        chunk_used = 0;
      } else {
        if (!chunk || chunk_used == chunk->size()) {
          std::optional<storage::StreamItem> item = co_await stream->next();
          if (!item) {
            stream.reset();
            continue;
          }
          if (auto* e = std::get_if<errors::Error>(&*item)) throw *e;
          chunk = std::get<storage::Bytes>(std::move(*item));
          chunk_used = 0;
          if (chunk->empty()) continue;
        }
        size_t n = std::min(space.size(), chunk->size() - chunk_used);
        std::memcpy(space.data(), chunk->data() + chunk_used, n);
        chunk_used += n;
        parser.wrote(n);
        *position += n;
      }
    }
    zip::ZipDirectoryParser::Status status;
    try {
      status = parser.process();
    } catch (errors::Error& e) {
      throw std::move(e).context(errors::ErrorMetadata::bad_request("InvalidZip", "invalid zip file"));
    }
    if (status == zip::ZipDirectoryParser::Status::Done) break;
    if (!parser.wants_read()) throw errors::Error("zip directory parser wants more but no read");
  }
  co_return std::make_shared<const StorageZipArchive>(std::move(storage), std::move(key), size,
                                                      parser.take_entries());
}

std::unique_ptr<StorageZipEntryReader> StorageZipArchive::read_entry(const ZipEntry& entry) const {
  const uint64_t start = entry.local_header_offset;
  uint64_t end = start;
  // Saturating: a sum past the largest offset is capped, never wrapped.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - start;
  end = entry.compressed_size >= room ? std::numeric_limits<uint64_t>::max()
                                      : start + entry.compressed_size;
  end = kEntrySlackBytes >= std::numeric_limits<uint64_t>::max() - end
            ? std::numeric_limits<uint64_t>::max()
            : end + kEntrySlackBytes;
  end = std::min(end, size_);
  storage::StorageGetStream s =
      storage::get_fq_object_exact_range(storage_, key_, std::min(start, end), end);
  return std::make_unique<StorageZipEntryReader>(shared_from_this(), entry, std::move(s.stream));
}

StorageZipEntryReader::StorageZipEntryReader(std::shared_ptr<const StorageZipArchive> archive,
                                             const ZipEntry& entry,
                                             storage::ByteStreamPtr source)
    : archive_(std::move(archive)),
      entry_(entry),
      decoder_(std::make_unique<zip::ZipEntryDecoder>(entry)),
      source_(std::move(source)) {}

runtime::Future<size_t> StorageZipEntryReader::read(std::span<uint8_t> out) {
  using Kind = ZipReadError::Kind;
  if (!decoder_) co_return 0;
  for (;;) {
    bool end_of_input = false;
    if (decoder_->wants_input()) {
      std::span<uint8_t> space = decoder_->input_space();
      if (!space.empty()) {
        while ((!chunk_ || chunk_used_ == chunk_->size()) && !source_ended_) {
          std::optional<storage::StreamItem> item = co_await source_->next();
          if (!item) {
            source_ended_ = true;
            break;
          }
          if (auto* e = std::get_if<errors::Error>(&*item)) throw *e;
          chunk_ = std::get<storage::Bytes>(std::move(*item));
          chunk_used_ = 0;
        }
        size_t n = 0;
        if (chunk_ && chunk_used_ < chunk_->size()) {
          n = std::min(space.size(), chunk_->size() - chunk_used_);
          std::memcpy(space.data(), chunk_->data() + chunk_used_, n);
          chunk_used_ += n;
        }
        decoder_->input_written(n);
        end_of_input = n == 0;
      }
    }
    if (out.empty()) co_return 0;
    zip::ZipEntryDecoder::Step step;
    try {
      step = runtime::block_in_place([&] { return decoder_->process(out); });
    } catch (const errors::Error& e) {
      decoder_.reset();
      throw errors::Error(ZipReadError(Kind::InvalidData, e.display()));
    }
    if (step.finished) {
      decoder_.reset();
      co_return step.written;
    }
    if (step.written > 0) co_return step.written;
    if (end_of_input) {
      decoder_.reset();
      throw errors::Error(ZipReadError(Kind::UnexpectedEof, "Hit EOF while reading zip entry"));
    }
    if (decoder_->wants_input()) continue;
    decoder_.reset();
    throw errors::Error(
        ZipReadError(Kind::Other, "zip entry decoder wrote nothing but wants no input"));
  }
}

}  // namespace quorva::storage_zip_reader
