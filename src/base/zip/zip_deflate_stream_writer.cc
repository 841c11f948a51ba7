#include "base/zip/zip_deflate_stream_writer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "base/error/error.h"
#include "base/zip/zip_records.h"

namespace quorva::zip {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr size_t kMaxClassicEntries = 0xFFFF;
// zlib's counts are `uInt`: feed it at most this much at a time.
constexpr size_t kMaxFeed = size_t{1} << 30;

using records::put16;
using records::put32;
using records::put64;

records::EntryFields fields(uint16_t flags, uint16_t version_needed) {
  return records::EntryFields{version_needed, flags, 8, ZipDeflateStreamWriter::kDosTime,
                              ZipDeflateStreamWriter::kDosDate};
}
uint32_t capped32(uint64_t v) {
  return v >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v);
}

// The deflate window: a block is primed with at most this much of what precedes it.
constexpr size_t kWindow = 32 * 1024;
// An empty final block of fixed codes: ends a deflate stream of blocks ended by sync flushes.
constexpr std::string_view kFinalEmptyBlock("\x03\x00", 2);

void init_raw_deflate(z_stream& zs) {
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw errors::Error("ZIP writer: deflateInit2 failed");
  }
}

}  // namespace

DeflatedBlock deflate_block(std::span<const uint8_t> before, std::span<const uint8_t> data) {
  DeflatedBlock out;
  out.size = data.size();
  out.crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  z_stream zs{};
  init_raw_deflate(zs);
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } end{zs};
  if (!before.empty()) {
    const std::span<const uint8_t> window = before.subspan(before.size() - std::min(before.size(), kWindow));
    if (deflateSetDictionary(&zs, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
      throw errors::Error("ZIP writer: deflateSetDictionary failed");
    }
  }
  size_t pos = 0;
  out.bytes.resize(deflateBound(&zs, std::min(data.size(), kMaxFeed)) + 64);
  size_t produced = 0;
  while (true) {
    const size_t feed = std::min(data.size() - pos, kMaxFeed);
    out.crc = static_cast<uint32_t>(::crc32(out.crc, data.data() + pos, static_cast<uInt>(feed)));
    zs.next_in = const_cast<Bytef*>(data.data() + pos);
    zs.avail_in = static_cast<uInt>(feed);
    pos += feed;
    const int mode = pos == data.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      if (out.bytes.size() - produced < 64) out.bytes.resize(out.bytes.size() * 2);
      const size_t room = std::min(out.bytes.size() - produced, kMaxFeed);
      zs.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + produced);
      zs.avail_out = static_cast<uInt>(room);
      if (deflate(&zs, mode) == Z_STREAM_ERROR) throw errors::Error("ZIP writer: deflate failed");
      produced += room - zs.avail_out;
    } while (zs.avail_out == 0 || zs.avail_in > 0);
    if (pos == data.size()) break;
  }
  out.bytes.resize(produced);
  return out;
}

struct ZipDeflateStreamWriter::Open {
  std::string name;
  uint16_t flags = 0;
  uint64_t header_offset = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint32_t crc = 0;
  z_stream zs{};
  bool initialized = false;
  // Data came in deflated blocks (`write_deflated`).
  bool blocks = false;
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
  open->flags = records::streamed_entry_flags(name);
  open->header_offset = offset_;
  open->crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  std::string h;
  h.reserve(30 + name.size());
  records::append_local_header(h, fields(open->flags, 20), name);
  append(out, h);
  open_ = std::move(open);
}

void ZipDeflateStreamWriter::deflate_into(std::span<const uint8_t> data, int flush,
                                          std::string& out) {
  z_stream& zs = open_->zs;
  // The encoder starts with the entry's first data (an entry of blocks has none).
  if (!open_->initialized) {
    init_raw_deflate(zs);
    open_->initialized = true;
  }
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
  if (open_->blocks) throw errors::Error("ZIP writer: the entry takes deflated blocks");
  for (size_t pos = 0; pos < data.size(); pos += kMaxFeed) {
    const size_t n = std::min(data.size() - pos, kMaxFeed);
    open_->crc =
        static_cast<uint32_t>(::crc32(open_->crc, data.data() + pos, static_cast<uInt>(n)));
  }
  open_->uncompressed += data.size();
  deflate_into(data, Z_NO_FLUSH, out);
}

void ZipDeflateStreamWriter::write_deflated(std::string_view deflated, uint32_t crc,
                                            uint64_t uncompressed, std::string& out) {
  if (!open_) throw errors::Error("ZIP writer: no entry is open");
  if (open_->initialized) throw errors::Error("ZIP writer: the entry takes uncompressed data");
  open_->blocks = true;
  open_->crc = static_cast<uint32_t>(
      ::crc32_combine(open_->crc, crc, static_cast<z_off_t>(uncompressed)));
  open_->uncompressed += uncompressed;
  open_->compressed += deflated.size();
  append(out, deflated);
}

void ZipDeflateStreamWriter::end_entry(std::string& out) {
  if (!open_) throw errors::Error("ZIP writer: no entry is open");
  if (open_->blocks) {
    open_->compressed += kFinalEmptyBlock.size();
    append(out, kFinalEmptyBlock);
  } else {
    deflate_into({}, Z_FINISH, out);
  }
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
    records::append_central_header(c, fields(e.flags, zip64_field.empty() ? 20 : 45), e.crc32,
                                   capped32(e.compressed_size), capped32(e.uncompressed_size),
                                   kExternalAttributes, capped32(e.offset), e.name, zip64_field);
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
  records::append_end_record(e, capped_count, capped32(cd_size), capped32(cd_offset));
  append(out, e);
}

}  // namespace quorva::zip
