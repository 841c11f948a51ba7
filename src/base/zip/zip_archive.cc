#include "base/zip/zip_archive.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "base/error/error.h"

namespace quorva::zip {
namespace {

constexpr uint32_t kEndRecordSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64RecordSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kZip64RecordSize = 56;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;
// The end record, its longest comment and the ZIP64 locator before it.
constexpr uint64_t kTailSize = kEndRecordSize + 65535 + kZip64LocatorSize;
// Large enough for the longest central record (three 16-bit lengths).
constexpr size_t kCentralBuffer = 256 * 1024;
// Holds the longest local header (two 16-bit lengths) with room to spare.
constexpr size_t kEntryInputBuffer = 160 * 1024;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t u64(const uint8_t* p) { return u32(p) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

[[noreturn]] void bad_archive(const std::string& what) {
  throw errors::Error("not a readable ZIP archive: " + what);
}

}  // namespace

// ---- directory parser

ZipDirectoryParser::ZipDirectoryParser(uint64_t archive_size) : size_(archive_size) {
  uint64_t tail = std::min(size_, kTailSize);
  start_window(size_ - tail, tail, static_cast<size_t>(tail));
}

void ZipDirectoryParser::start_window(uint64_t offset, uint64_t need, size_t capacity) {
  buf_.assign(capacity, 0);
  window_offset_ = offset;
  begin_ = 0;
  end_ = 0;
  window_end_ = offset + need;
}

std::optional<uint64_t> ZipDirectoryParser::wants_read() const {
  if (state_ == State::Done) return std::nullopt;
  uint64_t at = window_offset_ + end_;
  if (at >= window_end_) return std::nullopt;
  return at;
}

std::span<uint8_t> ZipDirectoryParser::free_space() {
  if (end_ == buf_.size() && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    window_offset_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  uint64_t still_needed = window_end_ - std::min(window_end_, window_offset_ + end_);
  size_t room = buf_.size() - end_;
  return {buf_.data() + end_, static_cast<size_t>(std::min<uint64_t>(room, still_needed))};
}

void ZipDirectoryParser::wrote(size_t n) { end_ = std::min(buf_.size(), end_ + n); }

ZipDirectoryParser::Status ZipDirectoryParser::process() {
  for (;;) {
    switch (state_) {
      case State::Done:
        return Status::Done;
      case State::Tail:
        if (window_offset_ + end_ < window_end_) return Status::NeedMore;
        parse_tail();
        break;
      case State::Zip64Record:
        if (window_offset_ + end_ < window_end_) return Status::NeedMore;
        parse_zip64_record();
        break;
      case State::Central: {
        while (entries_.size() < cd_entries_ && parse_central_record()) {
        }
        const bool all_read = window_offset_ + end_ >= window_end_;
        if (entries_.size() == cd_entries_) {
          if (window_offset_ + begin_ != window_end_) {
            bad_archive("the central directory holds more than its entry count");
          }
          state_ = State::Done;
          break;
        }
        if (all_read) bad_archive("the central directory ends inside a record");
        return Status::NeedMore;
      }
    }
  }
}

void ZipDirectoryParser::parse_tail() {
  if (size_ < kEndRecordSize) bad_archive("too short");
  const uint8_t* b = buf_.data();
  std::optional<size_t> found;
  for (size_t i = end_ - kEndRecordSize + 1; i-- > 0;) {
    if (u32(b + i) != kEndRecordSig) continue;
    uint16_t comment = u16(b + i + 20);
    if (i + kEndRecordSize + comment == end_) {
      found = i;
      break;
    }
    if (!found && i + kEndRecordSize + comment <= end_) found = i;
  }
  if (!found) bad_archive("no end of central directory record");
  const size_t i = *found;
  const uint64_t end_record_at = window_offset_ + i;
  if (i >= kZip64LocatorSize && u32(b + i - kZip64LocatorSize) == kZip64LocatorSig) {
    const uint8_t* loc = b + i - kZip64LocatorSize;
    uint64_t record_at = u64(loc + 8);
    if (u32(loc + 4) != 0 || u32(loc + 16) > 1) bad_archive("multi-disk archives are not read");
    if (record_at > end_record_at - kZip64LocatorSize ||
        end_record_at - kZip64LocatorSize - record_at < kZip64RecordSize) {
      bad_archive("the ZIP64 end record lies outside the archive");
    }
    directory_record_at_ = record_at;
    state_ = State::Zip64Record;
    start_window(record_at, kZip64RecordSize, kZip64RecordSize);
    return;
  }
  if (u16(b + i + 4) != 0 || u16(b + i + 6) != 0 || u16(b + i + 8) != u16(b + i + 10)) {
    bad_archive("multi-disk archives are not read");
  }
  directory_record_at_ = end_record_at;
  cd_entries_ = u16(b + i + 10);
  cd_size_ = u32(b + i + 12);
  cd_offset_ = u32(b + i + 16);
  parse_zip64_record();  // shares the checks below; state Tail means no ZIP64 record
}

void ZipDirectoryParser::parse_zip64_record() {
  if (state_ == State::Zip64Record) {
    const uint8_t* b = buf_.data();
    if (u32(b) != kZip64RecordSig) bad_archive("bad ZIP64 end record");
    if (u32(b + 16) != 0 || u32(b + 20) != 0) bad_archive("multi-disk archives are not read");
    cd_entries_ = u64(b + 32);
    cd_size_ = u64(b + 40);
    cd_offset_ = u64(b + 48);
  }
  if (cd_offset_ > directory_record_at_ || cd_size_ > directory_record_at_ - cd_offset_) {
    bad_archive("the central directory lies outside the archive");
  }
  if (cd_entries_ > cd_size_ / kCentralHeaderSize) {
    bad_archive("the entry count does not fit the central directory");
  }
  entries_.clear();
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(cd_entries_, 1 << 20)));
  state_ = State::Central;
  start_window(cd_offset_, cd_size_,
               static_cast<size_t>(std::min<uint64_t>(kCentralBuffer, std::max<uint64_t>(cd_size_, 1))));
}

bool ZipDirectoryParser::parse_central_record() {
  const size_t avail = end_ - begin_;
  if (avail < kCentralHeaderSize) return false;
  const uint8_t* p = buf_.data() + begin_;
  if (u32(p) != kCentralSig) bad_archive("bad central directory record");
  const size_t n = u16(p + 28), m = u16(p + 30), k = u16(p + 32);
  const size_t total = kCentralHeaderSize + n + m + k;
  if (avail < total) return false;
  ZipEntry e;
  e.version_made_by = u16(p + 4);
  e.version_needed = u16(p + 6);
  e.flags = u16(p + 8);
  e.method = u16(p + 10);
  e.mod_time = u16(p + 12);
  e.mod_date = u16(p + 14);
  e.crc32 = u32(p + 16);
  e.compressed_size = u32(p + 20);
  e.uncompressed_size = u32(p + 24);
  e.disk_start = u16(p + 34);
  e.internal_attributes = u16(p + 36);
  e.external_attributes = u32(p + 38);
  e.local_header_offset = u32(p + 42);
  e.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), n);
  e.extra.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize + n), m);
  e.comment.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize + n + m), k);
  // The ZIP64 extra holds, in this order, each field whose 32-bit (16-bit) slot is saturated.
  const uint8_t* x = p + kCentralHeaderSize + n;
  for (size_t at = 0; at + 4 <= m;) {
    uint16_t id = u16(x + at), len = u16(x + at + 2);
    if (at + 4 + len > m) bad_archive("an extra field runs past its record");
    if (id == 0x0001) {
      const uint8_t* f = x + at + 4;
      size_t left = len;
      auto take64 = [&](uint64_t& field) {
        if (left < 8) bad_archive("short ZIP64 extra field");
        field = u64(f);
        f += 8;
        left -= 8;
      };
      if (e.uncompressed_size == 0xFFFFFFFF) take64(e.uncompressed_size);
      if (e.compressed_size == 0xFFFFFFFF) take64(e.compressed_size);
      if (e.local_header_offset == 0xFFFFFFFF) take64(e.local_header_offset);
      if (e.disk_start == 0xFFFF && left >= 4) e.disk_start = u32(f);
    }
    at += 4 + len;
  }
  if (e.disk_start != 0) bad_archive("multi-disk archives are not read");
  if (e.local_header_offset > cd_offset_ ||
      cd_offset_ - e.local_header_offset < kLocalHeaderSize ||
      cd_offset_ - e.local_header_offset - kLocalHeaderSize < e.compressed_size) {
    bad_archive(fmt::format("entry {} lies outside the archive's data", e.name));
  }
  entries_.push_back(std::move(e));
  begin_ += total;
  return true;
}

