#pragma once
// A forward-only ZIP writer for archives of unknown entry sizes: each entry is one Zstandard frame
// (method 93, level 3, a fresh encoder per entry) written as its bytes arrive, followed by a data
// descriptor with its CRC-32 and sizes, so nothing is ever sought back to. The layout of every
// record is fixed so that equal names and contents always give equal archive bytes:
//
//   local header   version needed 10, flags 0x0008 (0x0808 when the name holds a byte >= 0x80),
//                  method 93, DOS time 0x0000 and date 0xEC21 (1970-01-01 in the 7-bit year
//                  field), CRC and sizes 0, no extra field
//   data           one complete Zstandard frame (an empty file still gets one)
//   descriptor     0x08074B50, CRC-32, compressed size, uncompressed size (32 bits each)
//   central dir    made by 0x033F, the local header's values with the descriptor's CRC and sizes,
//                  external attributes 0x01A40000 (mode 0644), the local header's offset
//   end record     entry counts, central directory size and offset, no comment
//
// No ZIP64: a size or offset reaching 4 GiB, and a 65,536th entry, are refused with an error
// before anything wrapped is written. The writer appends to a caller's buffer, which the caller
// hands on to its sink (a channel writer, a file) between calls.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::zip {

class ZipStreamWriter {
 public:
  static constexpr size_t kMaxEntries = 65535;
  static constexpr uint16_t kDosTime = 0x0000;
  static constexpr uint16_t kDosDate = 0xEC21;
  static constexpr uint32_t kExternalAttributes = 0x01A40000;
  static constexpr int kZstdLevel = 3;

  ZipStreamWriter();
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Appends the entry's local header and starts its frame. An entry must not be open.
  void begin_entry(std::string_view name, std::string& out);
  // Compresses `data` into the open entry, appending whatever the encoder emits.
  void write(std::span<const uint8_t> data, std::string& out);
  // Ends the frame and appends the data descriptor.
  void end_entry(std::string& out);
  // Appends the central directory and the end record. No entry may be open.
  void finish(std::string& out);

  // Bytes produced so far (the current archive offset).
  uint64_t offset() const { return offset_; }
  size_t entries() const { return central_.size(); }

 private:
  struct CentralEntry {
    std::string name;
    uint16_t flags;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint32_t offset;
  };
  struct Open;
  void append(std::string& out, std::string_view bytes);

  std::vector<CentralEntry> central_;
  std::unique_ptr<Open> open_;
  uint64_t offset_ = 0;
  bool finished_ = false;
};

}  // namespace quorva::zip
