// QUORVA_RELEASE_VERSION_DEV=1.2.3 and QUORVA_SITE=site-a (set by ctest); the executable's name
// carries dashes.
#include <gtest/gtest.h>

#include "metrics/reporting.h"

namespace quorva::metrics {
namespace {

TEST(ServerVersion, AnnouncedWithTheSiteLabelAndTheServiceName) {
  EXPECT_EQ(*SERVICE_NAME, "metrics_server_version_envtest");
  EXPECT_EQ(SERVER_VERSION_STR(), "1.2.3");
  EXPECT_EQ(QUORVA_METRICS_REGISTRY->gather_text(),
            "# HELP quorva_backend_quorva_binary_versions_total Gauge representing the existence of "
            "a certain process at a certain version, as indicated in the labels\n"
            "# TYPE quorva_backend_quorva_binary_versions_total gauge\n"
            "quorva_backend_quorva_binary_versions_total{binary=\"metrics_server_version_envtest\","
            "instance_name=\"site-a\",version=\"1.2.3\"} 1\n");
}

}  // namespace
}  // namespace quorva::metrics
