#include "sync_types/timestamp.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/error/error.h"
#include "value/base64.h"

namespace quorva::sync_types {

namespace {

using errors::Error;

constexpr const char* kIntegerRange = "out of range integral type conversion attempted";

}  // namespace

Timestamp Timestamp::from_i64(int64_t nanos) {
  if (nanos < 0) throw Error(kIntegerRange);
  return Timestamp(static_cast<uint64_t>(nanos));
}

Timestamp Timestamp::from_u64(uint64_t nanos) {
  if (nanos > kMaxNanos) throw Error(fmt::format("ts {} too large", nanos));
  return Timestamp(nanos);
}

Timestamp Timestamp::from_unix_nanos(__int128 nanos) {
  if (nanos < 0) {
    throw Error("second time provided was later than self").context("SystemTime before 1970");
  }
  if (nanos > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    throw Error(kIntegerRange).context("SystemTime past 2262");
  }
  return from_u64(static_cast<uint64_t>(nanos));
}

std::chrono::system_clock::time_point Timestamp::to_system_time() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(nanos_))));
}

Timestamp Timestamp::from_json(const json::Value& v) {
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    if (n.kind() == json::NumberKind::kSigned) throw Error(kIntegerRange);
    if (n.kind() == json::NumberKind::kUnsigned) {
      if (auto u = n.as_u64(); u && *u <= kMaxNanos) return Timestamp(*u);
    }
  }
  throw Error("value is not timestamp");
}

Timestamp Timestamp::add(Duration d) const {
  auto dn = d.as_nanos_u64();
  uint64_t sum;
  if (!dn || __builtin_add_overflow(nanos_, *dn, &sum)) {
    throw Error(fmt::format("timestamp {} + {} overflow u64", display(), d.debug_string()));
  }
  if (sum > kMaxNanos) {
    throw Error(fmt::format("timestamp {} + {} overflow i64", display(), d.debug_string()));
  }
  return Timestamp(sum);
}

Timestamp Timestamp::sub(Duration d) const {
  auto dn = d.as_nanos_u64();
  if (dn && nanos_ > *dn) return Timestamp(nanos_ - *dn);
  throw Error(fmt::format("timestamp {} already greater than {}", display(), d.debug_string()));
}

Timestamp Timestamp::succ() const {
  if (nanos_ == kMaxNanos) throw Error(fmt::format("timestamp {} already at max", display()));
  return Timestamp(nanos_ + 1);
}

Timestamp Timestamp::pred() const {
  if (nanos_ == 0) throw Error(fmt::format("timestamp {} already at min", display()));
  return Timestamp(nanos_ - 1);
}

double Timestamp::secs_since_f64(Timestamp earlier) const {
  auto secs = [](uint64_t n) {
    return static_cast<double>(n / 1'000'000'000) + static_cast<double>(n % 1'000'000'000) / 1e9;
  };
  if (nanos_ >= earlier.nanos_) return secs(nanos_ - earlier.nanos_);
  return -secs(earlier.nanos_ - nanos_);
}

std::string u64_to_string(uint64_t v) {
  std::array<uint8_t, 8> bytes;
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return value::base64::encode_standard(bytes);
}

uint64_t string_to_u64(std::string_view text) {
  std::vector<uint8_t> bytes = value::base64::decode_standard(text);
  if (bytes.size() != 8) throw Error("u64 must be 8 bytes");
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return v;
}

}  // namespace quorva::sync_types
