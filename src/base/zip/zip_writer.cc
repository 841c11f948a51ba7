#include "base/zip/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <limits>

#include "base/error/error.h"

namespace quorva::zip {

namespace {

constexpr uint64_t kZip32Limit = 0xFFFFFFFFu;  // the ZIP64 marker: reaching it needs ZIP64
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionMadeBy = 0x033F;
constexpr uint16_t kUtf8Flag = 1 << 11;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool needs_utf8_flag(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

DosDateTime DosDateTime::from_system_time(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) return DosDateTime{0, static_cast<uint16_t>((0 << 9) | (1 << 5) | 1)};
  if (year > 2107) {
    return DosDateTime{static_cast<uint16_t>((23 << 11) | (59 << 5) | 29),
                       static_cast<uint16_t>((127 << 9) | (12 << 5) | 31)};
  }
  DosDateTime d;
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  return static_cast<uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

CompressedEntry deflate_entry(std::span<const uint8_t> bytes, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw errors::Error("deflate could not start");
  }
  CompressedEntry out;
  out.method = ZipMethod::Deflated;
  out.uncompressed_size = bytes.size();
  out.crc32 = crc32(bytes);
  out.data.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.next_out = reinterpret_cast<Bytef*>(out.data.data());
  // zlib counts in 32 bits: feed and drain in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  size_t in_left = bytes.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && in_left > 0) {
      z.avail_in = static_cast<uInt>(std::min(in_left, kSlice));
      in_left -= z.avail_in;
    }
    const size_t written =
        static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - out.data.data());
    if (written == out.data.size()) out.data.resize(out.data.size() * 2 + 64);
    z.next_out = reinterpret_cast<Bytef*>(out.data.data() + written);
    z.avail_out = static_cast<uInt>(std::min(out.data.size() - written, kSlice));
    rc = deflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw errors::Error("deflate failed");
    }
  }
  out.data.resize(static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - out.data.data()));
  deflateEnd(&z);
  return out;
}

CompressedEntry store_entry(std::span<const uint8_t> bytes) {
  CompressedEntry out;
  out.method = ZipMethod::Stored;
  out.uncompressed_size = bytes.size();
  out.crc32 = crc32(bytes);
  out.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

void ZipWriter::add_entry(std::string_view name, const CompressedEntry& entry, DosDateTime time,
                          std::optional<uint32_t> unix_mode, std::string& out) {
  if (finished_) throw errors::Error("The archive is already finished");
  if (central_.size() >= kMaxEntries) {
    throw errors::Error("An archive holds at most 65535 entries (no ZIP64)");
  }
  if (name.size() > std::numeric_limits<uint16_t>::max())
    throw errors::Error("Entry name too long");
  const uint64_t header = 30 + name.size();
  if (entry.data.size() >= kZip32Limit || entry.uncompressed_size >= kZip32Limit ||
      offset_ >= kZip32Limit || offset_ + header + entry.data.size() >= kZip32Limit) {
    throw errors::Error("An archive is limited to 4 GiB (no ZIP64)");
  }
  CentralEntry c{std::string(name),
                 needs_utf8_flag(name) ? kUtf8Flag : uint16_t{0},
                 static_cast<uint16_t>(entry.method),
                 time,
                 entry.crc32,
                 static_cast<uint32_t>(entry.data.size()),
                 static_cast<uint32_t>(entry.uncompressed_size),
                 unix_mode.has_value() ? (*unix_mode << 16) : 0u,
                 static_cast<uint32_t>(offset_)};
  out.reserve(out.size() + header + entry.data.size());
  put32(out, 0x04034b50);
  put16(out, kVersionNeeded);
  put16(out, c.flags);
  put16(out, c.method);
  put16(out, time.time);
  put16(out, time.date);
  put32(out, c.crc32);
  put32(out, c.compressed_size);
  put32(out, c.uncompressed_size);
  put16(out, static_cast<uint16_t>(name.size()));
  put16(out, 0);
  out.append(name);
  out.append(entry.data);
  offset_ += header + entry.data.size();
  central_.push_back(std::move(c));
}

void ZipWriter::finish(std::string& out) {
  if (finished_) throw errors::Error("The archive is already finished");
  const uint64_t directory_start = offset_;
  uint64_t directory_size = 0;
  for (const CentralEntry& c : central_) directory_size += 46 + c.name.size();
  if (directory_start + directory_size + 22 >= kZip32Limit) {
    throw errors::Error("An archive is limited to 4 GiB (no ZIP64)");
  }
  finished_ = true;
  for (const CentralEntry& c : central_) {
    put32(out, 0x02014b50);
    put16(out, kVersionMadeBy);
    put16(out, kVersionNeeded);
    put16(out, c.flags);
    put16(out, c.method);
    put16(out, c.time.time);
    put16(out, c.time.date);
    put32(out, c.crc32);
    put32(out, c.compressed_size);
    put32(out, c.uncompressed_size);
    put16(out, static_cast<uint16_t>(c.name.size()));
    put16(out, 0);  // extra field length
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, c.external_attributes);
    put32(out, c.offset);
    out.append(c.name);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(central_.size()));
  put16(out, static_cast<uint16_t>(central_.size()));
  put32(out, static_cast<uint32_t>(directory_size));
  put32(out, static_cast<uint32_t>(directory_start));
  put16(out, 0);
  offset_ += directory_size + 22;
}

}  // namespace quorva::zip
