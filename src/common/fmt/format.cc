#include "common/fmt/format.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>

namespace quorva::common::format {

namespace {

struct Unit {
  std::string_view name;
  uint64_t size;
  // The step at which a count has exactly one decimal in this unit: a half for binary units
  // (whose tenths are not whole bytes), a tenth for decimal ones.
  uint64_t step;
};

constexpr std::array<Unit, 6> kUnits = {{
    {"GiB", uint64_t{1} << 30, uint64_t{1} << 29},
    {"GB", 1'000'000'000, 100'000'000},
    {"MiB", uint64_t{1} << 20, uint64_t{1} << 19},
    {"MB", 1'000'000, 100'000},
    {"KiB", uint64_t{1} << 10, uint64_t{1} << 9},
    {"KB", 1'000, 100},
}};

std::string u128_to_string(unsigned __int128 v) {
  if (v == 0) return "0";
  char buf[40];
  size_t at = sizeof buf;
  while (v > 0) {
    buf[--at] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + at, sizeof buf - at);
}

}  // namespace

std::string format_bytes(uint64_t bytes) {
  if (bytes == 0) return "0 bytes";
  if (bytes >= 1000) {
    for (const Unit& u : kUnits) {
      if (u.size > bytes) continue;
      if (bytes % u.size == 0) return fmt::format("{} {}", bytes / u.size, u.name);
      if (bytes % u.step == 0) {
        // count * 10 can pass 2^64 for the largest counts; widen instead of wrapping.
        auto tenths = static_cast<unsigned __int128>(bytes) * 10 / u.size;
        return fmt::format("{}.{} {}", bytes / u.size, static_cast<unsigned>(tenths % 10), u.name);
      }
    }
  }
  return fmt::format("{} bytes", bytes);
}

std::string format_duration(Duration d) {
  unsigned __int128 ms = static_cast<unsigned __int128>(d.secs) * 1000 + d.nanos / 1'000'000;
  if (ms == 0) return "0ms";
  if (ms < 1000) return u128_to_string(ms) + "ms";
  if (ms % 1000 == 0) {
    unsigned __int128 secs = ms / 1000;
    return secs == 1 ? "1 second" : u128_to_string(secs) + " seconds";
  }
  if (ms % 100 == 0) {
    return u128_to_string(ms / 1000) + "." + u128_to_string(ms % 1000 / 100) + " seconds";
  }
  return u128_to_string(ms) + "ms";
}

std::string format_duration(std::chrono::nanoseconds d) {
  return format_duration(Duration::from_chrono(d));
}

std::string format_read_write_balance(Duration read, Duration write, Duration throttle) {
  const std::array<double, 3> secs = {read.as_secs_f64(), write.as_secs_f64(),
                                      throttle.as_secs_f64()};
  constexpr std::array<std::string_view, 3> kLabels = {"read-bound", "write-bound",
                                                       "throttle-bound"};
  double total = secs[0] + secs[1] + secs[2];
  if (!(total > 0.0)) return "no read/write activity";

  size_t largest = 0;
  for (size_t i = 1; i < 3; ++i) {
    if (secs[i] > secs[largest]) largest = i;
  }
  double second = -1.0;
  for (size_t i = 0; i < 3; ++i) {
    if (i != largest && secs[i] > second) second = secs[i];
  }
  std::string_view label =
      (secs[largest] - second) / total <= 0.1 ? std::string_view("balanced") : kLabels[largest];
  // nearbyint under the default rounding mode rounds a half to even.
  double share = std::nearbyint(secs[largest] / total * 100.0);

  std::string detail = "read " + format_duration(read) + ", write " + format_duration(write);
  if (secs[2] > 0.0) detail += ", throttle " + format_duration(throttle);
  return fmt::format("{} {:.0f}% ({})", label, share, detail);
}

}  // namespace quorva::common::format
