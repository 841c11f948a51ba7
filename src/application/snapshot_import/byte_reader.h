#pragma once
// The byte sources an import reads its files through, and a bounded line reader over them.
//
// A `ByteReader` gives the next bytes of a file: a stored object's chunk stream, or one
// decompressed archive entry. `LineReader` reads "\n"-terminated lines through a fixed buffer;
// a line longer than its bound fails with `LineTooLong` instead of growing without limit, so one
// endless line cannot take the process's memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"
#include "storage/storage.h"
#include "storage_zip_reader/storage_zip_reader.h"

namespace quorva::application::snapshot_import {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills part of `out`; 0 at the end. Read failures are thrown.
  virtual runtime::Future<size_t> read(std::span<uint8_t> out) = 0;
};
using ByteReaderPtr = std::unique_ptr<ByteReader>;

// The chunks of a storage stream; an error item is thrown.
ByteReaderPtr reader_of_stream(storage::ByteStreamPtr stream);
// One archive entry's decompressed bytes.
ByteReaderPtr reader_of_entry(std::unique_ptr<storage_zip_reader::StorageZipEntryReader> entry);

// Raised by `LineReader` for a line past its bound.
class LineTooLong final : public errors::ErrorObjectBase<LineTooLong> {
 public:
  explicit LineTooLong(uint64_t limit) : limit_(limit) {}
  std::string display() const override;
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
};

class LineReader {
 public:
  LineReader(ByteReaderPtr reader, size_t buffer_size, uint64_t max_line_bytes);

  // The next line with its "\n" (the last line may lack one), or none at the end.
  runtime::Future<std::optional<std::string>> read_line();

 private:
  ByteReaderPtr reader_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  uint64_t max_line_;
};

}  // namespace quorva::application::snapshot_import
