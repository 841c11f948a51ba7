// The event queue needs room for one event: a capacity of 0 is refused at start.
#include <gtest/gtest.h>

#include "log_streaming/log_manager.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {

TEST(LogManagerZeroCapacityTest, StartIsRefused) {
  auto rt = runtime::TestRuntime::make();
  try {
    (void)LogManager::start(LogManagerArgs{.runtime = rt});
    FAIL() << "a zero capacity was accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "LOG_MANAGER_EVENT_RECV_BUFFER_SIZE must be at least 1");
  }
}

}  // namespace
}  // namespace quorva::log_streaming
