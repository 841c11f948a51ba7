#pragma once
// Random-access read sources and byte ranges of them.
//
// `FileHandle`: a read-only byte source that serves any number of concurrent reads (an
// `OwnedBytes`, a memory-mapped file, a file kept in memory). `FileSlice`: a byte range
// [start, end) of a shared handle; it never holds bytes itself and slicing never copies.
//
// Ranges are checked: a range outside a slice is refused with an `IoError` of kind invalid input
// carrying the check that failed, never read. Formats that take offsets from file contents check
// them first and report corrupted data.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumivar/ownedbytes/owned_bytes.h"

namespace quorva::lumivar {

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Bytes [from, to) of the source (from <= to <= len), or an error.
  virtual OwnedBytes read_bytes(uint64_t from, uint64_t to) const = 0;
  virtual std::string debug_string() const = 0;
};

// An `OwnedBytes` as a file handle.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t len() const override { return bytes_.len(); }
  OwnedBytes read_bytes(uint64_t from, uint64_t to) const override;
  std::string debug_string() const override { return bytes_.debug_string(); }
  const OwnedBytes& bytes() const { return bytes_; }

 private:
  OwnedBytes bytes_;
};

class FileSlice final : public FileHandle {
 public:
  // The empty slice over empty bytes.
  FileSlice();
  static FileSlice empty() { return FileSlice(); }
  // The whole handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  explicit FileSlice(OwnedBytes bytes);
  static FileSlice from_vec(std::vector<uint8_t> bytes) { return FileSlice(OwnedBytes(std::move(bytes))); }

  // end - start, or 0 when end lies below start.
  uint64_t len() const override { return end_ > start_ ? end_ - start_ : 0; }

  // [start + from, start + to) of the same handle. Refused unless from <= to <= len, with the
  // checks in this order: "assertion failed: start <= orig_range.end", "assertion failed: end >=
  // start", "assertion failed: end <= orig_range.end".
  FileSlice slice(uint64_t from, uint64_t to) const;
  FileSlice slice_from(uint64_t from) const { return slice(from, len()); }
  FileSlice slice_to(uint64_t to) const { return slice(0, to); }
  // The last `n` bytes (n <= len).
  FileSlice slice_from_end(uint64_t n) const;
  std::pair<FileSlice, FileSlice> split(uint64_t at) const { return {slice_to(at), slice_from(at)}; }
  // The body and the last `n` bytes (n <= len).
  std::pair<FileSlice, FileSlice> split_from_end(uint64_t n) const;

  // The whole slice.
  OwnedBytes read_bytes() const;
  // [from, to) within the slice: "end of requested range exceeds the fileslice length ({} > {})".
  OwnedBytes read_bytes_slice(uint64_t from, uint64_t to) const;
  OwnedBytes read_bytes(uint64_t from, uint64_t to) const override { return read_bytes_slice(from, to); }

  // "FileSlice({handle}, {start}..{end})"
  std::string debug_string() const override;

  const std::shared_ptr<const FileHandle>& handle() const { return handle_; }
  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }

 private:
  FileSlice(std::shared_ptr<const FileHandle> handle, uint64_t start, uint64_t end)
      : handle_(std::move(handle)), start_(start), end_(end) {}
  std::shared_ptr<const FileHandle> handle_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

}  // namespace quorva::lumivar
