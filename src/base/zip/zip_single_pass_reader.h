#pragma once
// A single-pass ZIP reader fed with the archive's bytes as they arrive (no seeking, no central
// directory): local headers are parsed in order, each entry's data is decompressed and handed to
// a sink, and its CRC-32 is checked against the data descriptor (general-purpose flag bit 3) or
// the local header. Reading ends at the first central directory header.
//
// Methods: 0 (stored), 8 (raw deflate) and 93 (Zstandard). Deflate and Zstandard streams carry
// their own end, so an entry followed by a data descriptor is read without knowing its size; a
// stored entry with a data descriptor has no findable end and is refused. ZIP64 is not read.
//
// Errors are `errors::Error`s whose message begins "ZIP error: ": a signature that is neither a
// local file header nor a central directory header (an empty archive starts with its end record,
// so it is refused as well), an unsupported method, a name that is not UTF-8, a CRC mismatch
// ("ZIP error: CRC-32 mismatch in entry {}"), a damaged stream, or input that ends inside a record.
// Errors thrown by the sink pass through unchanged.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorva::zip {

struct ZipLocalEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  // A name ending in "/".
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

class ZipEntrySink {
 public:
  virtual ~ZipEntrySink() = default;
  virtual void begin_entry(const ZipLocalEntry& entry) = 0;
  // The entry's next decompressed bytes.
  virtual void data(std::span<const uint8_t> bytes) = 0;
  // After the entry's CRC-32 matched.
  virtual void end_entry() = 0;
};

class ZipSinglePassReader {
 public:
  explicit ZipSinglePassReader(ZipEntrySink& sink);
  ~ZipSinglePassReader();
  ZipSinglePassReader(const ZipSinglePassReader&) = delete;
  ZipSinglePassReader& operator=(const ZipSinglePassReader&) = delete;

  // Reads as much of the archive as `bytes` completes. Bytes after the central directory's start
  // are ignored.
  void feed(std::span<const uint8_t> bytes);
  // The input ended: fails unless the central directory was reached.
  void finish();
  // The central directory was reached.
  bool done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorva::zip
