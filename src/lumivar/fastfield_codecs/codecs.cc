#include "lumivar/fastfield_codecs/codecs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "base/log/log.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/vint.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

namespace {

constexpr uint16_t kMagic = 4335;
constexpr uint8_t kFormatVersion = 1;

[[noreturn]] void corrupt(std::string message) { throw_io(IoErrorKind::kInvalidData, std::move(message)); }

[[noreturn]] void unknown_code(uint8_t code) {
  corrupt("Unknown code `" + std::to_string(code) + ".`");
}

uint8_t checked_width(uint8_t w) {
  if (!BitUnpacker::is_valid_width(w)) corrupt("invalid bit width " + std::to_string(w) + " in fast field column");
  return w;
}

// Rust's saturating float-to-integer conversion: NaN and negatives to 0, too large to the max.
uint64_t sat_u64(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// The column through the gcd-and-minimum normalisation.
class NormalizedColumn final : public IterOnlyColumn<uint64_t> {
 public:
  NormalizedColumn(const Column<uint64_t>& inner, uint64_t gcd, uint64_t min, uint64_t max)
      : inner_(inner), divider_(gcd), min_(min), max_(divider_.divide(max - min)) {}
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return inner_.num_vals(); }
  std::unique_ptr<ColumnIter<uint64_t>> iter() const override {
    struct It final : ColumnIter<uint64_t> {
      std::unique_ptr<ColumnIter<uint64_t>> in;
      const U64Divider* d;
      uint64_t min;
      bool next(uint64_t& out) override {
        uint64_t v;
        if (!in->next(v)) return false;
        out = d->divide(v - min);
        return true;
      }
    };
    auto it = std::make_unique<It>();
    it->in = inner_.iter();
    it->d = &divider_;
    it->min = min_;
    return it;
  }

 private:
  const Column<uint64_t>& inner_;
  U64Divider divider_;
  uint64_t min_;
  uint64_t max_;
};

std::optional<float> estimate_linear(const Column<uint64_t>& col) {
  const uint32_t n = col.num_vals();
  if (n < 3) return std::nullopt;
  const uint64_t step = std::max<uint64_t>(std::min<uint64_t>(n, 100000) / 100, 1);
  std::vector<std::pair<uint64_t, uint64_t>> samples;
  auto it = col.iter();
  uint64_t v, i = 0;
  while (it->next(v)) {
    if (i % step == 0) samples.emplace_back(i, v);
    ++i;
  }
  const Line line = Line::estimate(samples);
  uint8_t w = 0;
  for (const auto& [x, y] : samples) {
    const uint64_t r = y - line.eval(static_cast<uint32_t>(x));
    float f = static_cast<float>(r);
    f = f * 1.5f;
    f = f * 2.0f;
    w = std::max(w, bit_width(sat_u64(f)));
  }
  const float nf = static_cast<float>(n);
  return (static_cast<float>(w) * nf + 64.0f) / (64.0f * nf);
}

std::optional<float> estimate_blockwise(const Column<uint64_t>& col) {
  const uint32_t n = col.num_vals();
  if (n < 10 * BlockwiseLinearReader::kBlockSize) return std::nullopt;
  std::vector<uint64_t> block;
  block.reserve(BlockwiseLinearReader::kBlockSize);
  auto it = col.iter();
  uint64_t v;
  while (block.size() < BlockwiseLinearReader::kBlockSize && it->next(v)) block.push_back(v);
  const Line line = Line::train(VecColumn<uint64_t>::from_values(block));
  uint8_t w = 0;
  for (uint32_t j = 0; j < block.size(); ++j) {
    const uint64_t r = block[j] - line.eval(j);
    w = std::max(w, bit_width(sat_u64(static_cast<float>(r + 1) * 3.0f)));
  }
  const float nf = static_cast<float>(n);
  return (static_cast<float>(w) * nf + 3.0f * static_cast<float>(n / BlockwiseLinearReader::kBlockSize)) /
         (64.0f * nf);
}

void serialize_bitpacked(const Column<uint64_t>& col, Write& out) {
  const uint8_t w = bit_width(col.max_value());
  BitPacker p;
  auto it = col.iter();
  uint64_t v;
  while (it->next(v)) p.write(v, w, out);
  p.close(out);
}

void serialize_linear(const Column<uint64_t>& col, Write& out) {
  const Line line = Line::train(col);
  uint64_t max_r = 0;
  {
    auto it = col.iter();
    uint64_t v;
    uint32_t i = 0;
    while (it->next(v)) max_r = std::max(max_r, v - line.eval(i++));
  }
  const uint8_t w = bit_width(max_r);
  std::vector<uint8_t> head;
  line.serialize(head);
  head.push_back(w);
  out.write_all(head);
  BitPacker p;
  auto it = col.iter();
  uint64_t v;
  uint32_t i = 0;
  while (it->next(v)) p.write(v - line.eval(i++), w, out);
  p.close(out);
}

void serialize_blockwise(const Column<uint64_t>& col, Write& out) {
  std::vector<uint8_t> records;
  std::vector<uint64_t> block;
  block.reserve(BlockwiseLinearReader::kBlockSize);
  BitPacker p;
  auto it = col.iter();
  auto flush_block = [&] {
    const Line line = Line::train(VecColumn<uint64_t>::from_values(block));
    uint64_t max_r = 0;
    for (uint32_t j = 0; j < block.size(); ++j) max_r = std::max(max_r, block[j] - line.eval(j));
    const uint8_t w = bit_width(max_r);
    for (uint32_t j = 0; j < block.size(); ++j) p.write(block[j] - line.eval(j), w, out);
    line.serialize(records);
    records.push_back(w);
    block.clear();
  };
  uint64_t v;
  while (it->next(v)) {
    block.push_back(v);
    if (block.size() == BlockwiseLinearReader::kBlockSize) flush_block();
  }
  if (!block.empty()) flush_block();
  p.close(out);
  out.write_all(records);
  out.write_u32_le(static_cast<uint32_t>(records.size()));
}

}  // namespace

