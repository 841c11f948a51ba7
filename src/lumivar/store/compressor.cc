#include "lumivar/store/compressor.h"

#include <lz4.h>

#include <charconv>
#include <cstring>

#include "base/json/record.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "lumivar/common/binary.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

std::string Compressor::text_form() const {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kLz4:
      return "lz4";
    case Kind::kBrotli:
      return "brotli";
    case Kind::kSnappy:
      return "snappy";
    case Kind::kZstd:
      if (zstd_level) return "zstd(compression_level=" + std::to_string(*zstd_level) + ")";
      return "zstd";
  }
  return "lz4";
}

namespace {

Compressor zstd_from_str(std::string_view s) {
  if (s.substr(0, 4) != "zstd") json::fail_data("needs to start with zstd, but got " + std::string(s));
  Compressor c{Compressor::Kind::kZstd, {}};
  if (s == "zstd") return c;
  // "zstd(" and the closing character are taken off without being checked.
  if (s.size() < 6) json::fail_data("zstd options cannot be read from " + text::debug_quote(s));
  const std::string_view options = s.substr(5, s.size() - 6);
  size_t start = 0;
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    if (comma == std::string_view::npos) comma = options.size();
    const std::string_view option = options.substr(start, comma - start);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) json::fail_data("no '=' found in option " + text::debug_quote(option));
    const std::string_view name = option.substr(0, eq);
    const std::string_view value = option.substr(eq + 1);
    if (name != "compression_level") json::fail_data("unknown zstd option " + text::debug_quote(name));
    int32_t level = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
    if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
      const char* why = ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                        : value.empty()                      ? "cannot parse integer from empty string"
                                                             : "invalid digit found in string";
      json::fail_data("Could not parse value " + std::string(value) + " of option " + std::string(name) + ", e: " + why);
    }
    if (level >= 15) {
      log::warn("lumivar::store::compressors",
                "High zstd compression level detected: {}. High compression levels (>=15) are slow and will limit "
                "indexing speed.",
                level);
    }
    c.zstd_level = level;
    start = comma + 1;
  }
  return c;
}

}  // namespace

Compressor Compressor::from_text(std::string_view s) {
  if (s == "none") return none();
  if (s == "lz4") return lz4();
  if (s == "brotli") return Compressor{Kind::kBrotli, {}};
  if (s == "snappy") return Compressor{Kind::kSnappy, {}};
  if (s.substr(0, 4) == "zstd") return zstd_from_str(s);
  json::fail_data(json::unknown_variant(
      s, json::expected_names({"none", "lz4", "brotli", "snappy", "zstd", "zstd(compression_level=5)"})));
}

void compress_block(const Compressor& c, std::span<const uint8_t> block, std::vector<uint8_t>& out) {
  out.clear();
  switch (c.kind) {
    case Compressor::Kind::kNone:
      out.assign(block.begin(), block.end());
      return;
    case Compressor::Kind::kLz4: {
      if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        throw_io(IoErrorKind::kInvalidInput, "doc store block too large for lz4");
      }
      const int bound = LZ4_compressBound(static_cast<int>(block.size()));
      out.resize(4 + static_cast<size_t>(bound));
      const uint32_t len = static_cast<uint32_t>(block.size());
      std::memcpy(out.data(), &len, 4);
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                         reinterpret_cast<char*>(out.data() + 4), static_cast<int>(block.size()), bound);
      if (n <= 0 && !block.empty()) throw_io(IoErrorKind::kInvalidData, "lz4 compression failed");
      out.resize(4 + static_cast<size_t>(n));
      return;
    }
    case Compressor::Kind::kBrotli:
      throw_io(IoErrorKind::kOther, "brotli-compression-compression feature flag not activated");
    case Compressor::Kind::kSnappy:
      throw_io(IoErrorKind::kOther, "snappy-compression feature flag not activated");
    case Compressor::Kind::kZstd:
      throw_io(IoErrorKind::kOther, "zstd-compression feature flag not activated");
  }
}

std::vector<uint8_t> Decompressor::decompress(std::span<const uint8_t> compressed) const {
  switch (id) {
    case 0:
      return std::vector<uint8_t>(compressed.begin(), compressed.end());
    case 1: {
      if (compressed.size() < 4) throw_io(IoErrorKind::kInvalidData, "lz4 block shorter than its length prefix");
      const uint32_t len = load_u32_le(compressed.data());
      if (len > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) ||
          len > static_cast<uint64_t>(compressed.size() - 4) * 255 + 16) {
        throw_io(IoErrorKind::kInvalidData, "doc store block not completely decompressed, data corruption");
      }
      std::vector<uint8_t> out(len);
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data() + 4),
                                        reinterpret_cast<char*>(out.data()), static_cast<int>(compressed.size() - 4),
                                        static_cast<int>(len));
      if (n < 0) throw_io(IoErrorKind::kInvalidData, "lz4 decompression failed: the block is malformed");
      if (static_cast<uint32_t>(n) != len) {
        throw_io(IoErrorKind::kInvalidData, "doc store block not completely decompressed, data corruption");
      }
      return out;
    }
    case 2:
      throw_io(IoErrorKind::kOther, "brotli-compression feature flag not activated");
    case 3:
      throw_io(IoErrorKind::kOther, "snappy-compression feature flag not activated");
    case 4:
      throw_io(IoErrorKind::kOther, "zstd-compression feature flag not activated");
    default:
      throw_io(IoErrorKind::kInvalidData, "unknown compressor id " + std::to_string(id));
  }
}

}  // namespace quorva::lumivar
