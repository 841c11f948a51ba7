#pragma once
// Blocking file IO for the small binary side files of search segments (the id tracker and the
// deleted bitset): an 8 KiB buffered reader and writer over a POSIX file descriptor, the
// temp-file-then-rename write that never leaves a partial file behind, and the error texts the
// loaders share. Everything here blocks; callers run it on a blocking-work pool.
//
// IO failures are plain `errors::Error`s (no metadata, so internal errors) whose text is the
// platform's: "<strerror> (os error <errno>)", or "failed to fill whole buffer" when a file ends
// before a read is satisfied.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quorva::common::id_tracker {

inline constexpr size_t kSegmentFileBufferSize = 8192;

// The error of a failed system call, from its errno.
errors::Error io_error(int err);
// The error of a read that met the end of the file.
errors::Error unexpected_eof_error();
// "Condition failed: `<condition>` (<left> vs <right>)".
errors::Error condition_failed(std::string_view condition, uint64_t left, uint64_t right);
// The error of a count that does not fit the 32-bit field it is written to.
errors::Error integer_conversion_error();

// Reads a file front to back through one 8 KiB buffer. Owns the descriptor.
class BufferedFileReader {
 public:
  // Opens `path` for reading; throws the IO error when it cannot.
  explicit BufferedFileReader(const std::filesystem::path& path);
  ~BufferedFileReader();
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;

  // The file's length as the file system reports it.
  uint64_t file_len() const;

  uint8_t read_u8();
  uint32_t read_u32_le();
  uint64_t read_u64_le();
  // Fills `out` completely; a large read goes straight into `out` past the buffer.
  void read_exact(std::span<uint8_t> out);

 private:
  void refill();

  int fd_ = -1;
  uint8_t buf_[kSegmentFileBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Writes a file through one 8 KiB buffer. Does not own the descriptor.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(int fd) : fd_(fd) {}
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  void write(std::span<const uint8_t> bytes);
  void write_u8(uint8_t v) { write(std::span<const uint8_t>(&v, 1)); }
  void write_u32_le(uint32_t v);
  void write_u64_le(uint64_t v);
  // Hands the buffered bytes to the file (not to the disk: that is `fsync`'s job).
  void flush();

 private:
  void write_all(const uint8_t* data, size_t len);

  int fd_;
  uint8_t buf_[kSegmentFileBufferSize];
  size_t len_ = 0;
};

// Writes `path` so that it either holds everything `write` produced or is left as it was: the
// bytes go to a fresh temporary file in the same directory, which is flushed, synced to disk and
// then renamed over `path` (the directory is synced too). On any failure the temporary file is
// removed and the error passes up.
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(BufferedFileWriter&)>& write);

}  // namespace quorva::common::id_tracker
