#pragma once
// Opening and mapping the engine's memory-mapped files, and the process-wide access advice that
// every mapping gets.
//
// A mapping covers the whole file at its length when mapped (offset 0), shared with the file, so
// writes through a writable mapping reach the file. The file handle is closed once mapped; the
// mapping stays valid until the last handle to it goes. Failures are `IoError`s.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "vector_engine/common/io_error.h"

namespace quorva::brenix_common {

// The operating system's access advice values the engine uses.
enum class Advice : int { kNormal = 0, kRandom = 1, kSequential = 2, kWillNeed = 3 };

// The process-wide advice (random access from start-up), read under a shared lock.
Advice get_global_advice();
void set_global_advice(Advice advice);

class Mmap {
 public:
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;
  ~Mmap();

  uint8_t* data() { return static_cast<uint8_t*>(addr_); }
  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  size_t size() const { return len_; }
  bool writable() const { return writable_; }

  // Applies the advice to the whole mapping.
  void madvise(Advice advice) const;
  // Writes all dirty pages back synchronously (writable mappings; a read-only one has none).
  void flush() const;

 private:
  friend std::shared_ptr<Mmap> open_read_mmap(const std::filesystem::path&);
  friend std::shared_ptr<Mmap> open_write_mmap(const std::filesystem::path&);
  Mmap(void* addr, size_t len, bool writable) : addr_(addr), len_(len), writable_(writable) {}
  void* addr_;
  size_t len_;
  bool writable_;
};

using MmapPtr = std::shared_ptr<Mmap>;

// Opens the file for reading and appending, creating it (0o666 before the umask) when missing and
// never truncating, maps its whole current length read-only and applies the global advice.
MmapPtr open_read_mmap(const std::filesystem::path& path);
// Opens an existing file for reading and writing (no creation, no truncation) and maps its whole
// length writable and shared, with the global advice.
MmapPtr open_write_mmap(const std::filesystem::path& path);
// Creates the file when missing (0o666) without truncating and sets its length to exactly
// `length` bytes (growing with zeros or cutting the end).
void create_and_ensure_length(const std::filesystem::path& path, uint64_t length);

}  // namespace quorva::brenix_common
