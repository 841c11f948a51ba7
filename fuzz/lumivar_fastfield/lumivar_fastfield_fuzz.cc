// Fuzz target for fast-field columns. The input is used two ways:
// - as a 64-bit column file (read as u64 and as f64) and as a 128-bit column file: opening fails
//   with an `errors::Error` or gives a column whose values and range queries can be read
//   without reading outside the input;
// - as values (8 bytes each, and 16 bytes each): written as columns and read back, every value
//   must come back, and range queries must agree with a scan.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error/error.h"
#include "lumivar/fastfield_codecs/codecs.h"
#include "lumivar/fastfield_codecs/compact_space.h"

namespace {

using namespace quorva::lumivar;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename C>
void walk(const C& col) {
  const uint32_t n = std::min<uint32_t>(col->num_vals(), 5000);
  for (uint32_t i = 0; i < n; ++i) col->get_val(i);
  std::vector<uint32_t> out;
  col->get_docids_for_value_range(col->min_value(), col->max_value(), 0, n, out);
}

void read_as_columns(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    walk(open_u64(OwnedBytes(bytes)));
  } catch (const quorva::errors::Error&) {
  }
  try {
    walk(open_f64(OwnedBytes(bytes)));
  } catch (const quorva::errors::Error&) {
  }
  try {
    walk(open_u128(OwnedBytes(bytes)));
  } catch (const quorva::errors::Error&) {
  }
}

void round_trip(const uint8_t* data, size_t size) {
  std::vector<uint64_t> values;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    // Small spreads and large ones: shift the value by its own low bits.
    values.push_back(v >> (v & 63));
  }
  std::vector<uint8_t> out;
  VecWriter w(out);
  serialize_new(ValueIndexInfo::kSingleValue, VecColumn<uint64_t>::from_values(values), kAllCodecs, w);
  auto col = open_u64(OwnedBytes(out));
  check(col->num_vals() == values.size());
  for (uint32_t i = 0; i < values.size(); ++i) check(col->get_val(i) == values[i]);
  if (!values.empty()) {
    uint64_t lo = values.front(), hi = values.back();
    if (lo > hi) std::swap(lo, hi);
    std::vector<uint32_t> got, want;
    col->get_docids_for_value_range(lo, hi, 0, static_cast<uint32_t>(values.size()), got);
    for (uint32_t i = 0; i < values.size(); ++i) {
      if (values[i] >= lo && values[i] <= hi) want.push_back(i);
    }
    check(got == want);
  }
  std::vector<u128> wide;
  for (size_t i = 0; i + 16 <= size; i += 16) {
    u128 v;
    std::memcpy(&v, data + i, 16);
    wide.push_back(v >> (static_cast<unsigned>(v) & 127));
  }
  std::vector<uint8_t> out2;
  VecWriter w2(out2);
  serialize_u128_new(
      ValueIndexInfo::kSingleValue, [&](const std::function<void(u128)>& f) { for (u128 v : wide) f(v); },
      static_cast<uint32_t>(wide.size()), w2);
  auto c2 = open_u128(OwnedBytes(out2));
  for (uint32_t i = 0; i < wide.size(); ++i) check(c2->get_val(i) == wide[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_as_columns(data, size);
  if (size <= 16384) {
    try {
      round_trip(data, size);
    } catch (const quorva::errors::Error&) {
      // A covered range of 2^64 values or more cannot be numbered: the writer refuses it.
    }
  }
  return 0;
}
