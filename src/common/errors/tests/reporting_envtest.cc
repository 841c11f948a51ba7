// Runs with SHOW_PII_IN_ERRORS=true, SENTRY_DSN set to a text that is no DSN, and a fixed set of
// error-report tag variables (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/sentry/client.h"
#include "common/errors/redact.h"
#include "common/errors/report.h"
#include "common/errors/sentry.h"

namespace quorva::errors {
namespace {

TEST(ReportingEnv, ShowPiiKeepsEveryText) {
  for (std::string text : {"john@example.com", "Object: {a: 1} Validator: v.any()"}) {
    EXPECT_EQ(redact_pii(text), text);
  }
}

TEST(ReportingEnv, TagsFromEnvironmentOnlyWhenSet) {
  sentry::Scope scope;
  set_sentry_tags(scope);
  std::map<std::string, std::string> expected = {
      {"nomad_alloc_id", "alloc-1"}, {"nomad_dc", "dc9"}, {"shell_user", "alice"}};
  EXPECT_EQ(scope.tags(), expected);
}

TEST(ReportingEnv, InvalidDsnGivesClientWithoutDestination) {
  log::CapturedLogs logs;
  auto hub = init_sentry();
  ASSERT_NE(hub->client(), nullptr);
  EXPECT_FALSE(hub->client()->is_enabled());
  EXPECT_TRUE(logs.contains(log::Level::error, "SENTRY_DSN is not usable"));
  EXPECT_FALSE(logs.contains("not-a-dsn"));
  EXPECT_EQ(hub->scope().tags().at("shell_user"), "alice");
  Error e("internal failure");
  EXPECT_FALSE(report_error_sync(e).has_value());
  EXPECT_TRUE(logs.contains(log::Level::debug, "Not reporting above error: SENTRY_DSN not set."));
  sentry::bind_main_hub(nullptr);
}

}  // namespace
}  // namespace quorva::errors
