#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/error/error.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/bitset.h"
#include "lumivar/common/file_slice.h"
#include "lumivar/common/vint.h"
#include "lumivar/common/writer.h"
#include "lumivar/ownedbytes/io_error.h"
#include "lumivar/tests/golden.h"

namespace quorva::lumivar {
namespace {
namespace common_test {

using testing::golden;
using testing::hex;

template <typename F>
std::string io_message(F&& f, IoErrorKind* kind = nullptr) {
  try {
    f();
  } catch (const errors::Error& e) {
    const IoError* io = find_io_error(e);
    if (!io) return "not an io error: " + e.chain();
    if (kind) *kind = io->kind();
    return io->message();
  }
  return "no error";
}

TEST(VInt, GoldenForms) {
  std::vector<uint8_t> out;
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{300}, uint64_t{0xFFFFFFFF},
                     std::numeric_limits<uint64_t>::max()}) {
    vint_serialize_into_vec(v, out);
  }
  append_len_prefixed(out, "abc");
  append_len_prefixed(out, "");
  const uint64_t list[] = {1, 200};
  append_vint_list(out, list);
  EXPECT_EQ(hex(out), hex(golden("vints")));

  // Read back in the same order.
  std::span<const uint8_t> c(out);
  EXPECT_EQ(read_vint(c), 0u);
  EXPECT_EQ(read_vint(c), 127u);
  EXPECT_EQ(read_vint(c), 128u);
  EXPECT_EQ(read_vint(c), 300u);
  EXPECT_EQ(read_vint(c), 0xFFFFFFFFu);
  EXPECT_EQ(read_vint(c), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(read_len_prefixed(c), "abc");
  EXPECT_EQ(read_len_prefixed(c), "");
  EXPECT_EQ(read_vint_list(c), (std::vector<uint64_t>{1, 200}));
  EXPECT_TRUE(c.empty());
}

TEST(VInt, RoundTripsAtEveryLength) {
  for (unsigned bits = 0; bits <= 64; ++bits) {
    for (uint64_t v : {bits == 0 ? 0 : (uint64_t{1} << (bits - 1)),
                       bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1}) {
      uint8_t buf[10];
      const size_t n = vint_serialize_into(v, buf);
      EXPECT_EQ(n, vint_len(v));
      std::span<const uint8_t> c(buf, n);
      EXPECT_EQ(read_vint(c), v);
      EXPECT_TRUE(c.empty());
      for (size_t i = 0; i + 1 < n; ++i) EXPECT_FALSE(buf[i] & 0x80);
      EXPECT_TRUE(buf[n - 1] & 0x80);
      if (v <= 0xFFFFFFFF) {
        uint8_t b32[5];
        ASSERT_EQ(serialize_vint_u32(static_cast<uint32_t>(v), b32), n);
        EXPECT_EQ(read_u32_vint_no_advance(std::span<const uint8_t>(b32, n)).first, v);
      }
    }
  }
  for (unsigned bits : {0u, 7u, 64u, 100u, 127u, 128u}) {
    const u128 v = bits == 128 ? ~u128{0} : (u128{1} << bits) - 1;
    std::vector<uint8_t> out;
    serialize_vint_u128(v, out);
    std::span<const uint8_t> c(out);
    EXPECT_TRUE(read_vint_u128(c) == v);
  }
}

TEST(VInt, MalformedInputs) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool u32;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, false, "Reach end of buffer while reading VInt"},
      {{0x05, 0x05}, false, "Reach end of buffer while reading VInt"},
      {std::vector<uint8_t>(10, 0x00), false, "Corrupted data. Invalid VInt 64"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, true, "Corrupted data. Invalid VInt 32"},
      {{0x00}, true, "Corrupted data. Invalid VInt 32"},
  };
  for (const auto& c : cases) {
    IoErrorKind kind{};
    const std::string msg = io_message(
        [&] {
          std::span<const uint8_t> s(c.bytes);
          if (c.u32) {
            read_u32_vint(s);
          } else {
            read_vint(s);
          }
        },
        &kind);
    EXPECT_EQ(msg, c.message) << hex(c.bytes);
    EXPECT_EQ(kind, IoErrorKind::kInvalidData);
  }
  // The three extra bits of a fifth byte are dropped.
  const uint8_t five[] = {0x7F, 0x7F, 0x7F, 0x7F, 0xFF};
  EXPECT_EQ(read_u32_vint_no_advance(five), (std::pair<uint32_t, size_t>{0xFFFFFFFF, 5}));
  // A tenth byte contributes only its lowest bit.
  const uint8_t ten[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  std::span<const uint8_t> t(ten);
  EXPECT_EQ(read_vint(t), uint64_t{1} << 63);
  // Fixed-width reads past the end.
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(io_message([&] {
              std::span<const uint8_t> s(three);
              read_u32_le(s);
            }),
            "failed to fill whole buffer");
}

TEST(CountingWriter, CountsNestedAndBuffered) {
  std::vector<uint8_t> sink;
  auto vec = std::make_unique<VecWriter>(sink);
  BufWriter buf(std::move(vec));
  CountingWriter outer(&buf);
  CountingWriter inner(&outer);
  inner.write_vint(300);
  inner.write_u64_le(7);
  EXPECT_EQ(inner.written_bytes(), 10u);
  EXPECT_EQ(outer.written_bytes(), 10u);
  EXPECT_TRUE(sink.empty());  // still in the 8192-byte buffer
  buf.terminate_ref();
  EXPECT_EQ(sink.size(), 10u);
  // Large writes bypass the buffer without reordering.
  std::vector<uint8_t> big(20000, 0xAB);
  std::vector<uint8_t> sink2;
  BufWriter b2(std::make_unique<VecWriter>(sink2));
  b2.write_u8(1);
  b2.write_all(big);
  b2.write_u8(2);
  b2.terminate_ref();
  ASSERT_EQ(sink2.size(), 20002u);
  EXPECT_EQ(sink2.front(), 1);
  EXPECT_EQ(sink2[1], 0xAB);
  EXPECT_EQ(sink2.back(), 2);
}

