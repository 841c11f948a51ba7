// The UTC start-up check. Its own executable: it changes the process environment.
#include "common/types/ensure_utc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/error/error.h"

namespace quorva::common::types {
namespace {
namespace ensure_utc_test {

std::string tz() {
  const char* v = std::getenv("TZ");
  return v ? v : "<unset>";
}

std::string error_of(void (*fn)()) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(EnsureUtc, Cases) {
  ASSERT_EQ(process_thread_count(), 1u) << "the checks below assume a single thread";

  unsetenv("TZ");
  EXPECT_EQ(error_of(ensure_utc), "");
  EXPECT_EQ(tz(), "UTC");

  setenv("TZ", "UTC", 1);
  EXPECT_EQ(error_of(ensure_utc), "");
  EXPECT_EQ(tz(), "UTC");

  for (const char* other : {"utc", "America/New_York", ""}) {
    setenv("TZ", other, 1);
    EXPECT_EQ(error_of(ensure_utc), "TZ is set, but Quorva requires UTC. Unset TZ to continue.")
        << other;
    EXPECT_EQ(tz(), other) << "a refused TZ is left alone";
  }

  // Text that is not UTF-8 is treated as unset.
  setenv("TZ", "\xff\xfe", 1);
  EXPECT_EQ(error_of(ensure_utc), "");
  EXPECT_EQ(tz(), "UTC");
}

TEST(EnsureUtc, NeverWritesTheEnvironmentOnceThreadsRun) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread other([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  });

  // Already UTC: nothing to write, safe with threads around.
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(error_of(ensure_utc), "");

  unsetenv("TZ");
  EXPECT_EQ(error_of(ensure_utc),
            "TZ can only be set before other threads start (found 2 threads)");
  EXPECT_EQ(tz(), "<unset>");

  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  other.join();
}

}  // namespace ensure_utc_test
}  // namespace
}  // namespace quorva::common::types
