#include "base/zip/zip_stream_writer.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "base/error/error.h"
#include "base/zip/zip_records.h"

namespace quorva::zip {

namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

using records::put32;

records::EntryFields fields(uint16_t flags) {
  return records::EntryFields{10, flags, 93, ZipStreamWriter::kDosTime, ZipStreamWriter::kDosDate};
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
  open->flags = records::streamed_entry_flags(name);
  open->header_offset = offset_;
  open->crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  open->cctx = ZSTD_createCCtx();
  if (open->cctx == nullptr) throw errors::Error("ZSTD_createCCtx failed");
  ZSTD_CCtx_setParameter(open->cctx, ZSTD_c_compressionLevel, kZstdLevel);
  std::string h;
  h.reserve(30 + name.size());
  records::append_local_header(h, fields(open->flags), name);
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
    records::append_central_header(c, fields(e.flags), e.crc32, e.compressed_size,
                                   e.uncompressed_size, kExternalAttributes, e.offset, e.name, {});
    append(out, c);
  }
  const uint32_t cd_size = checked32(offset_ - cd_offset, "size of the central directory");
  checked32(offset_, "length of the archive");
  std::string eocd;
  records::append_end_record(eocd, static_cast<uint16_t>(central_.size()), cd_size, cd_offset);
  append(out, eocd);
  finished_ = true;
}

}  // namespace quorva::zip
