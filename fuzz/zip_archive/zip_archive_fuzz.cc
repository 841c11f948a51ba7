// Fuzz target for the in-place ZIP reader, driven as the storage reader drives it: the directory
// parser asks for bytes at offsets of the archive (the input), then each listed entry is decoded
// from its local header on, its bytes handed over in uneven chunks. The parser never asks for
// bytes past the archive's end and lists entries or fails with an `errors::Error`; the decoder
// never produces more than the directory announced, always makes progress while it has input,
// and fails with an `errors::Error` otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "base/zip/zip_archive.h"

namespace zip = quorva::zip;

namespace {

constexpr uint64_t kSlack = 132096;  // what the storage reader reads past an entry's data
constexpr uint64_t kMaxOutput = 16 * 1024 * 1024;
constexpr size_t kMaxEntries = 8;

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::vector<zip::ZipEntry>> list(std::span<const uint8_t> in) {
  zip::ZipDirectoryParser parser(in.size());
  try {
    for (;;) {
      if (std::optional<uint64_t> at = parser.wants_read()) {
        std::span<uint8_t> space = parser.free_space();
        check(!space.empty());
        check(*at < in.size());
        const size_t n = std::min<uint64_t>(space.size(), in.size() - *at);
        std::memcpy(space.data(), in.data() + *at, n);
        parser.wrote(n);
      }
      if (parser.process() == zip::ZipDirectoryParser::Status::Done) break;
      // More wanted: it must say where.
      check(parser.wants_read().has_value());
    }
  } catch (const quorva::errors::Error& e) {
    check(!e.display().empty());
    return std::nullopt;
  }
  return parser.take_entries();
}

void decode(std::span<const uint8_t> in, const zip::ZipEntry& entry, size_t step) {
  const uint64_t start = std::min<uint64_t>(entry.local_header_offset, in.size());
  const uint64_t end =
      std::min<uint64_t>(in.size(), start + std::min<uint64_t>(entry.compressed_size, in.size()) + kSlack);
  zip::ZipEntryDecoder decoder(entry);
  uint64_t at = start;
  uint64_t produced = 0;
  std::vector<uint8_t> out(4096);
  try {
    for (;;) {
      bool end_of_input = false;
      if (decoder.wants_input()) {
        std::span<uint8_t> space = decoder.input_space();
        if (!space.empty()) {
          const size_t n = std::min<uint64_t>({space.size(), end - at, step});
          std::memcpy(space.data(), in.data() + at, n);
          at += n;
          decoder.input_written(n);
          end_of_input = n == 0;
          step = step * 7 % 4093 + 1;
        }
      }
      const zip::ZipEntryDecoder::Step s = decoder.process(out);
      check(s.written <= out.size());
      produced += s.written;
      check(produced <= entry.uncompressed_size);
      if (s.finished) {
        check(produced == entry.uncompressed_size);
        return;
      }
      if (produced > kMaxOutput) return;
      if (s.written > 0) continue;
      if (end_of_input) return;  // the reader's "Hit EOF while reading zip entry"
      // Nothing written: the decoder must want more input, or the read would stop here.
      check(decoder.wants_input());
    }
  } catch (const quorva::errors::Error& e) {
    check(!e.display().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data, size);
  std::optional<std::vector<zip::ZipEntry>> entries = list(in);
  if (!entries) return 0;
  size_t step = 1 + data[size - 1] % 509;
  for (size_t i = 0; i < entries->size() && i < kMaxEntries; ++i) decode(in, (*entries)[i], step);
  return 0;
}
