#include "base/zip/zip_single_pass_reader.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <optional>

#include "base/error/error.h"
#include "base/text/utf8.h"

namespace quorva::zip {

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kCentralHeader = 0x02014B50;
constexpr uint32_t kDescriptor = 0x08074B50;
constexpr size_t kOutChunk = 64 * 1024;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void fail(const std::string& what) { throw errors::Error("ZIP error: " + what); }

}  // namespace

struct ZipSinglePassReader::Impl {
  enum class State { Signature, Header, NameExtra, Data, Descriptor, Done };

  explicit Impl(ZipEntrySink& s) : sink(s) {}
  ~Impl() {
    if (inflating) inflateEnd(&zs);
    ZSTD_freeDCtx(dctx);
  }

  ZipEntrySink& sink;
  State state = State::Signature;
  std::vector<uint8_t> buf;  // bytes not yet consumed
  size_t pos = 0;

  // The current entry.
  ZipLocalEntry entry;
  uint32_t header_crc = 0, header_csize = 0, header_usize = 0;
  uint16_t name_len = 0, extra_len = 0;
  uint32_t crc = 0;
  uint64_t consumed = 0;  // compressed bytes read
  uint64_t produced = 0;  // decompressed bytes handed on
  bool inflating = false;
  z_stream zs{};
  ZSTD_DCtx* dctx = nullptr;
  std::vector<uint8_t> out;

  size_t avail() const { return buf.size() - pos; }
  const uint8_t* at() const { return buf.data() + pos; }
  bool has_descriptor() const { return (entry.flags & 0x0008) != 0; }

  void emit(const uint8_t* p, size_t n) {
    if (n == 0) return;
    crc = static_cast<uint32_t>(::crc32_z(crc, p, n));
    produced += n;
    sink.data(std::span<const uint8_t>(p, n));
  }

  void start_data() {
    crc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
    consumed = 0;
    produced = 0;
    switch (entry.method) {
      case 0:
        if (has_descriptor()) {
          fail(fmt::format("stored entry {} with a data descriptor cannot be read in one pass",
                           entry.name));
        }
        break;
      case 8:
        zs = z_stream{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fail("inflateInit2 failed");
        inflating = true;
        break;
      case 93:
        if (dctx == nullptr) dctx = ZSTD_createDCtx();
        if (dctx == nullptr) fail("ZSTD_createDCtx failed");
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        break;
      default:
        fail(
            fmt::format("unsupported compression method {} in entry {}", entry.method, entry.name));
    }
    if (out.size() < kOutChunk) out.resize(kOutChunk);
  }

  // Reads entry data from the buffer; true once the entry's data ended.
  bool pump_data() {
    switch (entry.method) {
      case 0: {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(avail(), uint64_t{header_csize} - consumed));
        emit(at(), n);
        pos += n;
        consumed += n;
        return consumed == header_csize;
      }
      case 8: {
        while (avail() > 0) {
          zs.next_in = const_cast<Bytef*>(at());
          zs.avail_in = static_cast<uInt>(std::min<size_t>(avail(), 1u << 30));
          zs.next_out = out.data();
          zs.avail_out = static_cast<uInt>(out.size());
          const uInt before = zs.avail_in;
          const int r = inflate(&zs, Z_NO_FLUSH);
          const size_t used = before - zs.avail_in;
          pos += used;
          consumed += used;
          emit(out.data(), out.size() - zs.avail_out);
          if (r == Z_STREAM_END) {
            inflateEnd(&zs);
            inflating = false;
            return true;
          }
          if (r != Z_OK && r != Z_BUF_ERROR) {
            fail(fmt::format("damaged deflate data in entry {}", entry.name));
          }
          if (used == 0 && zs.avail_out != 0) break;  // needs more input
        }
        return false;
      }
      default: {
        while (avail() > 0) {
          ZSTD_inBuffer in{at(), avail(), 0};
          ZSTD_outBuffer o{out.data(), out.size(), 0};
          const size_t r = ZSTD_decompressStream(dctx, &o, &in);
          if (ZSTD_isError(r)) {
            fail(
                fmt::format("damaged zstd data in entry {}: {}", entry.name, ZSTD_getErrorName(r)));
          }
          pos += in.pos;
          consumed += in.pos;
          emit(out.data(), o.pos);
          if (r == 0) {
            // The frame ended; flush what the decoder still holds.
            for (;;) {
              ZSTD_inBuffer none{nullptr, 0, 0};
              ZSTD_outBuffer more{out.data(), out.size(), 0};
              const size_t again = ZSTD_decompressStream(dctx, &more, &none);
              if (ZSTD_isError(again)) fail("damaged zstd data");
              emit(out.data(), more.pos);
              if (more.pos == 0) break;
            }
            return true;
          }
          if (in.pos == 0 && o.pos == 0) break;
        }
        return false;
      }
    }
  }

