// Filter directives and the line formats of the logging set-up.
#include "cmd_util/logging.h"

#include <gtest/gtest.h>

namespace quorva::cmd_util::logging {
namespace {
namespace logging_test {

using log::Level;

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    bool strict_ok;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"debug", true, Level::debug, "any", true},
      {"DEBUG", true, Level::trace, "any", false},
      {"info,a::b=trace", true, Level::trace, "a::b::c", true},
      {"info,a::b=trace", true, Level::trace, "a::bc", false},  // not below a::b
      {"info,a=off", true, Level::error, "a::x", false},
      {"a", true, Level::trace, "a", true},                   // a bare target: every level
      {"a", true, Level::error, "b", true},                   // no bare level: ERROR
      {"a", true, Level::warn, "b", false},
      {"warn,,", true, Level::warn, "x", true},               // empty directives are ignored
      {"info,x=loud", false, Level::info, "y", true},         // lenient keeps the rest
      {"info,=debug", false, Level::debug, "y", false},
      {"bad directive,debug", false, Level::debug, "y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse_strict(c.text).has_value(), c.strict_ok) << c.text;
    EXPECT_EQ(Filter::parse_lenient(c.text).enabled(c.level, c.target), c.enabled) << c.text;
  }
  // The longest matching target wins; a later directive for the same target replaces it.
  auto f = Filter::parse_lenient("a=debug,a::b=error,a=trace");
  EXPECT_TRUE(f.enabled(Level::trace, "a::c"));
  EXPECT_FALSE(f.enabled(Level::warn, "a::b::c"));
}

TEST(LogFormat, FormatsChosenByExactValue) {
  EXPECT_EQ(console_format_from("json"), ConsoleFormat::json);
  EXPECT_EQ(console_format_from("pretty"), ConsoleFormat::pretty);
  EXPECT_EQ(console_format_from("compact"), ConsoleFormat::compact);
  EXPECT_EQ(console_format_from("JSON"), ConsoleFormat::compact);
  EXPECT_EQ(console_format_from(std::nullopt), ConsoleFormat::compact);
}

TEST(LogFormat, Lines) {
  log::Record r{Level::warn, "common::errors", "it \"broke\"", {}};
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  EXPECT_EQ(format_line(r, ConsoleFormat::compact, false, t),
            "2023-11-14T22:13:20.123456Z  WARN common::errors: it \"broke\"\n");
  EXPECT_EQ(format_line(r, ConsoleFormat::compact, true, t),
            "\x1b[2m2023-11-14T22:13:20.123456Z\x1b[0m \x1b[33m WARN\x1b[0m common::errors\x1b[2m:"
            "\x1b[0m it \"broke\"\n");
  EXPECT_EQ(format_line(r, ConsoleFormat::json, false, t),
            R"({"timestamp":"2023-11-14T22:13:20.123456Z","level":"WARN","fields":{"message":)"
            R"("it \"broke\""},"target":"common::errors"})"
            "\n");
  log::SpanGuard outer(log::make_span("outer", {{"a", "1"}}));
  log::SpanGuard inner(log::make_span("inner"));
  EXPECT_EQ(format_full_line(r, false, t),
            "2023-11-14T22:13:20.123456Z  WARN outer{a=1}:inner: common::errors: it \"broke\"\n");
  EXPECT_EQ(format_line(r, ConsoleFormat::pretty, false, t),
            "  2023-11-14T22:13:20.123456Z  WARN common::errors: it \"broke\"\n"
            "    in inner\n    in outer with a: 1\n\n");
}

// Client text in a message or a field reaches the terminal and the trace file with its control
// characters escaped; the JSON form escapes them as JSON does.
TEST(LogFormat, ControlCharactersOfClientTextAreEscaped) {
  using namespace std::string_literals;
  log::Record r{Level::warn, "common::errors", "path m\0x\x1b[31m:send"s, {{"udf", "a\rb"}}};
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  EXPECT_EQ(format_line(r, ConsoleFormat::compact, false, t),
            "2023-11-14T22:13:20.123456Z  WARN common::errors: path m\\0x\\u{1b}[31m:send "
            "udf=a\\rb\n");
  EXPECT_EQ(format_line(r, ConsoleFormat::json, false, t),
            R"({"timestamp":"2023-11-14T22:13:20.123456Z","level":"WARN","fields":{"message":)"
            R"("path m\u0000x\u001b[31m:send"},"target":"common::errors"})"
            "\n");
  log::SpanGuard span(log::make_span("run", {{"path", "m\x1b]0;title\x07"}}));
  EXPECT_EQ(format_full_line(r, false, t),
            "2023-11-14T22:13:20.123456Z  WARN run{path=m\\u{1b}]0;title\\u{7}}: common::errors: "
            "path m\\0x\\u{1b}[31m:send\n");
  EXPECT_EQ(format_line(r, ConsoleFormat::pretty, false, t),
            "  2023-11-14T22:13:20.123456Z  WARN common::errors: path m\\0x\\u{1b}[31m:send\n"
            "    in run with path: m\\u{1b}]0;title\\u{7}\n\n");
}

}  // namespace logging_test
}  // namespace
}  // namespace quorva::cmd_util::logging
