#pragma once
// Reading a ZIP archive in place, as two state machines over bytes their caller fetches: the
// directory parser, which lists the entries from the central directory, and the entry decoder,
// which turns one entry's bytes (from its local header on) into its contents. Neither does any
// I/O, so the caller may fetch the bytes from anywhere (a ranged read of a stored object) and
// in any chunk sizes.
//
// The directory parser reads the end-of-central-directory record (and the ZIP64 one when the
// archive has one: more than 65,535 entries, or sizes and offsets past 4 GiB), then the central
// directory itself, a bounded buffer at a time. Entries decode when stored (0), deflated (8),
// deflate64 (9) or zstd (93); the decoder checks the local header, and at the end the entry's
// CRC-32 and size against the central directory. An entry that inflates past the size the
// directory gives fails at once, so a crafted entry cannot make its reader produce more than it
// announced.
//
// Failures throw `errors::Error` with a message of their own; the callers classify them.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/zip/inflate64.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace quorva::zip {

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodDeflate64 = 9;
inline constexpr uint16_t kMethodZstd = 93;

// One central-directory record, the ZIP64 extra applied.
struct ZipEntry {
  std::string name;
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t mod_time = 0;
  uint16_t mod_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t disk_start = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  uint64_t local_header_offset = 0;
  std::string extra;
  std::string comment;

  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

class ZipDirectoryParser {
 public:
  enum class Status { NeedMore, Done };

  explicit ZipDirectoryParser(uint64_t archive_size);

  // The archive offset at which the parser wants its next bytes, or none when it wants none.
  std::optional<uint64_t> wants_read() const;
  // Where those bytes go (never more than the parser still needs); moves the unparsed bytes to
  // the front of the buffer first when the buffer's end has been reached.
  std::span<uint8_t> free_space();
  // `n` bytes were written at the start of `free_space()`.
  void wrote(size_t n);
  // Parses what it has: `Done` once the whole directory is read; throws when the archive is not
  // a ZIP archive it can read.
  Status process();
  // The entries in central-directory order (after `Done`).
  std::vector<ZipEntry> take_entries() { return std::move(entries_); }

 private:
  enum class State { Tail, Zip64Record, Central, Done };
  void start_window(uint64_t offset, uint64_t need, size_t capacity);
  void parse_tail();
  void parse_zip64_record();
  bool parse_central_record();

  uint64_t size_;
  State state_ = State::Tail;
  std::vector<uint8_t> buf_;
  uint64_t window_offset_ = 0;  // archive offset of buf_[0]
  size_t begin_ = 0;            // first unparsed byte
  size_t end_ = 0;              // end of the bytes written
  uint64_t window_end_ = 0;     // archive offset past the last byte this state needs
  uint64_t directory_record_at_ = 0;
  uint64_t cd_offset_ = 0;
  uint64_t cd_size_ = 0;
  uint64_t cd_entries_ = 0;
  std::vector<ZipEntry> entries_;
};

class ZipEntryDecoder {
 public:
  struct Step {
    bool finished = false;
    size_t written = 0;
  };

  explicit ZipEntryDecoder(ZipEntry entry);
  ~ZipEntryDecoder();
  ZipEntryDecoder(const ZipEntryDecoder&) = delete;
  ZipEntryDecoder& operator=(const ZipEntryDecoder&) = delete;

  // Whether the decoder cannot go on without more input.
  bool wants_input() const;
  // Whether the input buffer is filled up to its end.
  bool input_full() const { return in_end_ == in_.size(); }
  // Moves the unconsumed input to the buffer's front.
  void compact_input();
  // Free space for the entry's next bytes, and how many were written there. Bytes past the
  // entry's data (the caller may read beyond it) are ignored.
  std::span<uint8_t> input_space();
  void input_written(size_t n);
  // Decodes into `out`; `finished` once the whole entry was produced and checked. Throws on an
  // unsupported method, corrupt data, a bad local header, or a CRC-32 or size mismatch.
  Step process(std::span<uint8_t> out);

  const ZipEntry& entry() const { return entry_; }

 private:
  enum class State { Header, Data, Done };
  bool parse_header();
  [[noreturn]] void fail(const std::string& what) const;
  void check_end();

  ZipEntry entry_;
  State state_ = State::Header;
  size_t header_need_ = 30;
  std::vector<uint8_t> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  uint64_t compressed_left_ = 0;
  uint64_t produced_ = 0;
  uLong crc_ = 0;
  bool codec_starved_ = false;
  std::unique_ptr<z_stream> zs_;
  ZSTD_DCtx* zstd_ = nullptr;
  std::unique_ptr<Inflate64> inflate64_;
};

}  // namespace quorva::zip
