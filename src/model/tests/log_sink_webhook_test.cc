// Webhook sink settings read from their stored form, written back, new signing secrets, and how
// a sink URL is shown.
#include "model/log_sinks/types/webhook.h"

#include <gtest/gtest.h>

#include <set>

#include "model/log_sinks/types/shown_url.h"
#include "runtime/testing.h"

namespace quorva::model::log_sinks {
namespace {
namespace log_sink_webhook_test {

value::QuorvaValue s(std::string text) { return value::QuorvaValue::string(std::move(text)); }

WebhookSinkConfig stored(StoredSetting url, StoredSetting format, StoredSetting secret) {
  WebhookSinkConfig c;
  c.url = std::move(url);
  c.format = std::move(format);
  c.hmac_secret = std::move(secret);
  return c;
}

TEST(WebhookConfigTest, ReadsAndRefusesStoredSettings) {
  struct Case {
    const char* name;
    WebhookSinkConfig in;
    // The error, or empty for a read that succeeds.
    std::string error;
  };
  const Case cases[] = {
      {"whole", stored(s("https://example.test"), s("jsonl"), s("k")), ""},
      {"no url", stored(std::nullopt, s("json"), s("k")), "missing field `url`"},
      {"null url", stored(value::QuorvaValue(), s("json"), s("k")), "missing field `url`"},
      {"no format", stored(s("https://a.test/"), std::nullopt, s("k")), "missing field `format`"},
      {"no secret", stored(s("https://a.test/"), s("json"), std::nullopt),
       "missing field `hmacSecret`"},
      {"upper-case format", stored(s("https://a.test/"), s("JSON"), s("k")),
       "unknown variant `JSON`, expected `json` or `jsonl`"},
      {"format not a string", stored(s("https://a.test/"), value::QuorvaValue::int64(1), s("k")),
       "invalid type: integer `1`, expected a string"},
      // The URL is not repeated in the message.
      {"relative url", stored(s("/hook?token=t0p"), s("json"), s("k")), "invalid URL"},
  };
  for (const Case& c : cases) {
    try {
      WebhookConfig got = WebhookConfig::from_stored(c.in);
      EXPECT_TRUE(c.error.empty()) << c.name;
      // A URL without a path gains "/"; the rest comes back as stored.
      EXPECT_EQ(got.url.href(), "https://example.test/") << c.name;
      EXPECT_EQ(got.format, WebhookFormat::Jsonl);
      WebhookSinkConfig back = got.to_stored();
      EXPECT_EQ(back.url, s("https://example.test/"));
      EXPECT_EQ(back.format, s("jsonl"));
      EXPECT_EQ(back.hmac_secret, s("k"));
      EXPECT_FALSE(back.topics.has_value());
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.error) << c.name;
    }
  }
  // Topics: an empty set stays an empty set, not "no subscription".
  WebhookSinkConfig with_topics = stored(s("https://a.test/"), s("json"), s("k"));
  with_topics.topics = TopicSet{};
  EXPECT_EQ(WebhookConfig::from_stored(with_topics).to_stored().topics, TopicSet{});
  EXPECT_EQ(WebhookConfig::display(), "WebhookConfig { url: ... }");
}

TEST(WebhookSecretTest, VersionFourUuidDigits) {
  auto rt = runtime::TestRuntime::make(7);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string secret = generate_webhook_hmac_secret(*rt);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    EXPECT_EQ(secret[12], '4') << secret;
    EXPECT_NE(std::string("89ab").find(secret[16]), std::string::npos) << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ShownUrlTest, CredentialsAreHiddenAndTheDestinationStays) {
  const std::pair<std::string, std::string> urls[] = {
      {"https://user:pw@hooks.example/a?token=t&x=1#access_token=z",
       "https://***@hooks.example/a?token=***&x=1#access_token=***"},
      {"http://token@127.0.0.1:9/hook", "http://***@127.0.0.1:9/hook"},
      {"http://a@b@host/x", "http://***@host/x"},
      {"https://h.example/?API_KEY=k&sig=s&X-Amz-Signature=q&code=c&name=n&password=",
       "https://h.example/?API_KEY=***&sig=***&X-Amz-Signature=***&code=***&name=n&password=***"},
      {"http://[::1]:8080/p?session=x", "http://[::1]:8080/p?session=***"},
      // Nothing to hide.
      {"https://hooks.example/a/b?x=1&key", "https://hooks.example/a/b?x=1&key"},
      {"https://hooks.example", "https://hooks.example"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : urls) EXPECT_EQ(redact_url(url), shown) << url;

  const std::pair<std::string, std::string> texts[] = {
      {"error sending request for url (http://u:p@h.example/x?token=t): Couldn't connect",
       "error sending request for url (http://***@h.example/x?token=***): Couldn't connect"},
      {"two \"http://a:b@h1.example/\" and https://c@h2.example/?key=k end",
       "two \"http://***@h1.example/\" and https://***@h2.example/?key=*** end"},
      {"no URL: a://, ://x and user:pw@host", "no URL: a://, ://x and user:pw@host"},
  };
  for (const auto& [text, shown] : texts) EXPECT_EQ(redact_urls_in(text), shown) << text;
}

}  // namespace log_sink_webhook_test
}  // namespace
}  // namespace quorva::model::log_sinks
