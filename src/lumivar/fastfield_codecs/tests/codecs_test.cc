#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/error/error.h"
#include "lumivar/common/binary.h"
#include "lumivar/fastfield_codecs/codecs.h"
#include "lumivar/fastfield_codecs/compact_space.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"
#include "lumivar/ownedbytes/io_error.h"
#include "lumivar/tests/golden.h"

namespace quorva::lumivar {
namespace {
namespace codecs_test {

using testing::golden;
using testing::hex;

std::vector<uint8_t> write_column(const std::vector<uint64_t>& values,
                                  std::span<const FastFieldCodecType> codecs = kAllCodecs) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  serialize_new(ValueIndexInfo::kSingleValue, VecColumn<uint64_t>::from_values(values), codecs, w);
  return out;
}

FastFieldCodecType codec_of(const std::vector<uint8_t>& file) {
  std::span<const uint8_t> c(file);
  return Header::deserialize(c).codec;
}

std::string io_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    if (auto* io = find_io_error(e)) return io->message();
    return e.chain();
  }
  return "no error";
}

TEST(FastFieldColumn, GoldenConstantColumn) {
  const auto file = write_column({5, 5, 5});
  EXPECT_EQ(hex(file), hex(golden("column_555")));
  auto col = open_u64(OwnedBytes(file));
  EXPECT_EQ(col->num_vals(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(col->get_val(i), 5u);
  EXPECT_EQ(col->min_value(), 5u);
  EXPECT_EQ(col->max_value(), 5u);
}

TEST(FastFieldColumn, RoundTripsThroughEachCodec) {
  std::mt19937_64 rng(3);
  std::vector<std::vector<uint64_t>> columns;
  columns.push_back({});
  columns.push_back({0});
  columns.push_back({100, 110, 130});
  columns.push_back({0, 7});
  {
    std::vector<uint64_t> falling;
    for (uint64_t i = 0; i < 3000; ++i) falling.push_back(1000000 - i * 10 + rng() % 3);
    columns.push_back(falling);
  }
  {
    std::vector<uint64_t> linear;
    for (uint64_t i = 0; i < 12000; ++i) linear.push_back(5000 + i * 7 + rng() % 5);
    columns.push_back(linear);
  }
  {
    std::vector<uint64_t> wide;
    for (int i = 0; i < 700; ++i) wide.push_back(rng());
    wide.push_back(0);
    wide.push_back(~uint64_t{0});
    columns.push_back(wide);
  }
  {
    std::vector<uint64_t> wrap;  // residuals wrap modulo 2^64
    for (uint64_t i = 0; i < 6000; ++i) wrap.push_back(i % 2 ? ~uint64_t{0} - i : i);
    columns.push_back(wrap);
  }
  const std::vector<std::vector<FastFieldCodecType>> codec_sets = {
      {FastFieldCodecType::kBitpacked},
      {FastFieldCodecType::kLinear},
      {FastFieldCodecType::kBlockwiseLinear},
      {std::begin(kAllCodecs), std::end(kAllCodecs)}};
  for (const auto& values : columns) {
    for (const auto& codecs : codec_sets) {
      const bool linear_only = codecs.size() == 1 && codecs[0] == FastFieldCodecType::kLinear;
      const bool blockwise_only = codecs.size() == 1 && codecs[0] == FastFieldCodecType::kBlockwiseLinear;
      if ((linear_only && values.size() < 3) || (blockwise_only && values.size() < 5120)) {
        EXPECT_EQ(io_message([&] { write_column(values, codecs); }),
                  "Data cannot be serialized with this list of codec. " + codec_list_string(codecs));
        continue;
      }
      const auto file = write_column(values, codecs);
      if (codecs.size() == 1) {
        EXPECT_EQ(codec_of(file), codecs[0]);
      }
      auto col = open_u64(OwnedBytes(file));
      ASSERT_EQ(col->num_vals(), values.size());
      for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(col->get_val(i), values[i]) << i;
      std::vector<uint64_t> range(values.size() / 2);
      col->get_range(values.size() / 4, range);
      for (size_t k = 0; k < range.size(); ++k) ASSERT_EQ(range[k], values[values.size() / 4 + k]);
    }
  }
}

TEST(FastFieldColumn, GcdHeaderAndChoice) {
  struct Case {
    std::vector<uint64_t> values;
    uint64_t stored_gcd;
  };
  for (const Case& c : {Case{{100, 110, 130}, 10}, Case{{0, 7}, 7}, Case{{1, 2, 3}, 0}, Case{{4, 4}, 0}}) {
    const auto file = write_column(c.values);
    std::span<const uint8_t> cur(file);
    read_vint(cur);
    read_vint(cur);
    read_vint(cur);
    EXPECT_EQ(read_vint(cur), c.stored_gcd);
  }
  // Ties keep the list's order.
  std::vector<uint64_t> two = {3, 9, 15, 21};
  const FastFieldCodecType lb[] = {FastFieldCodecType::kLinear, FastFieldCodecType::kBitpacked};
  const FastFieldCodecType bl[] = {FastFieldCodecType::kBitpacked, FastFieldCodecType::kLinear};
  // Normalised 0,1,2,3: bitpacked 2/64, linear (0*4+64)/(64*4) = 0.25: bitpacked wins either way.
  EXPECT_EQ(codec_of(write_column(two, lb)), FastFieldCodecType::kBitpacked);
  EXPECT_EQ(codec_of(write_column({8, 8, 8, 8}, bl)), FastFieldCodecType::kBitpacked);
  // A long straight line: linear beats bitpacked.
  std::vector<uint64_t> line;
  for (uint64_t i = 0; i < 1000; ++i) line.push_back(i * 1000);
  EXPECT_EQ(codec_of(write_column(line, bl)), FastFieldCodecType::kLinear);
  // 5119 values never get the block-wise codec.
  std::vector<uint64_t> steps(5119);
  for (size_t i = 0; i < steps.size(); ++i) steps[i] = (i / 512) * 100000 + i % 7;
  EXPECT_NE(codec_of(write_column(steps)), FastFieldCodecType::kBlockwiseLinear);
  steps.push_back(5119 / 512 * 100000 + 3);
  EXPECT_EQ(codec_of(write_column(steps)), FastFieldCodecType::kBlockwiseLinear);
}

TEST(FastFieldColumn, DamagedFilesAreRefused) {
  auto good = write_column({1, 2, 3, 4});
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto with = [&](auto f) {
    auto b = good;
    f(b);
    return b;
  };
  const std::vector<Case> cases = {
      {with([](auto& b) { b.back() = 0x11; }), "magic number mismatch 4591 != 4335"},
      {with([](auto& b) { b[b.size() - 3] = 2; }), "Unsupported fastfield format version: 2. Max supported version: 1"},
      {with([](auto& b) { b[b.size() - 9] = 3; }), "Unknown code `3.`"},
      {with([](auto& b) { b[4] = 9; }), "Unknown code `9.`"},
      {{0x10}, "fast field column of 1 bytes is too short for its footer"},
      {{0x01, 0xEF, 0x10}, "fast field column too short for its null-index footer"},
      {{0xFF, 0xFF, 0x01, 0xEF, 0x10}, "null-index footer length 65535 beyond the column"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_message([&] { open_u64(OwnedBytes(c.bytes)); }), c.message) << hex(c.bytes);
  // Version 0 reads like version 1.
  auto v0 = with([](auto& b) { b[b.size() - 3] = 0; });
  EXPECT_EQ(open_u64(OwnedBytes(v0))->get_val(3), 4u);
  // Every truncation fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_THROW(open_u64(OwnedBytes(cut)), errors::Error);
  }
}

TEST(MonotonicMapping, RangeQueriesInStoredTerms) {
  // min 100, gcd 10: stored 0..=3 for 100, 110, 120, 130.
  auto col = open_u64(OwnedBytes(write_column({100, 130, 110, 120, 130})));
  auto query = [&](uint64_t lo, uint64_t hi, uint32_t s = 0, uint32_t e = 100) {
    std::vector<uint32_t> out = {999};
    col->get_docids_for_value_range(lo, hi, s, e, out);
    out.erase(out.begin());
    return out;
  };
  EXPECT_EQ(query(95, 131), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(query(101, 109), std::vector<uint32_t>{});
  EXPECT_EQ(query(130, 130), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(query(0, 99), std::vector<uint32_t>{});
  EXPECT_EQ(query(131, 500), std::vector<uint32_t>{});
  EXPECT_EQ(query(95, 131, 2, 4), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(query(95, 131, 7, 9), std::vector<uint32_t>{});

  auto base = open_u64(OwnedBytes(write_column({1000, 1001, 1003})));
  std::vector<uint32_t> out;
  base->get_docids_for_value_range(0, 999, 0, 3, out);
  EXPECT_TRUE(out.empty());
  base->get_docids_for_value_range(0, 1000, 0, 3, out);
  EXPECT_EQ(out, std::vector<uint32_t>{0});

  // f64 through the float image.
  const std::vector<double> floats = {-2.0, -1.5, -0.0, 0.0, 1.0, 2.0, 2.5};
  std::vector<uint64_t> images;
  for (double d : floats) images.push_back(f64_to_u64(d));
  auto fcol = open_f64(OwnedBytes(write_column(images)));
  for (size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(std::signbit(fcol->get_val(static_cast<uint32_t>(i))), std::signbit(floats[i]));
    EXPECT_EQ(fcol->get_val(static_cast<uint32_t>(i)), floats[i]);
  }
  std::vector<uint32_t> f;
  fcol->get_docids_for_value_range(-1.5, 2.0, 0, 7, f);
  EXPECT_EQ(f, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  f.clear();
  fcol->get_docids_for_value_range(0.0, 0.0, 0, 7, f);
  EXPECT_EQ(f, std::vector<uint32_t>{3});  // a stored -0.0 is not +0.0
  EXPECT_EQ(i64_to_u64(-1), (uint64_t{1} << 63) - 1);
  EXPECT_EQ(f64_to_u64(-0.0), (uint64_t{1} << 63) - 1);
  EXPECT_EQ(f64_to_u64(0.0), uint64_t{1} << 63);
}

TEST(U64Divider, AgreesWithDivision) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> divisors = {1, 2, 3, 7, 10, 641, (uint64_t{1} << 32) + 1, (uint64_t{1} << 63) + 5,
                                    ~uint64_t{0}};
  for (int i = 0; i < 50; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (uint64_t d : divisors) {
    const U64Divider div(d);
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, d - 1, d, d + 1, ~uint64_t{0}, ~uint64_t{0} - 1}) {
      ASSERT_EQ(div.divide(n), n / d) << n << " / " << d;
    }
    for (int k = 0; k < 200; ++k) {
      const uint64_t n = rng();
      ASSERT_EQ(div.divide(n), n / d) << n << " / " << d;
    }
  }
}

std::vector<uint8_t> write_u128(const std::vector<u128>& values) {
  std::vector<uint8_t> out;
  VecWriter w(out);
  serialize_u128_new(
      ValueIndexInfo::kSingleValue, [&](const std::function<void(u128)>& f) { for (u128 v : values) f(v); },
      static_cast<uint32_t>(values.size()), w);
  return out;
}

TEST(CompactSpace, GoldenFiles) {
  EXPECT_EQ(hex(write_u128({10, 11, 12, 1000, 1001})), hex(golden("compact_space_5")));
  EXPECT_EQ(hex(write_u128({10, 10, 11, 12, 1000, 1001})), hex(golden("compact_space_6")));
  auto col = open_u128(OwnedBytes(golden("compact_space_6")));
  const std::vector<u128> expect = {10, 10, 11, 12, 1000, 1001};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(col->get_val(i) == expect[i]);
  auto query = [&](u128 lo, u128 hi) {
    std::vector<uint32_t> out;
    col->get_docids_for_value_range(lo, hi, 0, 6, out);
    return out;
  };
  EXPECT_EQ(query(11, 1000), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(query(13, 999), std::vector<uint32_t>{});
  EXPECT_EQ(query(500, 1001), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(query(5, 12), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(query(12, 11), std::vector<uint32_t>{});
}

TEST(CompactSpace, EdgeSpaces) {
  const u128 max = ~u128{0};
  struct Case {
    std::vector<u128> values;
    size_t ranges;
  };
  const std::vector<Case> cases = {
      {{}, 1},
      {{max}, 1},
      {{0, max}, 2},
      {{10, 13}, 1},  // fewer than 3 missing values never make a blank
      {{5, 5, 5}, 1},
  };
  for (const auto& c : cases) {
    const auto file = write_u128(c.values);
    auto col = open_u128(OwnedBytes(file));
    ASSERT_EQ(col->num_vals(), c.values.size());
    for (uint32_t i = 0; i < c.values.size(); ++i) EXPECT_TRUE(col->get_val(i) == c.values[i]);
    OwnedBytes b(file);
    auto [v, ver] = read_format_version(b);
    auto [body, card] = read_null_index_footer(v);
    std::span<const uint8_t> cur = body.as_slice();
    read_vint(cur);
    read_u8(cur);
    auto d = CompactSpaceDecompressor::open(body.slice_from(body.len() - cur.size()));
    EXPECT_EQ(d.space().ranges().size(), c.ranges);
  }
  // The single value 2^128 - 1: compact number 1.
  const auto file = write_u128({max});
  std::vector<u128> distinct = {max};
  auto space = get_compact_space(distinct, 1, 36);
  ASSERT_EQ(space.ranges().size(), 1u);
  EXPECT_TRUE(space.ranges()[0].start == max);
  EXPECT_EQ(std::get<uint64_t>(space.u128_to_compact(max)), 1u);
  auto empty = get_compact_space({}, 0, 36);
  EXPECT_EQ(empty.amplitude_compact_space(), 1u);
}

TEST(CompactSpace, RandomIpLikeValuesRoundTrip) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<u128> values;
    const int n = 1 + static_cast<int>(rng() % 300);
    const u128 base = (static_cast<u128>(rng()) << 64) | rng();
    for (int i = 0; i < n; ++i) {
      const u128 v = rng() % 4 == 0 ? (static_cast<u128>(rng()) << 64) | rng() : base + rng() % 5000;
      values.push_back(v);
    }
    auto col = open_u128(OwnedBytes(write_u128(values)));
    for (uint32_t i = 0; i < values.size(); ++i) ASSERT_TRUE(col->get_val(i) == values[i]);
    // Range queries agree with a scan.
    for (int q = 0; q < 10; ++q) {
      u128 lo = values[rng() % values.size()], hi = values[rng() % values.size()];
      if (lo > hi) std::swap(lo, hi);
      if (q % 3 == 0) lo += 1;
      std::vector<uint32_t> got, want;
      col->get_docids_for_value_range(lo, hi, 0, static_cast<uint32_t>(values.size()), got);
      for (uint32_t i = 0; i < values.size(); ++i) {
        if (values[i] >= lo && values[i] <= hi) want.push_back(i);
      }
      ASSERT_EQ(got, want);
    }
  }
}

}  // namespace codecs_test
}  // namespace
}  // namespace quorva::lumivar
