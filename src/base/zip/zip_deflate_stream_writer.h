#pragma once
// A forward-only ZIP writer for archives of any size whose entries are not known in advance:
// each entry is raw deflate (zlib, default level) fed in pieces as its bytes arrive, followed by
// a data descriptor, so nothing is ever sought back to and no entry is ever held whole.
//
//   local header   version needed 20, flags 0x0008 (0x0808
//                  when the name holds a byte >= 0x80), method 8, DOS time 0 and date 0x0021
//                  (1980-01-01), CRC and sizes 0, no extra field
//   data           the entry's raw deflate stream
//   descriptor     0x08074B50, CRC-32, compressed and uncompressed size: 4 bytes each, or 8 bytes
//                  each once either size reaches 4 GiB
//   central dir    made by 0x033F (Unix), version needed 45 for a record with a ZIP64 field,
//                  else the local header's values, with the descriptor's CRC
//                  and sizes, external attributes 0x01A40000 (mode 0644 in the upper 16 bits),
//                  and a ZIP64 extended-information field holding each of uncompressed size,
//                  compressed size and header offset that reaches 4 GiB (stored there as
//                  0xFFFFFFFF)
//   end records    past 65,535 entries, or with a central directory whose size or offset reaches
//                  4 GiB: the ZIP64 end record and its locator; then always the classic end
//                  record with the entry counts capped at 65,535 and the directory's size and
//                  offset capped at 0xFFFFFFFF
//
// Equal names and contents always give equal archive bytes. The writer appends to a caller's
// buffer, which the caller hands on to its sink between calls.
//
// An entry's data may instead be deflated elsewhere in blocks (`deflate_block`, so that blocks
// compress on several threads) and handed in with `write_deflated`: each block is primed with the
// 32 KiB of the entry before it and ends with a sync flush, so that the blocks in order, closed by
// an empty final block, are one deflate stream, which inflates to the same bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::zip {

// One block of an entry, deflated apart from the others.
struct DeflatedBlock {
  std::string bytes;
  uint32_t crc = 0;
  uint64_t size = 0;
};

// Raw deflate of `data` at the default level, primed with the last 32 KiB of `before` (the bytes
// of the entry that precede the block), ended by a sync flush and never final.
DeflatedBlock deflate_block(std::span<const uint8_t> before, std::span<const uint8_t> data);

class ZipDeflateStreamWriter {
 public:
  static constexpr uint16_t kDosTime = 0x0000;
  static constexpr uint16_t kDosDate = 0x0021;
  static constexpr uint32_t kExternalAttributes = 0x01A40000;

  ZipDeflateStreamWriter();
  ~ZipDeflateStreamWriter();
  ZipDeflateStreamWriter(const ZipDeflateStreamWriter&) = delete;
  ZipDeflateStreamWriter& operator=(const ZipDeflateStreamWriter&) = delete;

  // Appends the entry's local header. No entry may be open.
  void begin_entry(std::string_view name, std::string& out);
  // Compresses `data` into the open entry, appending whatever the encoder emits.
  void write(std::span<const uint8_t> data, std::string& out);
  // Appends one block from `deflate_block` of the open entry's next `uncompressed` bytes, whose
  // CRC-32 is `crc`. An entry takes either `write` or `write_deflated`, not both.
  void write_deflated(std::string_view deflated, uint32_t crc, uint64_t uncompressed,
                      std::string& out);
  // Ends the deflate stream and appends the data descriptor.
  void end_entry(std::string& out);
  // Appends the central directory and the end records. No entry may be open.
  void finish(std::string& out);

  // Bytes produced so far (the current archive offset).
  uint64_t offset() const { return offset_; }
  size_t entries() const { return central_.size(); }
  bool entry_open() const { return open_ != nullptr; }

 private:
  struct CentralEntry {
    std::string name;
    uint16_t flags;
    uint32_t crc32;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint64_t offset;
  };
  struct Open;
  void append(std::string& out, std::string_view bytes);
  void deflate_into(std::span<const uint8_t> data, int flush, std::string& out);

  std::vector<CentralEntry> central_;
  std::unique_ptr<Open> open_;
  uint64_t offset_ = 0;
  bool finished_ = false;
};

}  // namespace quorva::zip