// ---- entry decoder

ZipEntryDecoder::ZipEntryDecoder(ZipEntry entry)
    : entry_(std::move(entry)), in_(kEntryInputBuffer) {}

ZipEntryDecoder::~ZipEntryDecoder() {
  if (zs_) inflateEnd(zs_.get());
  if (zstd_ != nullptr) ZSTD_freeDCtx(zstd_);
}

void ZipEntryDecoder::fail(const std::string& what) const {
  throw errors::Error(fmt::format("zip entry {}: {}", entry_.name, what));
}

bool ZipEntryDecoder::wants_input() const {
  switch (state_) {
    case State::Header:
      return in_end_ - in_begin_ < header_need_;
    case State::Data:
      return compressed_left_ > 0 && (in_begin_ == in_end_ || codec_starved_);
    case State::Done:
      return false;
  }
  return false;
}

void ZipEntryDecoder::compact_input() {
  if (in_begin_ == 0) return;
  std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
  in_end_ -= in_begin_;
  in_begin_ = 0;
}

std::span<uint8_t> ZipEntryDecoder::input_space() {
  if (input_full()) compact_input();
  return {in_.data() + in_end_, in_.size() - in_end_};
}

void ZipEntryDecoder::input_written(size_t n) {
  in_end_ = std::min(in_.size(), in_end_ + n);
  if (n > 0) codec_starved_ = false;
}