  void finish_entry(uint32_t expected_crc, std::optional<uint32_t> expected_usize) {
    if (crc != expected_crc) fail(fmt::format("CRC-32 mismatch in entry {}", entry.name));
    if (expected_usize && *expected_usize != static_cast<uint32_t>(produced)) {
      fail(fmt::format("size mismatch in entry {}", entry.name));
    }
    sink.end_entry();
  }

  void run() {
    for (;;) {
      switch (state) {
        case State::Done:
          pos = buf.size();
          return;
        case State::Signature: {
          if (avail() < 4) return;
          const uint32_t sig = le32(at());
          if (sig == kCentralHeader) {
            state = State::Done;
            continue;
          }
          if (sig != kLocalHeader) fail(fmt::format("unexpected signature 0x{:08X}", sig));
          pos += 4;
          state = State::Header;
          continue;
        }
        case State::Header: {
          if (avail() < 26) return;
          const uint8_t* h = at();
          entry = ZipLocalEntry{};
          entry.flags = le16(h + 2);
          entry.method = le16(h + 4);
          header_crc = le32(h + 10);
          header_csize = le32(h + 14);
          header_usize = le32(h + 18);
          name_len = le16(h + 22);
          extra_len = le16(h + 24);
          if (entry.flags & 0x0001) fail("encrypted entries are not supported");
          pos += 26;
          state = State::NameExtra;
          continue;
        }
        case State::NameExtra: {
          if (avail() < size_t{name_len} + extra_len) return;
          entry.name.assign(reinterpret_cast<const char*>(at()), name_len);
          if (!text::is_valid_utf8(entry.name)) fail("entry name is not valid UTF-8");
          pos += size_t{name_len} + extra_len;
          start_data();
          sink.begin_entry(entry);
          state = State::Data;
          continue;
        }
        case State::Data: {
          if (!pump_data()) return;
          if (has_descriptor()) {
            state = State::Descriptor;
          } else {
            if (consumed != header_csize) {
              fail(fmt::format("compressed size mismatch in entry {}", entry.name));
            }
            finish_entry(header_crc, header_usize);
            state = State::Signature;
          }
          continue;
        }
        case State::Descriptor: {
          if (avail() < 4) return;
          const bool signed_descriptor = le32(at()) == kDescriptor;
          const size_t need = signed_descriptor ? 16 : 12;
          if (avail() < need) return;
          const uint8_t* d = at() + (signed_descriptor ? 4 : 0);
          const uint32_t dcrc = le32(d);
          const uint32_t dcsize = le32(d + 4);
          const uint32_t dusize = le32(d + 8);
          pos += need;
          if (dcsize != static_cast<uint32_t>(consumed)) {
            fail(fmt::format("compressed size mismatch in entry {}", entry.name));
          }
          finish_entry(dcrc, dusize);
          state = State::Signature;
          continue;
        }
      }
    }
  }
};

ZipSinglePassReader::ZipSinglePassReader(ZipEntrySink& sink)
    : impl_(std::make_unique<Impl>(sink)) {}
ZipSinglePassReader::~ZipSinglePassReader() = default;

void ZipSinglePassReader::feed(std::span<const uint8_t> bytes) {
  Impl& s = *impl_;
  if (s.state == Impl::State::Done) return;
  if (s.pos == s.buf.size()) {
    s.buf.clear();
    s.pos = 0;
  } else if (s.pos > 0 && s.pos >= s.buf.size() / 2) {
    s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(s.pos));
    s.pos = 0;
  }
  s.buf.insert(s.buf.end(), bytes.begin(), bytes.end());
  s.run();
}

void ZipSinglePassReader::finish() {
  if (impl_->state != Impl::State::Done) fail("truncated archive");
}

bool ZipSinglePassReader::done() const { return impl_->state == Impl::State::Done; }

}  // namespace quorva::zip
