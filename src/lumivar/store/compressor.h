#pragma once
// The compression of document-store blocks, as index settings name it. Only none and lz4
// compress and decompress here; brotli, snappy and zstd can be named and are carried through,
// but no store is written or read with them.
//
// Text forms: "none", "lz4", "brotli", "snappy", "zstd", "zstd(compression_level=N)".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::lumivar {

struct Compressor {
  enum class Kind : uint8_t { kNone = 0, kLz4 = 1, kBrotli = 2, kSnappy = 3, kZstd = 4 };
  Kind kind = Kind::kLz4;
  std::optional<int32_t> zstd_level;

  static Compressor none() { return Compressor{Kind::kNone, {}}; }
  static Compressor lz4() { return Compressor{Kind::kLz4, {}}; }
  // The footer id (0 none, 1 lz4, 2 brotli, 3 snappy, 4 zstd).
  uint8_t id() const { return static_cast<uint8_t>(kind); }
  std::string text_form() const;
  // Parses a text form; a refusal throws with the texts of the settings reader ("unknown variant
  // `lz5`, expected one of ...", "unknown zstd option ...", ...).
  static Compressor from_text(std::string_view s);

  friend bool operator==(const Compressor&, const Compressor&) = default;
};

// Compresses one uncompressed block: none as it is; lz4 as the length (u32 little-endian) then
// the LZ4 block format. Brotli, snappy and zstd are refused with "... feature flag not
// activated".
void compress_block(const Compressor& c, std::span<const uint8_t> block, std::vector<uint8_t>& out);

// The decoding side, by footer id.
struct Decompressor {
  uint8_t id = 1;
  // The uncompressed block; `IoError`s of kind invalid data for damaged input.
  std::vector<uint8_t> decompress(std::span<const uint8_t> compressed) const;
};

}  // namespace quorva::lumivar