std::string_view codec_name(FastFieldCodecType c) {
  switch (c) {
    case FastFieldCodecType::kBitpacked:
      return "Bitpacked";
    case FastFieldCodecType::kLinear:
      return "Linear";
    case FastFieldCodecType::kBlockwiseLinear:
      return "BlockwiseLinear";
  }
  return "?";
}

std::string codec_list_string(std::span<const FastFieldCodecType> codecs) {
  std::string s = "[";
  for (size_t i = 0; i < codecs.size(); ++i) {
    if (i) s += ", ";
    s += codec_name(codecs[i]);
  }
  return s + "]";
}

void Header::serialize(std::vector<uint8_t>& out) const {
  vint_serialize_into_vec(num_vals, out);
  vint_serialize_into_vec(min_value, out);
  vint_serialize_into_vec(max_value - min_value, out);
  vint_serialize_into_vec(gcd.value_or(0), out);
  out.push_back(static_cast<uint8_t>(codec));
}

Header Header::deserialize(std::span<const uint8_t>& cursor) {
  Header h;
  h.num_vals = static_cast<uint32_t>(read_vint(cursor));
  h.min_value = read_vint(cursor);
  const uint64_t delta = read_vint(cursor);
  if (delta > std::numeric_limits<uint64_t>::max() - h.min_value) corrupt("fast field header maximum overflows");
  h.max_value = h.min_value + delta;
  if (const uint64_t g = read_vint(cursor); g != 0) h.gcd = g;
  const uint8_t code = read_u8(cursor);
  if (code < 1 || code > 3) unknown_code(code);
  h.codec = static_cast<FastFieldCodecType>(code);
  return h;
}

uint64_t Header::normalized_max() const { return (max_value - min_value) / gcd.value_or(1); }

std::optional<uint64_t> find_gcd(ColumnIter<uint64_t>& values) {
  uint64_t g = 0, v;
  while (values.next(v)) {
    if (v == 0) continue;
    if (g == 0) {
      g = v;
    } else if (v % g != 0) {
      uint64_t a = v, b = g;
      while (a % b != 0) {
        const uint64_t r = a % b;
        a = b;
        b = r;
      }
      g = b;
    }
    if (g == 1) return 1;
  }
  if (g == 0) return std::nullopt;
  return g;
}

std::optional<float> estimate_codec(FastFieldCodecType codec, const Column<uint64_t>& normalized) {
  switch (codec) {
    case FastFieldCodecType::kBitpacked:
      return static_cast<float>(bit_width(normalized.max_value())) / 64.0f;
    case FastFieldCodecType::kLinear:
      return estimate_linear(normalized);
    case FastFieldCodecType::kBlockwiseLinear:
      return estimate_blockwise(normalized);
  }
  return std::nullopt;
}

