// Byte counts, durations and read/write balances as log lines show them.
#include "common/fmt/format.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/fmt/read_write_balance.h"

namespace quorva::common::format {
namespace {
namespace format_test {

TEST(FormatBytes, Cases) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const uint64_t kGiB = uint64_t{1} << 30;
  for (Case c : {
           Case{0, "0 bytes"},
           Case{1, "1 bytes"},
           Case{999, "999 bytes"},
           Case{1000, "1 KB"},
           Case{1024, "1 KiB"},
           Case{1536, "1.5 KiB"},
           Case{1100, "1.1 KB"},
           Case{1234, "1234 bytes"},
           Case{1 << 20, "1 MiB"},
           Case{1000000, "1 MB"},
           Case{1500000, "1.5 MB"},
           Case{kGiB, "1 GiB"},
           Case{3 * (kGiB / 2), "1.5 GiB"},
           Case{1000000000000, "1000 GB"},
           Case{1100 * (uint64_t{1} << 20), "1100 MiB"},
           // The largest counts: one decimal must not wrap 64 bits.
           Case{(uint64_t{1} << 63) + (uint64_t{1} << 62), "12884901888 GiB"},
           Case{(uint64_t{1} << 63) + (uint64_t{1} << 29), "8589934592.5 GiB"},
           Case{18446744073709551615u, "18446744073709551615 bytes"},
       }) {
    EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
  }
}

TEST(FormatDuration, Cases) {
  struct Case {
    Duration d;
    const char* text;
  };
  for (Case c : {
           Case{Duration::from_micros(400), "0ms"},
           Case{Duration::from_millis(999), "999ms"},
           Case{Duration::from_millis(1000), "1 second"},
           Case{Duration::from_millis(2000), "2 seconds"},
           Case{Duration::from_millis(1500), "1.5 seconds"},
           Case{Duration::from_millis(1550), "1550ms"},
           Case{Duration::from_millis(1234), "1234ms"},
           Case{Duration(1, 999'999), "1 second"},  // below a millisecond is dropped
           Case{Duration(UINT64_MAX, 0), "18446744073709551615 seconds"},
           Case{Duration(UINT64_MAX, 1'000'000), "18446744073709551615001ms"},
       }) {
    EXPECT_EQ(format_duration(c.d), c.text);
  }
  EXPECT_EQ(format_duration(std::chrono::milliseconds(2500)), "2.5 seconds");
}

TEST(FormatReadWriteBalance, Cases) {
  auto s = [](uint64_t secs) { return Duration::from_secs(secs); };
  auto ms = [](uint64_t m) { return Duration::from_millis(m); };
  struct Case {
    Duration read, write, throttle;
    const char* text;
  };
  for (Case c : {
           Case{s(0), s(0), s(0), "no read/write activity"},
           Case{s(3), s(1), s(0), "read-bound 75% (read 3 seconds, write 1 second)"},
           Case{s(1), s(1), s(0), "balanced 50% (read 1 second, write 1 second)"},
           Case{s(1), s(1), s(2),
                "throttle-bound 50% (read 1 second, write 1 second, throttle 2 seconds)"},
           Case{s(1), s(3), s(0), "write-bound 75% (read 1 second, write 3 seconds)"},
           // 10% apart is still balanced; just over is not.
           Case{ms(5500), ms(4500), s(0), "balanced 55% (read 5.5 seconds, write 4.5 seconds)"},
           Case{ms(5501), ms(4499), s(0), "read-bound 55% (read 5501ms, write 4499ms)"},
           // A share of exactly 12.5% (write) is not the largest; 62.5% rounds to even: 62.
           Case{ms(625), ms(125), ms(250),
                "read-bound 62% (read 625ms, write 125ms, throttle 250ms)"},
           Case{ms(375), ms(625), s(0), "write-bound 62% (read 375ms, write 625ms)"},
           Case{ms(125), ms(875), s(0), "write-bound 88% (read 125ms, write 875ms)"},
       }) {
    EXPECT_EQ(format_read_write_balance(c.read, c.write, c.throttle), c.text);
  }
}

TEST(ReadWriteBalance, CopiesShareTotalsAcrossThreads) {
  ReadWriteBalance balance;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = balance] {
      ReadWriteBalance mine = copy;
      for (int i = 0; i < 1000; ++i) {
        mine.add_read(Duration::from_millis(1));
        mine.add_write_nanos(500'000);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto [read, write, throttle] = balance.totals();
  EXPECT_EQ(read, Duration::from_secs(4));
  EXPECT_EQ(write, Duration::from_secs(2));
  EXPECT_EQ(throttle, Duration());
  EXPECT_EQ(balance.format(), "read-bound 67% (read 4 seconds, write 2 seconds)");
}

}  // namespace format_test
}  // namespace
}  // namespace quorva::common::format
