#pragma once
// A streaming ZIP reader over libarchive's streamable ZIP format: entries are read in local-header
// order as the bytes arrive, without the central directory. Stored, deflate and zstd (method 93)
// entries are read; data descriptors are followed; every entry's CRC-32 is checked ("ZIP bad
// CRC"). Reading stops when the reader meets the central directory.
//
// It blocks: the bytes come from a pull function that may wait, so it runs on a thread of its
// own, never on an executor thread.
//
// Bounds: an entry whose data runs past the uncompressed size its header announces fails, and so
// does an archive whose entries together inflate past the caller's total, so a small crafted entry
// cannot exhaust memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct archive;

namespace quorva::zip {

struct ZipEntryHeader {
  std::string name;
  // The uncompressed size from the local header, when it gives one.
  std::optional<uint64_t> size;
};

class ZipStreamReader {
 public:
  // The next bytes of the archive, or none at its end; the bytes must stay valid until the next
  // call. A thrown error fails the read in progress and is given back unchanged by the reader's
  // call.
  using Pull = std::function<std::optional<std::span<const uint8_t>>()>;

  ZipStreamReader(Pull pull, uint64_t max_total_bytes);
  ~ZipStreamReader();
  ZipStreamReader(const ZipStreamReader&) = delete;
  ZipStreamReader& operator=(const ZipStreamReader&) = delete;

  // The next entry's header, or none after the last entry.
  std::optional<ZipEntryHeader> next_entry();
  // The current entry's whole content, checked against its CRC and the bounds.
  std::string read_entry();

  uint64_t total_bytes() const { return total_; }

 private:
  [[noreturn]] void fail(const char* what);
  static long read_callback(struct archive* a, void* self, const void** buffer);

  Pull pull_;
  uint64_t max_total_;
  uint64_t total_ = 0;
  struct archive* archive_ = nullptr;
  std::optional<ZipEntryHeader> current_;
  std::exception_ptr pull_error_;
};

}  // namespace quorva::zip