void serialize_new(ValueIndexInfo value_index, const Column<uint64_t>& column,
                   std::span<const FastFieldCodecType> codecs, Write& out) {
  const uint64_t min = column.min_value();
  const uint64_t max = column.max_value();
  const uint32_t num_vals = column.num_vals();
  std::optional<uint64_t> gcd;
  {
    struct Shifted final : ColumnIter<uint64_t> {
      std::unique_ptr<ColumnIter<uint64_t>> in;
      uint64_t min;
      bool next(uint64_t& out) override {
        uint64_t v;
        if (!in->next(v)) return false;
        out = v - min;
        return true;
      }
    } shifted;
    shifted.in = column.iter();
    shifted.min = min;
    gcd = find_gcd(shifted);
  }
  const uint64_t divisor = gcd && *gcd > 1 ? *gcd : 1;
  const NormalizedColumn normalized(column, divisor, min, max);

  // The codec with the smallest estimate; ties keep the list's order.
  std::vector<std::pair<float, FastFieldCodecType>> estimates;
  bool warned = false;
  for (FastFieldCodecType c : codecs) {
    const std::optional<float> e = estimate_codec(c, normalized);
    if (!e) continue;
    if (std::isnan(*e)) {
      if (!warned) {
        log::warn("fastfield_codecs::serialize", "broken estimation for fast field codec {}", codec_name(c));
        warned = true;
      }
      continue;
    }
    if (*e == FLT_MAX) continue;
    estimates.emplace_back(*e, c);
  }
  std::stable_sort(estimates.begin(), estimates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (estimates.empty()) {
    throw_io(IoErrorKind::kInvalidInput,
             "Data cannot be serialized with this list of codec. " + codec_list_string(codecs));
  }
  Header h{num_vals, min, max, divisor > 1 ? std::optional<uint64_t>(divisor) : std::nullopt,
           estimates.front().second};
  std::vector<uint8_t> head;
  h.serialize(head);
  out.write_all(head);
  switch (h.codec) {
    case FastFieldCodecType::kBitpacked:
      serialize_bitpacked(normalized, out);
      break;
    case FastFieldCodecType::kLinear:
      serialize_linear(normalized, out);
      break;
    case FastFieldCodecType::kBlockwiseLinear:
      serialize_blockwise(normalized, out);
      break;
  }
  out.flush();
  std::vector<uint8_t> tail;
  append_null_index_footer(tail, value_index);
  append_format_version(tail);
  out.write_all(tail);
}

void append_format_version(std::vector<uint8_t>& out) {
  out.push_back(kFormatVersion);
  append_u16_le(out, kMagic);
}

std::pair<OwnedBytes, uint8_t> read_format_version(OwnedBytes bytes) {
  if (bytes.len() < 3) corrupt("fast field column of " + std::to_string(bytes.len()) + " bytes is too short for its footer");
  const uint16_t magic = load_u16_le(bytes.data() + bytes.len() - 2);
  if (magic != kMagic) {
    corrupt("magic number mismatch " + std::to_string(magic) + " != " + std::to_string(kMagic));
  }
  const uint8_t version = bytes[bytes.len() - 3];
  if (version > kFormatVersion) {
    corrupt("Unsupported fastfield format version: " + std::to_string(version) +
            ". Max supported version: " + std::to_string(kFormatVersion));
  }
  return {bytes.slice_to(bytes.len() - 3), version};
}

void append_null_index_footer(std::vector<uint8_t>& out, ValueIndexInfo value_index) {
  std::vector<uint8_t> f;
  f.push_back(static_cast<uint8_t>(value_index));
  f.push_back(1);  // full: every position has a value
  vint_serialize_into_vec(0, f);
  vint_serialize_into_vec(0, f);
  append_bytes(out, f);
  append_u16_le(out, static_cast<uint16_t>(f.size()));
}

std::pair<OwnedBytes, ValueIndexInfo> read_null_index_footer(OwnedBytes bytes) {
  if (bytes.len() < 2) corrupt("fast field column too short for its null-index footer");
  const uint16_t len = load_u16_le(bytes.data() + bytes.len() - 2);
  if (len > bytes.len() - 2) corrupt("null-index footer length " + std::to_string(len) + " beyond the column");
  const size_t start = bytes.len() - 2 - len;
  std::span<const uint8_t> f = bytes.as_slice().subspan(start, len);
  const uint8_t card = read_u8(f);
  if (card != 1 && card != 2) unknown_code(card);
  const uint8_t codec = read_u8(f);
  if (codec != 1) unknown_code(codec);
  read_vint(f);
  read_vint(f);
  return {bytes.slice_to(start), static_cast<ValueIndexInfo>(card)};
}

BitpackedReader::BitpackedReader(OwnedBytes data, NormalizedHeader h)
    : data_(std::move(data)), unpacker_(bit_width(h.max_value)), header_(h) {}

LinearReader LinearReader::open(OwnedBytes data, NormalizedHeader h) {
  std::span<const uint8_t> c = data.as_slice();
  Line line;
  line.slope = read_vint(c);
  line.intercept = read_vint(c);
  const uint8_t w = checked_width(read_u8(c));
  return LinearReader(data.slice_from(data.len() - c.size()), line, BitUnpacker(w), h);
}

BlockwiseLinearReader BlockwiseLinearReader::open(OwnedBytes data, NormalizedHeader h) {
  if (data.len() < 4) corrupt("block-wise linear column too short for its block records");
  const uint32_t records_len = load_u32_le(data.data() + data.len() - 4);
  if (records_len > data.len() - 4) corrupt("block-wise linear records length beyond the column");
  const size_t records_start = data.len() - 4 - records_len;
  std::span<const uint8_t> c = data.as_slice().subspan(records_start, records_len);
  const uint64_t num_blocks = (uint64_t{h.num_vals} + kBlockSize - 1) / kBlockSize;
  auto blocks = std::make_shared<std::vector<Block>>();
  // Each record takes at least three bytes: a count beyond the records cannot be honest.
  if (num_blocks > records_len / 3 + 1) corrupt("block-wise linear column holds too few block records");
  blocks->reserve(static_cast<size_t>(num_blocks));
  uint64_t offset = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    Line line;
    line.slope = read_vint(c);
    line.intercept = read_vint(c);
    const uint8_t w = checked_width(read_u8(c));
    blocks->push_back(Block{line, BitUnpacker(w), offset});
    offset += 64 * uint64_t{w};
  }
  return BlockwiseLinearReader(std::move(blocks), data.slice_to(records_start), h);
}

