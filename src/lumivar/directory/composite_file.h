#pragma once
// Composite files: one sub-file per (field, index) stored back to back, then a table of where
// each starts: VInt N, then per sub-file in the order started: VInt offset delta (from the
// previous start; the first from 0), field as u32 little-endian, VInt index; then the table's
// byte length as u32 little-endian. A sub-file runs to the next one's start, the last to the
// table.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "lumivar/common/file_slice.h"
#include "lumivar/common/writer.h"
#include "lumivar/schema/schema.h"

namespace quorva::lumivar {

struct FileAddr {
  Field field;
  uint64_t idx = 0;
  friend auto operator<=>(const FileAddr&, const FileAddr&) = default;
};

class CompositeWrite {
 public:
  explicit CompositeWrite(WritePtr write) : write_(std::move(write)) {}

  // Starts the sub-file at the current offset; its bytes are what is written until the next
  // one starts. Starting one (field, idx) twice ends the process.
  Write& for_field_with_idx(Field field, uint64_t idx);
  Write& for_field(Field field) { return for_field_with_idx(field, 0); }
  // The current offset in the file.
  uint64_t written_bytes() const { return write_.written_bytes(); }
  // Writes the table and terminates the file.
  void close();

 private:
  CountingWriter write_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  CompositeFile() = default;
  // The body of a composite file (footer already stripped). A damaged table is an `IoError` of
  // kind invalid data or unexpected end.
  static CompositeFile open(const FileSlice& body);
  static CompositeFile empty() { return CompositeFile(); }

  std::optional<FileSlice> open_read_with_idx(Field field, uint64_t idx) const;
  std::optional<FileSlice> open_read(Field field) const { return open_read_with_idx(field, 0); }
  const std::map<FileAddr, std::pair<uint64_t, uint64_t>>& offsets() const { return offsets_; }

 private:
  FileSlice data_;
  std::map<FileAddr, std::pair<uint64_t, uint64_t>> offsets_;
};

}  // namespace quorva::lumivar
