#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lumivar/bitpacker/bitpacker.h"
#include "lumivar/tests/golden.h"

namespace quorva::lumivar {
namespace {
namespace bitpacker_test {

using testing::golden;
using testing::hex;

TEST(BitPacker, GoldenAndSmallForms) {
  std::vector<uint8_t> out;
  BitPacker p;
  for (uint64_t v : {1, 2, 3}) p.write(v, 2, out);
  p.close(out);
  EXPECT_EQ(hex(out), hex(golden("bitpacker")));

  out.clear();
  p.write(~uint64_t{0}, 64, out);
  p.write(~uint64_t{0}, 64, out);
  p.close(out);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0xFF));

  out.clear();
  p.write(5, 3, out);
  p.close(out);
  EXPECT_EQ(out, std::vector<uint8_t>{0x05});

  out.clear();
  p.close(out);
  EXPECT_TRUE(out.empty());
}

TEST(BitUnpacker, FastAndSlowPaths) {
  const std::vector<uint8_t> data = {0x21, 0x43, 0x65};
  BitUnpacker u(4);
  EXPECT_EQ(u.get(0, data), 1u);
  EXPECT_EQ(u.get(5, data), 6u);
  EXPECT_EQ(u.get(100, data), 0u);  // past the end reads zeros, never out of bounds
  EXPECT_TRUE(BitUnpacker::is_valid_width(0));
  EXPECT_TRUE(BitUnpacker::is_valid_width(56));
  EXPECT_TRUE(BitUnpacker::is_valid_width(64));
  EXPECT_FALSE(BitUnpacker::is_valid_width(57));
  EXPECT_FALSE(BitUnpacker::is_valid_width(63));
  EXPECT_DEATH(BitUnpacker(57), "num_bits <= 7 \\* 8");
}

TEST(BitPacker, RoundTripsEveryWidth) {
  std::mt19937_64 rng(42);
  for (unsigned w = 0; w <= 64; ++w) {
    if (!BitUnpacker::is_valid_width(w)) continue;
    const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    std::vector<uint64_t> values(301);
    for (auto& v : values) v = rng() & mask;
    std::vector<uint8_t> out;
    BitPacker p;
    for (uint64_t v : values) p.write(v, static_cast<uint8_t>(w), out);
    p.close(out);
    EXPECT_EQ(out.size(), (values.size() * w + 7) / 8);
    BitUnpacker u(static_cast<uint8_t>(w));
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(u.get(i, out), values[i]) << w << " " << i;
  }
}

TEST(BitUnpacker, AddressesBeyondTwoToThe32Bits) {
  // 67,108,864 values of width 64 take 2^32 bits: the index times the width must not wrap in 32
  // bits. Only the bytes around the probed values are real; the rest reads as zeros.
  const uint64_t idx = 67108864 + 3;
  const uint64_t byte = idx * 64 / 8;
  std::vector<uint8_t> data(byte + 8, 0);
  for (int i = 0; i < 8; ++i) data[byte + i] = static_cast<uint8_t>(0x11 * (i + 1));
  BitUnpacker u(64);
  EXPECT_EQ(u.get(idx, data), 0x8877665544332211u);
  EXPECT_EQ(u.get(3, data), 0u);
}

TEST(BlockedBitpacker, BlocksAndPending) {
  BlockedBitpacker b;
  for (uint64_t i = 0; i < 129; ++i) b.add(1000 + i * 3);
  EXPECT_EQ(b.len(), 129u);
  EXPECT_EQ(b.get(128), 1000u + 128 * 3);
  for (uint64_t i = 0; i < 129; ++i) ASSERT_EQ(b.get(i), 1000 + i * 3);
  std::vector<uint64_t> all;
  b.for_each([&](uint64_t v) { all.push_back(v); });
  ASSERT_EQ(all.size(), 129u);
  EXPECT_EQ(all[127], 1000u + 127 * 3);

  BlockedBitpacker constant;
  for (int i = 0; i < 128; ++i) constant.add(77);
  EXPECT_EQ(constant.mem_usage() > 0, true);
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(constant.get(i), 77u);

  BlockedBitpacker wide;
  wide.add(0);
  wide.add(~uint64_t{0});
  for (int i = 0; i < 126; ++i) wide.add(5);
  EXPECT_EQ(wide.get(1), ~uint64_t{0});
  EXPECT_EQ(wide.get(0), 0u);
  EXPECT_EQ(wide.get(127), 5u);
}

}  // namespace bitpacker_test
}  // namespace
}  // namespace quorva::lumivar
