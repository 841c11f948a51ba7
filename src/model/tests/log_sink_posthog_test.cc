// The two PostHog sinks' settings read from their stored form and written back.
#include "model/log_sinks/types/posthog.h"

// g++ 12 warns falsely that a null value assigned through a lambda may be uninitialized.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <functional>

namespace quorva::model::log_sinks {
namespace {
namespace log_sink_posthog_test {

value::QuorvaValue s(std::string text) { return value::QuorvaValue::string(std::move(text)); }

TEST(PostHogConfigTest, LogsSettingsRoundTripWithNullsAndTheirDisplay) {
  struct Case {
    const char* name;
    PostHogLogsSinkConfig stored;
    PostHogLogsConfig expected;
    std::string display;
  };
  PostHogLogsSinkConfig key_only;
  key_only.api_key = s("phc_secret");
  PostHogLogsSinkConfig nulls = key_only;
  nulls.host = value::QuorvaValue();
  nulls.service_name = value::QuorvaValue();
  PostHogLogsSinkConfig full = key_only;
  full.host = s("https://eu.posthog.example/x");
  full.service_name = s("app");
  full.topics = TopicSet{LogTopic::Console, LogTopic::FunctionExecution};
  PostHogLogsSinkConfig empty_key;
  empty_key.api_key = s("");
  empty_key.topics = TopicSet{};
  const Case cases[] = {
      {"key only", key_only, {.api_key = "phc_secret"},
       R"(PostHogLogsConfig { host: "https://us.i.posthog.com" })"},
      {"explicit nulls", nulls, {.api_key = "phc_secret"},
       R"(PostHogLogsConfig { host: "https://us.i.posthog.com" })"},
      {"everything", full,
       {.api_key = "phc_secret",
        .host = "https://eu.posthog.example/x",
        .service_name = "app",
        .topics = TopicSet{LogTopic::Console, LogTopic::FunctionExecution}},
       R"(PostHogLogsConfig { host: "https://eu.posthog.example/x" })"},
      // An empty key is taken; an empty subscription stays apart from an absent one.
      {"empty key and topics", empty_key, {.api_key = "", .topics = TopicSet{}},
       R"(PostHogLogsConfig { host: "https://us.i.posthog.com" })"},
  };
  for (const Case& c : cases) {
    const PostHogLogsConfig got = PostHogLogsConfig::from_stored(c.stored);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(got.display(), c.display) << c.name;
    EXPECT_EQ(got.display().find("phc_secret"), std::string::npos) << c.name;
    const PostHogLogsSinkConfig back = got.to_stored();
    EXPECT_EQ(back.host, c.expected.host ? s(*c.expected.host) : value::QuorvaValue()) << c.name;
    EXPECT_EQ(back.service_name,
              c.expected.service_name ? s(*c.expected.service_name) : value::QuorvaValue())
        << c.name;
    EXPECT_EQ(back.topics, c.expected.topics) << c.name;
    EXPECT_EQ(PostHogLogsConfig::from_stored(back), got) << c.name;
  }
}

TEST(PostHogConfigTest, ErrorTrackingSettingsAndRefusals) {
  PostHogErrorTrackingSinkConfig key_only;
  key_only.api_key = s("phc_secret");
  const PostHogErrorTrackingConfig got = PostHogErrorTrackingConfig::from_stored(key_only);
  EXPECT_EQ(got, (PostHogErrorTrackingConfig{.api_key = "phc_secret"}));
  EXPECT_EQ(got.to_stored().host, value::QuorvaValue());
  EXPECT_EQ(got.display(), R"(PostHogErrorTrackingConfig { host: "https://us.i.posthog.com" })");
  PostHogErrorTrackingSinkConfig hosted = key_only;
  hosted.host = s("http://127.0.0.1:8000");
  EXPECT_EQ(PostHogErrorTrackingConfig::from_stored(hosted).display(),
            R"(PostHogErrorTrackingConfig { host: "http://127.0.0.1:8000" })");

  struct Refusal {
    const char* name;
    std::function<void()> read;
    std::string error;
  };
  const Refusal refusals[] = {
      {"logs without key", [] { PostHogLogsConfig::from_stored({}); }, "missing field `apiKey`"},
      {"error tracking without key", [] { PostHogErrorTrackingConfig::from_stored({}); },
       "missing field `apiKey`"},
      {"a number as host",
       [] {
         PostHogLogsSinkConfig c;
         c.api_key = s("k");
         c.host = value::QuorvaValue::int64(5);
         PostHogLogsConfig::from_stored(c);
       },
       "invalid type: integer `5`, expected a string"},
  };
  for (const Refusal& r : refusals) {
    try {
      r.read();
      ADD_FAILURE() << r.name << " was read";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.chain(), r.error) << r.name;
    }
  }
}

}  // namespace log_sink_posthog_test
}  // namespace
}  // namespace quorva::model::log_sinks
