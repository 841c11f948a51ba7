// LOG_SINK_VENDOR_ORIGIN set: the manager's default origins all become that one origin (its
// trailing "/" dropped), paths kept.
#include <gtest/gtest.h>

#include "log_streaming/log_manager.h"

namespace quorva::log_streaming {
namespace {

TEST(VendorOriginKnobTest, TheKnobStandsInForEveryService) {
  const LogManagerArgs args;
  ASSERT_EQ(args.vendor_origins.stand_in, "http://127.0.0.1:8123");
  EXPECT_EQ(args.vendor_origins.posthog(), "http://127.0.0.1:8123");
  EXPECT_EQ(args.vendor_origins.datadog(model::log_sinks::DatadogSiteLocation::US3).href(),
            "http://127.0.0.1:8123/api/v2/logs");
}

}  // namespace
}  // namespace quorva::log_streaming