TEST(FileSlice, RangesAndRefusals) {
  std::vector<uint8_t> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  FileSlice f = FileSlice::from_vec(bytes);
  auto [body, tail] = f.split_from_end(8);
  EXPECT_EQ(body.len(), 12u);
  EXPECT_EQ(tail.len(), 8u);
  EXPECT_EQ(tail.handle(), f.handle());
  EXPECT_EQ(tail.read_bytes()[0], 12);
  FileSlice mid = f.slice(5, 15).slice_from(2);
  EXPECT_EQ(mid.read_bytes().as_slice()[0], 7);
  EXPECT_EQ(mid.read_bytes_slice(0, 8).len(), 8u);
  EXPECT_EQ(io_message([&] { mid.read_bytes_slice(0, 9); }),
            "end of requested range exceeds the fileslice length (9 > 8)");
  EXPECT_EQ(io_message([&] { f.slice(21, 21); }), "assertion failed: start <= orig_range.end");
  EXPECT_EQ(io_message([&] { f.slice(5, 4); }), "assertion failed: end >= start");
  EXPECT_EQ(io_message([&] { f.slice(5, 21); }), "assertion failed: end <= orig_range.end");
  EXPECT_EQ(io_message([&] { f.slice(~uint64_t{0} - 1, ~uint64_t{0}); }),
            "assertion failed: start <= orig_range.end");
  EXPECT_EQ(FileSlice::empty().len(), 0u);
  EXPECT_EQ(OwnedBytes(std::vector<uint8_t>{1, 2, 3}).debug_string(), "OwnedBytes([1, 2, 3], len=3)");
  EXPECT_EQ(OwnedBytes(std::vector<uint8_t>(12, 9)).debug_string(),
            "OwnedBytes([9, 9, 9, 9, 9, 9, 9, 9, 9, 9], len=12)");
}

TEST(BitSet, FileFormAndFullSets) {
  BitSet s(10);
  for (uint32_t e : {0u, 3u, 9u}) s.insert(e);
  std::vector<uint8_t> out;
  s.serialize(out);
  EXPECT_EQ(hex(out), hex(golden("bitset")));
  std::span<const uint8_t> c(out);
  BitSet back = BitSet::deserialize(c);
  EXPECT_EQ(back.len(), 3u);
  EXPECT_TRUE(back.contains(9));
  EXPECT_FALSE(back.contains(10));

  struct Full {
    uint32_t max;
    std::vector<uint64_t> buckets;
  };
  for (const Full& f : {Full{0, {}}, Full{64, {~uint64_t{0}}}, Full{65, {~uint64_t{0}, 1}}}) {
    BitSet full = BitSet::with_max_value_and_full(f.max);
    EXPECT_EQ(full.buckets(), f.buckets);
    EXPECT_EQ(full.len(), f.max);
  }
}

TEST(BitSet, ShortFilesAreRefused) {
  // A header claiming 128 elements with no bucket bytes must not read as an empty set: that would
  // silently delete (or revive) documents.
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{0x80, 0, 0, 0}, std::vector<uint8_t>{0x80, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
        std::vector<uint8_t>{0x80, 0}}) {
    IoErrorKind kind{};
    EXPECT_EQ(io_message(
                  [&] {
                    std::span<const uint8_t> c(bytes);
                    BitSet::deserialize(c);
                  },
                  &kind),
              "failed to fill whole buffer");
    EXPECT_EQ(kind, IoErrorKind::kUnexpectedEof);
  }
}

TEST(ReadOnlyBitSet, OpenIntersectAndBuckets) {
  BitSet a(130), b(130);
  for (uint32_t e : {0u, 64u, 129u, 5u}) a.insert(e);
  for (uint32_t e : {64u, 129u, 6u}) b.insert(e);
  std::vector<uint8_t> fa, fb;
  a.serialize(fa);
  b.serialize(fb);
  auto ra = ReadOnlyBitSet::open(OwnedBytes(fa));
  auto rb = ReadOnlyBitSet::open(OwnedBytes(fb));
  auto both = intersect_bitsets(ra, rb);
  EXPECT_EQ(both.iter(), (std::vector<uint32_t>{64, 129}));
  EXPECT_EQ(both.len(), 2u);
  EXPECT_EQ(both.first_non_empty_bucket(0), 1u);
  EXPECT_EQ(both.first_non_empty_bucket(3), std::nullopt);

  BitSet sparse(192);
  sparse.insert(130);
  std::vector<uint8_t> fs;
  sparse.serialize(fs);
  auto rs = ReadOnlyBitSet::open(OwnedBytes(fs));
  EXPECT_EQ(rs.first_non_empty_bucket(0), 2u);
  EXPECT_EQ(rs.first_non_empty_bucket(2), 2u);
  EXPECT_EQ(rs.first_non_empty_bucket(3), std::nullopt);

  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{1, 0}, std::vector<uint8_t>{1, 0, 0, 0, 1, 2, 3},
        std::vector<uint8_t>{0x41, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}}) {
    IoErrorKind kind{};
    io_message([&] { ReadOnlyBitSet::open(OwnedBytes(bad)); }, &kind);
    EXPECT_EQ(kind, IoErrorKind::kInvalidData) << hex(bad);
  }
}

}  // namespace common_test
}  // namespace
}  // namespace quorva::lumivar
