// The test tree keeps only line tables in its debug information (-g1): enough for sanitizer reports
// to name the file and line of every frame, inlined ones included. These death tests fail if a
// change to the build's flags loses that.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Kept out of line and in a header-like helper so that the report has an inlined frame too. A
// tree built without the sanitizers leaves the two callers unused.
inline int read_at(const std::vector<int>& values, std::size_t i) { return values.data()[i]; }

[[maybe_unused]] __attribute__((noinline)) int read_past_end(std::size_t extra) {
  std::vector<int> values(4);
  return read_at(values, values.size() + extra);
}

[[maybe_unused]] __attribute__((noinline)) int shift_too_far(int by) { return 1 << by; }

}  // namespace

TEST(SanitizerReport, AddressErrorsNameSourceLines) {
#if defined(__SANITIZE_ADDRESS__)
  // Frame #0 is the inlined reader, frame #1 its caller; both with this file and a line.
  EXPECT_DEATH(read_past_end(0), "heap-buffer-overflow(.|\n)*#0 [^\n]* in [^\n]*read_at[^\n]*"
                                 "sanitizer_report_test\\.cc:[0-9]+(.|\n)*#1 [^\n]*read_past_end"
                                 "[^\n]*sanitizer_report_test\\.cc:[0-9]+");
#else
  GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

TEST(SanitizerReport, UndefinedBehaviourNamesSourceLines) {
#if defined(__SANITIZE_ADDRESS__)
  volatile int by = 40;
  EXPECT_DEATH(shift_too_far(by), "sanitizer_report_test\\.cc:[0-9]+:[0-9]+: runtime error: shift");
#else
  GTEST_SKIP() << "built without the sanitizers";
#endif
}
