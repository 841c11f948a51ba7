#include "base/zip/zip_stream_writer.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "base/error/error.h"

namespace quorva::zip {

namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint16_t flags_for(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return 0x0808;
  }
  return 0x0008;
}

uint32_t checked32(uint64_t v, std::string_view what) {
  if (v >= k4GiB) {
    throw errors::Error(
        fmt::format("ZIP archive too large: the {} reaches 4 GiB ({} bytes)", what, v));
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

struct ZipStreamWriter::Open {
  std::string name;
  uint16_t flags = 0;
  uint64_t header_offset = 0;
  uint64_t data_start = 0;
  uint32_t crc = 0;
  uint64_t uncompressed = 0;
  ZSTD_CCtx* cctx = nullptr;
  ~Open() { ZSTD_freeCCtx(cctx); }
};

ZipStreamWriter::ZipStreamWriter() = default;
ZipStreamWriter::~ZipStreamWriter() = default;

void ZipStreamWriter::append(std::string& out, std::string_view bytes) {
  out.append(bytes);
  offset_ += bytes.size();
}

void ZipStreamWriter::begin_entry(std::string_view name, std::string& out) {
  if (open_ || finished_)
    throw errors::Error("ZIP writer: an entry is already open or the archive is closed");
  if (central_.size() >= kMaxEntries) {
    throw errors::Error(fmt::format("ZIP archive too large: more than {} entries", kMaxEntries));
  }
  if (name.size() > 0xFFFF) throw errors::Error("ZIP entry name longer than 65535 bytes");
  checked32(offset_, "offset of a local header");
  auto open = std::make_unique<Open>();
  open->name = std::string(name);
  open->flags = flags_for(name);
  open->header_offset = offset_;
  open->crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  open->cctx = ZSTD_createCCtx();
  if (open->cctx == nullptr) throw errors::Error("ZSTD_createCCtx failed");
  ZSTD_CCtx_setParameter(open->cctx, ZSTD_c_compressionLevel, kZstdLevel);
  std::string h;
  h.reserve(30 + name.size());
  put32(h, 0x04034B50);
  put16(h, 10);
  put16(h, open->flags);
  put16(h, 93);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, 0);
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, 0);
  h.append(name);
  append(out, h);
  open->data_start = offset_;
  open_ = std::move(open);
}

void ZipStreamWriter::write(std::span<const uint8_t> data, std::string& out) {
  if (!open_) throw errors::Error("ZIP writer: no entry is open");
  if (data.empty()) return;
  open_->crc = static_cast<uint32_t>(
      ::crc32_z(open_->crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  open_->uncompressed += data.size();
  checked32(open_->uncompressed, "uncompressed size of an entry");
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  char buf[ZSTD_BLOCKSIZE_MAX];
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf, sizeof(buf), 0};
    size_t r = ZSTD_compressStream2(open_->cctx, &o, &in, ZSTD_e_continue);
    if (ZSTD_isError(r)) throw errors::Error(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    append(out, std::string_view(buf, o.pos));
  }
  checked32(offset_ - open_->data_start, "compressed size of an entry");
}

void ZipStreamWriter::end_entry(std::string& out) {
  if (!open_) throw errors::Error("ZIP writer: no entry is open");
  char buf[ZSTD_BLOCKSIZE_MAX];
  ZSTD_inBuffer in{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer o{buf, sizeof(buf), 0};
    size_t r = ZSTD_compressStream2(open_->cctx, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(r)) throw errors::Error(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    append(out, std::string_view(buf, o.pos));
    if (r == 0) break;
  }
  const uint32_t compressed = checked32(offset_ - open_->data_start, "compressed size of an entry");
  const uint32_t uncompressed = checked32(open_->uncompressed, "uncompressed size of an entry");
  std::string d;
  put32(d, 0x08074B50);
  put32(d, open_->crc);
  put32(d, compressed);
  put32(d, uncompressed);
  append(out, d);
  central_.push_back(CentralEntry{std::move(open_->name), open_->flags, open_->crc, compressed,
                                  uncompressed, static_cast<uint32_t>(open_->header_offset)});
  open_.reset();
}

void ZipStreamWriter::finish(std::string& out) {
  if (open_ || finished_)
    throw errors::Error("ZIP writer: an entry is open or the archive is closed");
  const uint32_t cd_offset = checked32(offset_, "offset of the central directory");
  std::string c;
  for (const CentralEntry& e : central_) {
    c.clear();
    put32(c, 0x02014B50);
    put16(c, 0x033F);
    put16(c, 10);
    put16(c, e.flags);
    put16(c, 93);
    put16(c, kDosTime);
    put16(c, kDosDate);
    put32(c, e.crc32);
    put32(c, e.compressed_size);
    put32(c, e.uncompressed_size);
    put16(c, static_cast<uint16_t>(e.name.size()));
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put32(c, kExternalAttributes);
    put32(c, e.offset);
    c.append(e.name);
    append(out, c);
  }
  const uint32_t cd_size = checked32(offset_ - cd_offset, "size of the central directory");
  checked32(offset_, "length of the archive");
  std::string eocd;
  put32(eocd, 0x06054B50);
  put16(eocd, 0);
  put16(eocd, 0);
  put16(eocd, static_cast<uint16_t>(central_.size()));
  put16(eocd, static_cast<uint16_t>(central_.size()));
  put32(eocd, cd_size);
  put32(eocd, cd_offset);
  put16(eocd, 0);
  append(out, eocd);
  finished_ = true;
}

}  // namespace quorva::zip
