// Sentry sink settings read from their stored form and written back.
#include "model/log_sinks/types/sentry.h"

// g++ 12 warns falsely that a null value assigned through a lambda may be uninitialized.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log.h"

namespace quorva::model::log_sinks {
namespace {
namespace log_sink_sentry_test {

value::QuorvaValue s(std::string text) { return value::QuorvaValue::string(std::move(text)); }

value::QuorvaValue tags(std::vector<std::pair<std::string, value::QuorvaValue>> pairs) {
  value::FieldMap m;
  for (auto& [k, v] : pairs) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaValue(value::QuorvaObject::try_from(std::move(m)));
}

constexpr const char* kDsn = "https://public:private@sentry.example:8443/base/42";

SentrySinkConfig whole() {
  SentrySinkConfig c;
  c.dsn = s(kDsn);
  c.tags = tags({{"team", s("core")}});
  c.version = s("2");
  return c;
}

TEST(SentryConfigTest, ReadsAndRefusesStoredSettings) {
  using V = ExceptionFormatVersion;
  struct Case {
    const char* name;
    std::function<void(SentrySinkConfig&)> change;
    std::string error;
    V version = V::V2;
  };
  const Case cases[] = {
      {"whole", [](SentrySinkConfig&) {}, ""},
      {"no version", [](SentrySinkConfig& c) { c.version.reset(); }, "", V::V1},
      {"null version", [](SentrySinkConfig& c) { c.version = value::QuorvaValue(); }, "", V::V1},
      {"version 1", [](SentrySinkConfig& c) { c.version = s("1"); }, "", V::V1},
      {"version 3", [](SentrySinkConfig& c) { c.version = s("3"); },
       "Invalid ExceptionFormatVersion: 3"},
      // The version is checked before the DSN.
      {"version 3 and no DSN",
       [](SentrySinkConfig& c) {
         c.version = s("3");
         c.dsn.reset();
       },
       "Invalid ExceptionFormatVersion: 3"},
      {"no DSN", [](SentrySinkConfig& c) { c.dsn.reset(); }, "missing field `dsn`"},
      {"a DSN without key", [](SentrySinkConfig& c) { c.dsn = s("https://sentry.example/42"); },
       "Invalid DSN"},
      {"a tag that is no text", [](SentrySinkConfig& c) { c.tags = tags({{"n", value::QuorvaValue::int64(1)}}); },
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SentrySinkConfig in = whole();
    c.change(in);
    log::CapturedLogs logs;
    try {
      SentryConfig got = SentryConfig::from_stored(in);
      EXPECT_TRUE(c.error.empty()) << c.name;
      EXPECT_EQ(got.version, c.version) << c.name;
      EXPECT_EQ(logs.contains(log::Level::info,
                              "Instance is on exception format version 1 (sentry)"),
                c.version == V::V1)
          << c.name;
      // Written back: the DSN unchanged, its secret key included; the version always written.
      SentrySinkConfig back = got.to_stored();
      EXPECT_EQ(back.dsn, s(kDsn)) << c.name;
      EXPECT_EQ(back.version, s(c.version == V::V1 ? "1" : "2")) << c.name;
      EXPECT_EQ(back.tags, in.tags) << c.name;
      // Neither the DSN nor a tag is shown.
      EXPECT_EQ(got.display(), std::string("SentryConfig { dsn: ..., version: ") +
                                   (c.version == V::V1 ? "1" : "2") + " }")
          << c.name;
    } catch (const errors::Error& e) {
      EXPECT_FALSE(c.error.empty()) << c.name << ": " << e.chain();
      EXPECT_TRUE(e.chain().starts_with(c.error)) << c.name << ": " << e.chain();
    }
  }
}

TEST(SentryConfigTest, AbsentTagsAndDsnForms) {
  for (const StoredSetting& absent : {StoredSetting{}, StoredSetting{value::QuorvaValue()}}) {
    SentrySinkConfig in = whole();
    in.tags = absent;
    SentryConfig got = SentryConfig::from_stored(in);
    EXPECT_FALSE(got.tags.has_value());
    EXPECT_EQ(got.to_stored().tags, value::QuorvaValue());
  }
  // Each DSN text this system writes reads back to itself.
  for (const char* dsn : {"https://k@o1.sentry.example/7", "http://k:s@127.0.0.1:9000/7",
                          "https://k@sentry.example/a/b/7"}) {
    SentrySinkConfig in = whole();
    in.dsn = s(dsn);
    const SentrySinkConfig once = SentryConfig::from_stored(in).to_stored();
    EXPECT_EQ(once.dsn, s(dsn));
    EXPECT_EQ(SentryConfig::from_stored(once).to_stored().dsn, s(dsn));
  }
}

}  // namespace log_sink_sentry_test
}  // namespace
}  // namespace quorva::model::log_sinks
