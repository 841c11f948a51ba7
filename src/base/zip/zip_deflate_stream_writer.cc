#include "base/zip/zip_deflate_stream_writer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "base/error/error.h"

namespace quorva::zip {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr size_t kMaxClassicEntries = 0xFFFF;
// zlib's counts are `uInt`: feed it at most this much at a time.
constexpr size_t kMaxFeed = size_t{1} << 30;

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t capped32(uint64_t v) { return v >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v); }

uint16_t flags_for(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return 0x0808;
  }
  return 0x0008;
}

}  // namespace

struct ZipDeflateStreamWriter::Open {
  std::string name;
  uint16_t flags = 0;
  uint64_t header_offset = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint32_t crc = 0;
  z_stream zs{};
  bool initialized = false;
  ~Open() {
    if (initialized) deflateEnd(&zs);
  }
};

ZipDeflateStreamWriter::ZipDeflateStreamWriter() = default;
ZipDeflateStreamWriter::~ZipDeflateStreamWriter() = default;

void ZipDeflateStreamWriter::append(std::string& out, std::string_view bytes) {
  out.append(bytes);
  offset_ += bytes.size();
}

void ZipDeflateStreamWriter::begin_entry(std::string_view name, std::string& out) {
  if (open_ || finished_)
    throw errors::Error("ZIP writer: an entry is already open or the archive is closed");
  if (name.size() > 0xFFFF) throw errors::Error("ZIP entry name longer than 65535 bytes");
  auto open = std::make_unique<Open>();
  open->name = std::string(name);
  open->flags = flags_for(name);
  open->header_offset = offset_;
  open->crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  if (deflateInit2(&open->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw errors::Error("ZIP writer: deflateInit2 failed");
  }
  open->initialized = true;
  std::string h;
  h.reserve(30 + name.size());
  put32(h, 0x04034B50);
  put16(h, 20);
  put16(h, open->flags);
  put16(h, 8);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, 0);
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  h.append(name);
  append(out, h);
  open_ = std::move(open);
}

void ZipDeflateStreamWriter::deflate_into(std::span<const uint8_t> data, int flush,
                                          std::string& out) {
  z_stream& zs = open_->zs;
  char buf[64 * 1024];
  size_t pos = 0;
  while (true) {
    const size_t feed = std::min(data.size() - pos, kMaxFeed);
    const bool last_piece = pos + feed == data.size();
    zs.next_in = const_cast<Bytef*>(data.data() + pos);
    zs.avail_in = static_cast<uInt>(feed);
    const int mode = last_piece ? flush : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, mode);
      if (rc == Z_STREAM_ERROR) throw errors::Error("ZIP writer: deflate failed");
      const size_t produced = sizeof buf - zs.avail_out;
      open_->compressed += produced;
      append(out, std::string_view(buf, produced));
    } while (zs.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    pos += feed;
    if (last_piece) break;
  }
}

void ZipDeflateStreamWriter::write(std::span<const uint8_t> data, std::string& out) {
  if (!open_) throw errors::Error("ZIP writer: no entry is open");
  if (data.empty()) return;
  for (size_t pos = 0; pos < data.size(); pos += kMaxFeed) {
    const size_t n = std::min(data.size() - pos, kMaxFeed);
    open_->crc = static_cast<uint32_t>(::crc32(open_->crc, data.data() + pos, static_cast<uInt>(n)));
  }
  open_->uncompressed += data.size();
  deflate_into(data, Z_NO_FLUSH, out);
}

void ZipDeflateStreamWriter::end_entry(std::string& out) {
  if (!open_) throw errors::Error("ZIP writer: no entry is open");
  deflate_into({}, Z_FINISH, out);
  const bool zip64 = open_->compressed >= kMax32 || open_->uncompressed >= kMax32;
  std::string d;
  put32(d, 0x08074B50);
  put32(d, open_->crc);
  if (zip64) {
    put64(d, open_->compressed);
    put64(d, open_->uncompressed);
  } else {
    put32(d, static_cast<uint32_t>(open_->compressed));
    put32(d, static_cast<uint32_t>(open_->uncompressed));
  }
  append(out, d);
  central_.push_back(CentralEntry{std::move(open_->name), open_->flags, open_->crc,
                                  open_->compressed, open_->uncompressed, open_->header_offset});
  open_.reset();
}

void ZipDeflateStreamWriter::finish(std::string& out) {
  if (open_ || finished_)
    throw errors::Error("ZIP writer: an entry is still open or the archive is closed");
  finished_ = true;
  const uint64_t cd_offset = offset_;
  for (const CentralEntry& e : central_) {
    std::string extra;
    if (e.uncompressed_size >= kMax32) put64(extra, e.uncompressed_size);
    if (e.compressed_size >= kMax32) put64(extra, e.compressed_size);
    if (e.offset >= kMax32) put64(extra, e.offset);
    std::string zip64_field;
    if (!extra.empty()) {
      put16(zip64_field, 0x0001);
      put16(zip64_field, static_cast<uint16_t>(extra.size()));
      zip64_field.append(extra);
    }
    std::string c;
    c.reserve(46 + e.name.size() + zip64_field.size());
    put32(c, 0x02014B50);
    put16(c, 0x033F);
    put16(c, zip64_field.empty() ? 20 : 45);
    put16(c, e.flags);
    put16(c, 8);
    put16(c, kDosTime);
    put16(c, kDosDate);
    put32(c, e.crc32);
    put32(c, capped32(e.compressed_size));
    put32(c, capped32(e.uncompressed_size));
    put16(c, static_cast<uint16_t>(e.name.size()));
    put16(c, static_cast<uint16_t>(zip64_field.size()));
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put32(c, kExternalAttributes);
    put32(c, capped32(e.offset));
    c.append(e.name);
    c.append(zip64_field);
    append(out, c);
  }
  const uint64_t cd_size = offset_ - cd_offset;
  const uint64_t count = central_.size();
  if (count > kMaxClassicEntries || cd_size >= kMax32 || cd_offset >= kMax32) {
    const uint64_t record_offset = offset_;
    std::string r;
    put32(r, 0x06064B50);
    put64(r, 44);
    put16(r, 0x033F);
    put16(r, 45);
    put32(r, 0);
    put32(r, 0);
    put64(r, count);
    put64(r, count);
    put64(r, cd_size);
    put64(r, cd_offset);
    put32(r, 0x07064B50);
    put32(r, 0);
    put64(r, record_offset);
    put32(r, 1);
    append(out, r);
  }
  const uint16_t capped_count =
      static_cast<uint16_t>(std::min<uint64_t>(count, kMaxClassicEntries));
  std::string e;
  put32(e, 0x06054B50);
  put16(e, 0);
  put16(e, 0);
  put16(e, capped_count);
  put16(e, capped_count);
  put32(e, capped32(cd_size));
  put32(e, capped32(cd_offset));
  put16(e, 0);
  append(out, e);
}

}  // namespace quorva::zip