namespace {

template <typename T>
std::shared_ptr<const Column<T>> open_typed(OwnedBytes bytes) {
  auto [without_version, version] = read_format_version(std::move(bytes));
  (void)version;
  auto [body, card] = read_null_index_footer(std::move(without_version));
  (void)card;
  std::span<const uint8_t> c = body.as_slice();
  const Header h = Header::deserialize(c);
  OwnedBytes data = body.slice_from(body.len() - c.size());
  const NormalizedHeader nh{h.num_vals, h.normalized_max()};
  auto wrap = [&](auto reader) -> std::shared_ptr<const Column<T>> {
    using R = decltype(reader);
    if (h.gcd) {
      return std::make_shared<MonotonicMappingColumn<T, R, GcdBasevalMapping<T>>>(
          std::move(reader), GcdBasevalMapping<T>(*h.gcd, h.min_value));
    }
    return std::make_shared<MonotonicMappingColumn<T, R, BasevalMapping<T>>>(std::move(reader),
                                                                          BasevalMapping<T>{h.min_value});
  };
  switch (h.codec) {
    case FastFieldCodecType::kBitpacked:
      return wrap(BitpackedReader(std::move(data), nh));
    case FastFieldCodecType::kLinear:
      return wrap(LinearReader::open(std::move(data), nh));
    case FastFieldCodecType::kBlockwiseLinear:
      return wrap(BlockwiseLinearReader::open(std::move(data), nh));
  }
  unknown_code(static_cast<uint8_t>(h.codec));
}

}  // namespace

std::shared_ptr<const Column<uint64_t>> open_u64(OwnedBytes bytes) { return open_typed<uint64_t>(std::move(bytes)); }
std::shared_ptr<const Column<double>> open_f64(OwnedBytes bytes) { return open_typed<double>(std::move(bytes)); }

}  // namespace quorva::lumivar
