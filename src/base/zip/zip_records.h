#pragma once
// The little-endian records that our forward-only ZIP writers share: local file headers without
// CRC and sizes (bit 3: they follow the data), central directory headers made by Unix
// (0x033F), and the classic end record. Each appends to a caller's buffer.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorva::zip::records {

inline void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bit 3 (sizes in a data descriptor), and bit 11 (UTF-8 name) when the name holds a byte >= 0x80.
inline uint16_t streamed_entry_flags(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return 0x0808;
  }
  return 0x0008;
}

struct EntryFields {
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
};

// A local header whose CRC and sizes are 0, with no extra field.
inline void append_local_header(std::string& h, const EntryFields& f, std::string_view name) {
  put32(h, 0x04034B50);
  put16(h, f.version_needed);
  put16(h, f.flags);
  put16(h, f.method);
  put16(h, f.dos_time);
  put16(h, f.dos_date);
  put32(h, 0);
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  h.append(name);
}

// A central directory header, made by Unix, with no comment, disk 0 and internal attributes 0.
inline void append_central_header(std::string& c, const EntryFields& f, uint32_t crc32,
                                  uint32_t compressed_size, uint32_t uncompressed_size,
                                  uint32_t external_attributes, uint32_t offset,
                                  std::string_view name, std::string_view extra) {
  put32(c, 0x02014B50);
  put16(c, 0x033F);
  put16(c, f.version_needed);
  put16(c, f.flags);
  put16(c, f.method);
  put16(c, f.dos_time);
  put16(c, f.dos_date);
  put32(c, crc32);
  put32(c, compressed_size);
  put32(c, uncompressed_size);
  put16(c, static_cast<uint16_t>(name.size()));
  put16(c, static_cast<uint16_t>(extra.size()));
  put16(c, 0);
  put16(c, 0);
  put16(c, 0);
  put32(c, external_attributes);
  put32(c, offset);
  c.append(name);
  c.append(extra);
}

// The classic end record of a single-disk archive without comment.
inline void append_end_record(std::string& e, uint16_t entries, uint32_t cd_size,
                              uint32_t cd_offset) {
  put32(e, 0x06054B50);
  put16(e, 0);
  put16(e, 0);
  put16(e, entries);
  put16(e, entries);
  put32(e, cd_size);
  put32(e, cd_offset);
  put16(e, 0);
}

}  // namespace quorva::zip::records