bool ZipEntryDecoder::parse_header() {
  if (entry_.flags & 1) fail("encrypted entries are not supported");
  const uint16_t m = entry_.method;
  if (m != kMethodStored && m != kMethodDeflate && m != kMethodDeflate64 && m != kMethodZstd) {
    fail(fmt::format("unsupported compression method {}", m));
  }
  const size_t avail = in_end_ - in_begin_;
  if (avail < kLocalHeaderSize) return false;
  const uint8_t* p = in_.data() + in_begin_;
  if (u32(p) != kLocalSig) fail("bad local file header");
  if (u16(p + 8) != m) fail("the local header's method differs from the directory's");
  header_need_ = kLocalHeaderSize + u16(p + 26) + u16(p + 28);
  if (avail < header_need_) return false;
  in_begin_ += header_need_;
  compressed_left_ = entry_.compressed_size;
  if (m == kMethodDeflate) {
    zs_ = std::make_unique<z_stream>();
    std::memset(zs_.get(), 0, sizeof(z_stream));
    if (inflateInit2(zs_.get(), -15) != Z_OK) {
      zs_.reset();
      fail("inflate could not start");
    }
  } else if (m == kMethodZstd) {
    zstd_ = ZSTD_createDCtx();
    if (zstd_ == nullptr) fail("zstd could not start");
  } else if (m == kMethodDeflate64) {
    inflate64_ = std::make_unique<Inflate64>();
  }
  state_ = State::Data;
  return true;
}

void ZipEntryDecoder::check_end() {
  if (compressed_left_ != 0) fail("the compressed data ends before the entry's compressed size");
  if (produced_ != entry_.uncompressed_size) {
    fail(fmt::format("size {} differs from the directory's {}", produced_,
                     entry_.uncompressed_size));
  }
  if (static_cast<uint32_t>(crc_) != entry_.crc32) fail("CRC-32 mismatch");
  state_ = State::Done;
}

ZipEntryDecoder::Step ZipEntryDecoder::process(std::span<uint8_t> out) {
  if (state_ == State::Done) return {true, 0};
  if (state_ == State::Header && !parse_header()) return {false, 0};

  const size_t feed =
      static_cast<size_t>(std::min<uint64_t>(in_end_ - in_begin_, compressed_left_));
  const uint8_t* in = in_.data() + in_begin_;
  size_t consumed = 0, written = 0;
  bool done = false;
  switch (entry_.method) {
    case kMethodStored: {
      written = std::min(feed, out.size());
      std::memcpy(out.data(), in, written);
      consumed = written;
      done = compressed_left_ == consumed;
      codec_starved_ = consumed == feed && written < out.size();
      break;
    }
    case kMethodDeflate: {
      zs_->next_in = const_cast<Bytef*>(in);
      zs_->avail_in = static_cast<uInt>(feed);
      zs_->next_out = out.data();
      zs_->avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
      const uInt out_room = zs_->avail_out;
      int rc = inflate(zs_.get(), Z_NO_FLUSH);
      consumed = feed - zs_->avail_in;
      written = out_room - zs_->avail_out;
      if (rc == Z_STREAM_END) {
        done = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        fail(std::string("corrupt deflate data: ") + (zs_->msg ? zs_->msg : "inflate failed"));
      }
      codec_starved_ = zs_->avail_in == 0 && zs_->avail_out > 0;
      break;
    }
    case kMethodZstd: {
      ZSTD_inBuffer zin{in, feed, 0};
      ZSTD_outBuffer zout{out.data(), out.size(), 0};
      size_t rc = ZSTD_decompressStream(zstd_, &zout, &zin);
      if (ZSTD_isError(rc)) fail(std::string("corrupt zstd data: ") + ZSTD_getErrorName(rc));
      consumed = zin.pos;
      written = zout.pos;
      done = rc == 0 && consumed == compressed_left_;
      codec_starved_ = zin.pos == zin.size && zout.pos < zout.size;
      break;
    }
    case kMethodDeflate64: {
      auto r = inflate64_->run(in, feed, consumed, out.data(), out.size(), written);
      done = r == Inflate64::Result::Done;
      codec_starved_ = r == Inflate64::Result::NeedInput;
      break;
    }
  }
  in_begin_ += consumed;
  compressed_left_ -= consumed;
  produced_ += written;
  if (written > 0) crc_ = crc32_z(crc_, out.data(), written);
  if (produced_ > entry_.uncompressed_size) {
    fail(fmt::format("inflates past its size of {} bytes", entry_.uncompressed_size));
  }
  if (done) {
    check_end();
    return {true, written};
  }
  if (compressed_left_ == 0 && written == 0 && !out.empty()) {
    fail("the compressed data is truncated");
  }
  return {false, written};
}

}  // namespace quorva::zip
