#pragma once
// A forward-only ZIP writer (PKWARE APPNOTE) for archives streamed to their destination as they
// are made: each entry is compressed whole in memory first, so its CRC-32 and both sizes stand in
// its local file header and no data descriptor follows; the central directory and the end record
// come at `finish`. Nothing is ever written twice or sought back to.
//
// Every entry: version needed to extract 20; general-purpose flags zero except bit 11 (UTF-8
// name) when the name holds a byte of 0x80 or above; DOS modification time and date as given; no
// extra fields or comments; internal attributes 0; external attributes the Unix mode in the upper
// 16 bits when one is given, else 0. Central directory headers say "made by" 0x033F (Unix, ZIP
// format version 6.3). No ZIP64: more than 65,535 entries, or sizes or offsets that reach 4 GiB,
// are refused.
//
// Compression is stored (method 0) or raw deflate (method 8) through zlib, and CRC-32 is zlib's.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::zip {

// The MS-DOS date and time fields of an entry.
struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 0;
  // The UTC calendar time of `t` (to the even second below); before 1980 as 1980-01-01 00:00:00,
  // after 2107 as 2107-12-31 23:59:58.
  static DosDateTime from_system_time(std::chrono::system_clock::time_point t);
};

enum class ZipMethod : uint16_t { Stored = 0, Deflated = 8 };

// An entry's contents ready to be written: the bytes as they will stand in the archive.
struct CompressedEntry {
  ZipMethod method = ZipMethod::Deflated;
  std::string data;
  uint32_t crc32 = 0;
  uint64_t uncompressed_size = 0;
};

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
// Raw deflate at `level` (6 unless asked otherwise) with the CRC-32 of the input.
CompressedEntry deflate_entry(std::span<const uint8_t> bytes, int level = 6);
CompressedEntry store_entry(std::span<const uint8_t> bytes);

class ZipWriter {
 public:
  static constexpr size_t kMaxEntries = 65535;

  // Appends the entry's local header and data to `out`. Fails (throws) without changing anything
  // when the entry would need ZIP64.
  void add_entry(std::string_view name, const CompressedEntry& entry, DosDateTime time,
                 std::optional<uint32_t> unix_mode, std::string& out);
  // Appends the central directory and the end record to `out`.
  void finish(std::string& out);

  // Bytes written so far.
  uint64_t offset() const { return offset_; }
  size_t entries() const { return central_.size(); }

 private:
  struct CentralEntry {
    std::string name;
    uint16_t flags;
    uint16_t method;
    DosDateTime time;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint32_t external_attributes;
    uint32_t offset;
  };
  std::vector<CentralEntry> central_;
  uint64_t offset_ = 0;
  bool finished_ = false;
};

}  // namespace quorva::zip
