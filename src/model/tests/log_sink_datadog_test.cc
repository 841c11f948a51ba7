// Datadog sink settings read from their stored form and written back, and the site locations.
#include "model/log_sinks/types/datadog.h"

// g++ 12 warns falsely that a null value assigned through a lambda may be uninitialized.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"

namespace quorva::model::log_sinks {
namespace {
namespace log_sink_datadog_test {

using events::log_streaming::LogEventFormatVersion;

value::QuorvaValue s(std::string text) { return value::QuorvaValue::string(std::move(text)); }

DatadogSinkConfig whole() {
  DatadogSinkConfig c;
  c.site_location = s("US5");
  c.dd_api_key = s("dd-secret");
  c.dd_tags = value::QuorvaValue(value::QuorvaArray::try_from({s("a:1"), s("b:2")}));
  c.version = s("2");
  c.service = s("api");
  return c;
}

TEST(DatadogConfigTest, ReadsAndRefusesStoredSettings) {
  struct Case {
    const char* name;
    std::function<void(DatadogSinkConfig&)> change;
    std::string error;
    LogEventFormatVersion version = LogEventFormatVersion::V2;
  };
  const Case cases[] = {
      {"whole", [](DatadogSinkConfig&) {}, ""},
      {"lower-case site", [](DatadogSinkConfig& c) { c.site_location = s("us5"); },
       "unknown variant `us5`, expected one of `US1`, `US3`, `US5`, `EU`, `US1_FED`, `AP1`"},
      {"no key", [](DatadogSinkConfig& c) { c.dd_api_key.reset(); }, "missing field `ddApiKey`"},
      {"no tags", [](DatadogSinkConfig& c) { c.dd_tags.reset(); }, "missing field `ddTags`"},
      {"bad version before a bad site",
       [](DatadogSinkConfig& c) {
         c.version = s("3");
         c.site_location = s("XX");
       },
       "Invalid LogEventFormatVersion: 3"},
      {"no version", [](DatadogSinkConfig& c) { c.version.reset(); }, "", LogEventFormatVersion::V1},
  };
  for (const Case& c : cases) {
    DatadogSinkConfig in = whole();
    c.change(in);
    log::CapturedLogs logs;
    try {
      DatadogConfig got = DatadogConfig::from_stored(in);
      EXPECT_TRUE(c.error.empty()) << c.name;
      EXPECT_EQ(got.version, c.version) << c.name;
      EXPECT_EQ(logs.contains("Instance is on log event format version 1 (datadog)"),
                c.version == LogEventFormatVersion::V1)
          << c.name;
      EXPECT_EQ(got.site_location, DatadogSiteLocation::US5);
      EXPECT_EQ(got.dd_tags, (std::vector<std::string>{"a:1", "b:2"}));
      EXPECT_EQ(DatadogConfig::from_stored(got.to_stored()), got) << c.name;
      EXPECT_EQ(got.display(), c.version == LogEventFormatVersion::V1
                                   ? "DatadogConfig { version: V1, ... }"
                                   : "DatadogConfig { version: V2, ... }");
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.error) << c.name;
    }
  }
  // No service is written as null.
  DatadogSinkConfig none = whole();
  none.service.reset();
  EXPECT_EQ(DatadogConfig::from_stored(none).to_stored().service, value::QuorvaValue());
}

TEST(DatadogSiteLocationTest, TextsAndIntakes) {
  for (DatadogSiteLocation l :
       {DatadogSiteLocation::US1, DatadogSiteLocation::US3, DatadogSiteLocation::US5,
        DatadogSiteLocation::EU, DatadogSiteLocation::US1_FED, DatadogSiteLocation::AP1}) {
    EXPECT_EQ(datadog_site_location_from_str(to_string(l)), l);
    const url::Url intake = get_logging_endpoint(l);
    EXPECT_EQ(intake.scheme(), "https");
    EXPECT_EQ(intake.path(), "/api/v2/logs");
  }
}

}  // namespace log_sink_datadog_test
}  // namespace
}  // namespace quorva::model::log_sinks
