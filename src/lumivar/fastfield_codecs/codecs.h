#pragma once
// The column file of a 64-bit fast field, and its three codecs.
//
// Column file, in order:
//   Header: VInt num_vals, VInt min_value, VInt (max_value - min_value), VInt gcd (0 when there
//           is none above 1), u8 codec
//   codec data of the named codec, over normalised values n = (value - min_value) / gcd
//   null-index footer: u8 cardinality (1 single, 2 multi), u8 null-index codec (1 = full),
//           VInt 0, VInt 0; then its length as u16 little-endian
//   format footer: u8 version (1), u16 little-endian magic 4335 (EF 10)
//
// Codecs: Bitpacked (1) packs every normalised value at the width of the maximum; Linear (2)
// packs residuals above one trained line; BlockwiseLinear (3) one line per block of 512 values,
// residuals in one shared bit stream, then the block records and their u32 byte length.
// Writing picks the allowed codec with the smallest estimated size.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivar/bitpacker/bitpacker.h"
#include "lumivar/common/writer.h"
#include "lumivar/fastfield_codecs/column.h"
#include "lumivar/fastfield_codecs/line.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"
#include "lumivar/ownedbytes/owned_bytes.h"

namespace quorva::lumivar {

enum class FastFieldCodecType : uint8_t { kBitpacked = 1, kLinear = 2, kBlockwiseLinear = 3 };

// "Bitpacked", "Linear", "BlockwiseLinear".
std::string_view codec_name(FastFieldCodecType c);
// "[Bitpacked, Linear]".
std::string codec_list_string(std::span<const FastFieldCodecType> codecs);

inline constexpr FastFieldCodecType kAllCodecs[] = {
    FastFieldCodecType::kBitpacked, FastFieldCodecType::kBlockwiseLinear, FastFieldCodecType::kLinear};
inline constexpr FastFieldCodecType kValuesCodecs[] = {FastFieldCodecType::kBitpacked,
                                                       FastFieldCodecType::kBlockwiseLinear};

// Which positions carry values: the column file only records the kind, as its cardinality byte.
enum class ValueIndexInfo : uint8_t { kSingleValue = 1, kMultiValue = 2 };

struct Header {
  uint32_t num_vals = 0;
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  std::optional<uint64_t> gcd;  // present only above 1
  FastFieldCodecType codec = FastFieldCodecType::kBitpacked;

  void serialize(std::vector<uint8_t>& out) const;
  static Header deserialize(std::span<const uint8_t>& cursor);
  // The normalised maximum (max - min) / gcd.
  uint64_t normalized_max() const;
};

struct NormalizedHeader {
  uint32_t num_vals;
  uint64_t max_value;
};

// The greatest common divisor of the non-zero numbers, none when every number is 0.
std::optional<uint64_t> find_gcd(ColumnIter<uint64_t>& values);

// Writes one complete column file. `column` is read only through min, max, num_vals and iter.
// No allowed codec accepting the column: an `IoError` of kind invalid input, "Data cannot be
// serialized with this list of codec. [...]".
void serialize_new(ValueIndexInfo value_index, const Column<uint64_t>& column,
                   std::span<const FastFieldCodecType> codecs, Write& out);

// Opens a column file; `IoError`s of kind invalid data (or unexpected end) for damaged files.
std::shared_ptr<const Column<uint64_t>> open_u64(OwnedBytes bytes);
std::shared_ptr<const Column<double>> open_f64(OwnedBytes bytes);

void append_format_version(std::vector<uint8_t>& out);
// The bytes without the format footer, and the version read (0 or 1).
std::pair<OwnedBytes, uint8_t> read_format_version(OwnedBytes bytes);
void append_null_index_footer(std::vector<uint8_t>& out, ValueIndexInfo value_index);
// The bytes without the null-index footer, and the footer's cardinality.
std::pair<OwnedBytes, ValueIndexInfo> read_null_index_footer(OwnedBytes bytes);

// --- Readers of normalised values (exposed for tests and the compact space).

class BitpackedReader final : public Column<uint64_t> {
 public:
  BitpackedReader(OwnedBytes data, NormalizedHeader h);
  uint64_t get_val(uint32_t i) const override { return unpacker_.get(i, data_.as_slice()); }
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return header_.max_value; }
  uint32_t num_vals() const override { return header_.num_vals; }

 private:
  OwnedBytes data_;
  BitUnpacker unpacker_;
  NormalizedHeader header_;
};

class LinearReader final : public Column<uint64_t> {
 public:
  static LinearReader open(OwnedBytes data, NormalizedHeader h);
  uint64_t get_val(uint32_t i) const override { return line_.eval(i) + unpacker_.get(i, data_.as_slice()); }
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return header_.max_value; }
  uint32_t num_vals() const override { return header_.num_vals; }

 private:
  LinearReader(OwnedBytes data, Line line, BitUnpacker u, NormalizedHeader h)
      : data_(std::move(data)), line_(line), unpacker_(u), header_(h) {}
  OwnedBytes data_;
  Line line_;
  BitUnpacker unpacker_;
  NormalizedHeader header_;
};

class BlockwiseLinearReader final : public Column<uint64_t> {
 public:
  static constexpr uint32_t kBlockSize = 512;
  static BlockwiseLinearReader open(OwnedBytes data, NormalizedHeader h);
  uint64_t get_val(uint32_t i) const override {
    if ((i >> 9) >= blocks_->size()) return 0;  // only past num_vals, which callers never ask for
    const Block& b = (*blocks_)[i >> 9];
    const uint32_t j = i & 511;
    const std::span<const uint8_t> all = data_.as_slice();
    const std::span<const uint8_t> d = b.data_start <= all.size() ? all.subspan(b.data_start) : std::span<const uint8_t>();
    return b.line.eval(j) + b.unpacker.get(j, d);
  }
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return header_.max_value; }
  uint32_t num_vals() const override { return header_.num_vals; }

 private:
  struct Block {
    Line line;
    BitUnpacker unpacker;
    uint64_t data_start;
  };
  BlockwiseLinearReader(std::shared_ptr<const std::vector<Block>> blocks, OwnedBytes data, NormalizedHeader h)
      : blocks_(std::move(blocks)), data_(std::move(data)), header_(h) {}
  std::shared_ptr<const std::vector<Block>> blocks_;
  OwnedBytes data_;
  NormalizedHeader header_;
};

// The estimate of each codec (ratio of compressed to uncompressed bits), none when it declines.
std::optional<float> estimate_codec(FastFieldCodecType codec, const Column<uint64_t>& normalized);

}  // namespace quorva::lumivar
