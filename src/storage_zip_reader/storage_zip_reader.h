#pragma once
// A ZIP archive read in place from storage. `StorageZipArchive::open_fq` lists the entries from
// the central directory, fetching only the end of the object (small ranged reads with retries);
// `read_entry` gives a reader of one entry that fetches only that entry's range (from its local
// header to the end of its compressed data, plus a fixed slack for a data descriptor) and yields
// the decompressed bytes chunk by chunk, never holding the whole entry.
//
// Failures: a missing object is the internal error "Could not find object with key {}"; an
// archive the directory parser rejects is a bad request "InvalidZip" / "invalid zip file" around
// the parser's error; storage errors pass unchanged. Reading an entry fails with a
// `ZipReadError`: `InvalidData` for an undecodable entry (unsupported method, corrupt data, bad
// local header, CRC-32 or size mismatch), `UnexpectedEof` ("Hit EOF while reading zip entry")
// when the range ends before the entry does, `Other` for a decoder that stalls (an internal
// fault).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/zip/zip_archive.h"
#include "common/runtime/runtime.h"
#include "storage/storage.h"

namespace quorva::storage_zip_reader {

using storage::FullyQualifiedObjectKey;
using storage::StoragePtr;
using zip::ZipEntry;

// Read beyond an entry's compressed data, for its data descriptor.
inline constexpr uint64_t kEntrySlackBytes = 132096;

// The failure of an entry read, by the kind of input/output error it is.
class ZipReadError final : public errors::ErrorObjectBase<ZipReadError> {
 public:
  enum class Kind { InvalidData, UnexpectedEof, Other };
  ZipReadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  std::string display() const override { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

class StorageZipEntryReader;

class StorageZipArchive : public std::enable_shared_from_this<StorageZipArchive> {
 public:
  static runtime::Future<std::shared_ptr<const StorageZipArchive>> open_fq(
      StoragePtr storage, FullyQualifiedObjectKey key);

  const StoragePtr& storage() const { return storage_; }
  const FullyQualifiedObjectKey& key() const { return key_; }
  uint64_t size() const { return size_; }
  // In central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Starts the entry's range read (the stream is made, not yet read). The reader keeps the
  // archive alive.
  std::unique_ptr<StorageZipEntryReader> read_entry(const ZipEntry& entry) const;

  StorageZipArchive(StoragePtr storage, FullyQualifiedObjectKey key, uint64_t size,
                    std::vector<ZipEntry> entries)
      : storage_(std::move(storage)),
        key_(std::move(key)),
        size_(size),
        entries_(std::move(entries)) {}

 private:
  StoragePtr storage_;
  FullyQualifiedObjectKey key_;
  uint64_t size_;
  std::vector<ZipEntry> entries_;
};

// One entry's decompressed bytes. Owned and read by one task at a time.
class StorageZipEntryReader {
 public:
  StorageZipEntryReader(std::shared_ptr<const StorageZipArchive> archive, const ZipEntry& entry,
                        storage::ByteStreamPtr source);

  // Fills part of `out` and gives the count: 0 at the end of the entry, and on every call after
  // the end or after a failure. Throws an `errors::Error` whose root is a `ZipReadError`, or the
  // storage's error for a failed chunk.
  runtime::Future<size_t> read(std::span<uint8_t> out);

  const ZipEntry& entry() const { return entry_; }

 private:
  std::shared_ptr<const StorageZipArchive> archive_;
  ZipEntry entry_;
  std::unique_ptr<zip::ZipEntryDecoder> decoder_;
  storage::ByteStreamPtr source_;
  bool source_ended_ = false;
  std::optional<storage::Bytes> chunk_;
  size_t chunk_used_ = 0;
};

}  // namespace quorva::storage_zip_reader
