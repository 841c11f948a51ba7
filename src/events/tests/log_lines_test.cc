#include "events/log_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/json/record.h"

namespace quorva::events::log_lines {
namespace {
namespace log_lines_test {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentName;
using common::components::ComponentPath;
using runtime::UnixTimestamp;
using testing::HasSubstr;
using value::FieldMap;
using value::FieldName;
using value::QuorvaValue;

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

UnixTimestamp ts(uint64_t ms) {
  return UnixTimestamp::from_parts(ms / 1000, (ms % 1000) * 1000000);
}

std::vector<std::string> msgs(const LogLineStructured& l) { return l.messages.get(); }

CanonicalizedComponentFunctionPath path(std::string_view component, std::string_view udf) {
  return {component.empty() ? ComponentPath::root() : ComponentPath::from_str(component),
          sync_types::CanonicalizedUdfPath::from_str(udf)};
}

TEST(LogLevelTest, NamesAndParsing) {
  for (auto [level, name] : {std::pair{LogLevel::Debug, "DEBUG"},
                             {LogLevel::Error, "ERROR"},
                             {LogLevel::Warn, "WARN"},
                             {LogLevel::Info, "INFO"},
                             {LogLevel::Log, "LOG"}}) {
    EXPECT_EQ(to_string(level), name);
    EXPECT_EQ(log_level_from_str(name), level);
  }
  for (auto bad : {"info", "Log", "", "TRACE"}) {
    EXPECT_EQ(thrown([&] { log_level_from_str(bad); }), "Unknown log level") << bad;
  }
}

// The 32,768-byte limit of developer lines.
TEST(DeveloperLineTest, TruncatesAtTheLimit) {
  const std::string full(32768, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
    bool truncated;
  } cases[] = {
      {"exactly the limit", {full}, {full}, false},
      {"one byte over", {full + "b"}, {full}, true},
      {"two messages joined at the limit",
       {std::string(16384, 'a'), std::string(16383, 'b')},
       {std::string(16384, 'a'), std::string(16383, 'b')},
       false},
      {"a third message is kept empty",
       {std::string(16384, 'a'), std::string(16383, 'b'), "c"},
       {std::string(16384, 'a'), std::string(16383, 'b'), ""},
       true},
      {"full first message, second kept empty, third dropped",
       {full, "xyz", "w"},
       {full, ""},
       true},
      // "é" is two bytes starting at offset 32767: only whole characters are kept.
      {"cut inside a character",
       {std::string(32767, 'a') + "\xc3\xa9"},
       {std::string(32767, 'a')},
       true},
      {"no messages", {}, {}, false},
  };
  for (const auto& c : cases) {
    auto line = LogLineStructured::new_developer_log_line(LogLevel::Info, c.in, ts(5));
    EXPECT_EQ(msgs(line), c.out) << c.name;
    EXPECT_EQ(line.is_truncated, c.truncated) << c.name;
    EXPECT_FALSE(line.system_metadata) << c.name;
    // The kept text never exceeds the limit; a cut message kept empty still has its separator.
    size_t text_bytes = 0;
    for (const auto& m : line.messages) text_bytes += m.size();
    EXPECT_LE(text_bytes, kLogLineMaxBytes) << c.name;
    EXPECT_EQ(line.messages.elements_heap_size(), value::elements_heap_size(line.messages.get()))
        << c.name;
  }
}

TEST(DeveloperLineTest, SystemLinesAreNeverCut) {
  std::vector<std::string> long_msgs = {std::string(40000, 'x'), "y"};
  auto line = LogLine::new_system_log_line(LogLevel::Warn, long_msgs, ts(0), {"TooManyReads"});
  ASSERT_NE(line.structured(), nullptr);
  EXPECT_EQ(msgs(*line.structured()), long_msgs);
  EXPECT_FALSE(line.structured()->is_truncated);
  EXPECT_EQ(line.structured()->system_metadata, SystemLogMetadata{"TooManyReads"});
}

TEST(LogLineRenderTest, PrintableAndJsonForms) {
  auto plain = LogLineStructured::new_developer_log_line(LogLevel::Log, {"a", "b"}, ts(1500));
  EXPECT_EQ(plain.to_pretty_string(), "[LOG] a b");
  auto cut = plain;
  cut.is_truncated = true;
  EXPECT_EQ(cut.to_pretty_string(), "[LOG] a b (truncated due to length)");
  EXPECT_EQ(
      LogLineStructured::new_developer_log_line(LogLevel::Error, {}, ts(0)).to_pretty_string(),
      "[ERROR] ");

  EXPECT_EQ(plain.to_json(nullptr, false, true), json::Value("[LOG] a b"));
  EXPECT_EQ(
      json::to_string(plain.to_json(nullptr, true, true)),
      R"({"messages":["a","b"],"isTruncated":false,"timestamp":1500,"level":"LOG","systemMetadata":null})");

  auto sys = LogLine::new_system_log_line(LogLevel::Warn, {"w"}, ts(2), {"X"});
  auto p = path("chat", "messages:send");
  EXPECT_EQ(
      json::to_string(sys.structured()->to_json(&p, true, true)),
      R"({"messages":["w"],"isTruncated":false,"timestamp":2,"level":"WARN","systemMetadata":{"code":"X"},"componentPath":"chat","udfPath":"messages.js:send"})");
  EXPECT_EQ(
      json::to_string(sys.structured()->to_json(nullptr, true, false)),
      R"({"messages":["w"],"isTruncated":false,"timestamp":2,"level":"WARN","systemMetadata":null})");

  // Milliseconds beyond 64 bits cannot be written.
  auto far = LogLineStructured::new_developer_log_line(LogLevel::Log, {"x"},
                                                       UnixTimestamp::from_secs(UINT64_MAX / 10));
  EXPECT_THAT(thrown([&] { far.to_json(nullptr, true, true); }),
              HasSubstr("out of range integral"));
}

LogLine dev(std::string m, uint64_t ms = 0) {
  return LogLine::new_developer_log_line(LogLevel::Log, {std::move(m)}, ts(ms));
}

TEST(LogLinesTest, NestedLinesCarryTheInnermostPath) {
  LogLines inner({dev("deep")});
  LogLines outer({dev("mid"), SubFunctionLogLines{path("a/b", "inner.js:f"), std::move(inner)}});
  LogLines top({dev("top"), SubFunctionLogLines{path("a", "outer:g"), std::move(outer)}});

  auto jsons = top.to_jsons(true, true);
  ASSERT_EQ(jsons.size(), 3u);
  EXPECT_EQ(jsons[0].find("componentPath"), nullptr);
  EXPECT_EQ(*jsons[1].find("componentPath"), json::Value("a"));
  EXPECT_EQ(*jsons[1].find("udfPath"), json::Value("outer.js:g"));
  EXPECT_EQ(*jsons[2].find("componentPath"), json::Value("a/b"));
  EXPECT_EQ(*jsons[2].find("udfPath"), json::Value("inner.js:f"));

  std::vector<json::Value> pretty = top.to_jsons(false, true);
  EXPECT_EQ(pretty, (std::vector<json::Value>{"[LOG] top", "[LOG] mid", "[LOG] deep"}));
  EXPECT_EQ(top.len(), 3u);
}

TEST(LogLinesTest, TruncatedKeepsTheFront) {
  auto make = [] {
    return LogLines({dev("1"),
                     SubFunctionLogLines{path("", "f:g"), LogLines({dev("2"), dev("3"), dev("4")})},
                     dev("5")});
  };
  EXPECT_EQ(make().len(), 5u);
  LogLines cut = make().truncated(2);
  EXPECT_EQ(cut, LogLines({dev("1"), SubFunctionLogLines{path("", "f:g"), LogLines({dev("2")})}}));
  EXPECT_EQ(cut.heap_size(), LogLines(cut).heap_size());
  EXPECT_TRUE(make().truncated(0).empty());
  EXPECT_EQ(make().truncated(100), make());
  // An empty nested list stays and costs nothing.
  LogLines with_empty({SubFunctionLogLines{path("", "f:g"), LogLines()}, dev("x")});
  EXPECT_EQ(std::move(with_empty).truncated(1).lines().size(), 2u);
}

TEST(LogLinesTest, HeapSizeFollowsTheRules) {
  auto sys = LogLine::new_system_log_line(LogLevel::Warn, {std::string(100, 'm')}, ts(0),
                                          {std::string(50, 'c')});
  const auto& s = *sys.structured();
  EXPECT_EQ(sys.heap_size(),
            s.messages.heap_size() + value::string_heap_size(s.system_metadata->code));
  EXPECT_GE(sys.heap_size(), 150u);

  LogLines nested({sys});
  SubFunctionLogLines sub{path("a", "m:f"), nested};
  LogLine line(sub);
  EXPECT_EQ(line.heap_size(), sub.path.heap_size() + nested.heap_size());
  EXPECT_EQ(nested.heap_size(), nested.lines().capacity() * sizeof(LogLine) + sys.heap_size());
}

TEST(StoredFormTest, RoundTripsBothKinds) {
  LogLine sys = LogLine::new_system_log_line(LogLevel::Info, {"a", "b"}, ts(1500), {"C"});
  LogLine sub = SubFunctionLogLines{path("", "mod:fn"), LogLines({dev("x", 7), sys})};
  for (const LogLine& line : {dev("plain", 42), sys, sub}) {
    QuorvaValue stored = line.to_value();
    EXPECT_EQ(LogLine::from_value(stored), line);
  }
  QuorvaValue sub_stored = sub.to_value();
  const value::QuorvaObject* o = sub_stored.as_object();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(*o->get("kind"), QuorvaValue::string("SubFunction"));
  EXPECT_EQ(*o->get("component"), QuorvaValue::string(""));
  EXPECT_EQ(*o->get("udf_path"), QuorvaValue::string("mod.js:fn"));
  QuorvaValue sys_stored = sys.to_value();
  const value::QuorvaObject* so = sys_stored.as_object();
  EXPECT_EQ(*so->get("timestamp"), QuorvaValue::int64(1500));
  EXPECT_EQ(so->get("kind"), nullptr);
}

QuorvaValue stored_line(std::vector<std::pair<std::string, QuorvaValue>> extra) {
  FieldMap f;
  f.insert_or_assign(FieldName::from_str("messages"),
                     QuorvaValue::array({QuorvaValue::string("m")}));
  f.insert_or_assign(FieldName::from_str("is_truncated"), QuorvaValue::boolean(false));
  f.insert_or_assign(FieldName::from_str("level"), QuorvaValue::string("LOG"));
  f.insert_or_assign(FieldName::from_str("timestamp"), QuorvaValue::int64(1500));
  for (auto& [k, v] : extra) f.insert_or_assign(FieldName::from_str(k), std::move(v));
  return QuorvaValue::object(std::move(f));
}

TEST(StoredFormTest, ReadingRules) {
  LogLine plain = LogLine::from_value(
      stored_line({{"kind", QuorvaValue::null()}, {"extra", QuorvaValue::int64(1)}}));
  ASSERT_NE(plain.structured(), nullptr);
  EXPECT_EQ(plain.structured()->timestamp, UnixTimestamp::from_parts(1, 500000000));
  EXPECT_FALSE(plain.structured()->system_metadata);
  EXPECT_FALSE(LogLine::from_value(stored_line({{"system_metadata", QuorvaValue::null()}}))
                   .structured()
                   ->system_metadata);

  struct Case {
    QuorvaValue v;
    std::string error;
  } cases[] = {
      {QuorvaValue::int64(1), "Invalid value type for log line"},
      {stored_line({{"kind", QuorvaValue::string("subfunction")}}),
       "unrecognized kind of log line"},
      {stored_line({{"timestamp", QuorvaValue::int64(-1)}}),
       "out of range integral type conversion attempted"},
      {stored_line({{"level", QuorvaValue::string("info")}}), "Unknown log level"},
      {stored_line({{"system_metadata", QuorvaValue::int64(3)}}),
       "expected object or null for system_metadata, got Some(Int64(3))"},
      {stored_line({{"messages", QuorvaValue::array({QuorvaValue::int64(1)})}}),
       "expected string in array at"},
      {stored_line({{"is_truncated", QuorvaValue::string("no")}}),
       "expected boolean for is_truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(thrown([&] { LogLine::from_value(c.v); }), HasSubstr(c.error))
        << c.v.debug_string();
  }
}

TEST(StoredFormTest, RemoveNullableObjectTakesTheKeyOut) {
  FieldMap f;
  FieldMap inner;
  inner.insert_or_assign(FieldName::from_str("code"), QuorvaValue::string("X"));
  inner.insert_or_assign(FieldName::from_str("other"), QuorvaValue::int64(1));
  f.insert_or_assign(FieldName::from_str("system_metadata"), QuorvaValue::object(std::move(inner)));
  f.insert_or_assign(FieldName::from_str("bad"), QuorvaValue::boolean(true));
  EXPECT_EQ(remove_nullable_object(f, "system_metadata"), SystemLogMetadata{"X"});
  EXPECT_EQ(remove_nullable_object(f, "system_metadata"), std::nullopt);
  EXPECT_THAT(thrown([&] { remove_nullable_object(f, "bad"); }),
              HasSubstr("expected object or null for bad, got Some(Boolean(true))"));
  EXPECT_TRUE(f.empty());
}

// The JSON record the Node.js action process sends.
TEST(LogLineJsonTest, ReaderTable) {
  const std::string base = R"("messages":[],"isTruncated":false,"timestamp":0,"level":"LOG")";
  auto read = [](const std::string& text) { return LogLineJson::from_json(json::parse(text)); };

  LogLineJson minimal = read("{" + base + "}");
  EXPECT_EQ(minimal,
            (LogLineJson{{}, false, 0, LogLevel::Log, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(read(R"({"extra":{"a":1},)" + base + "}"), minimal);
  EXPECT_EQ(read(R"({"systemMetadata":null,"udfPath":null,)" + base + "}"), minimal);
  EXPECT_EQ(read(R"({"systemMetadata":{"code":"X","other":1},)" + base + "}").system_metadata,
            SystemLogMetadataJson{"X"});
  EXPECT_EQ(read(R"({"messages":["a"],"isTruncated":true,"timestamp":1500,"level":"WARN"})").level,
            LogLevel::Warn);

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct LogLineJson"},
      {R"({"messages":[],"isTruncated":false,"timestamp":0,"level":"log"})",
       "unknown variant `log`, expected one of `DEBUG`, `ERROR`, `WARN`, `INFO`, `LOG`"},
      {R"({"messages":[],"isTruncated":false,"timestamp":-1,"level":"LOG"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"messages":[],"isTruncated":false,"timestamp":1.5,"level":"LOG"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"isTruncated":false,"timestamp":0})", "missing field `messages`"},
      {R"({"messages":[],"timestamp":0,"level":"LOG"})", "missing field `isTruncated`"},
      {R"({"systemMetadata":{},)" + base + "}", "missing field `code`"},
      {R"({"systemMetadata":[1],)" + base + "}", "expected struct SystemLogMetadataJson"},
      {R"({"messages":[1],"isTruncated":false,"timestamp":0,"level":"LOG"})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(thrown([&] { read(c.text); }), HasSubstr(c.error)) << c.text;
  }

  // A member given twice is refused even when both values are valid.
  json::Object twice = json::parse("{" + base + "}").as_object();
  twice.push_back("messages", json::Array{});
  EXPECT_THAT(thrown([&] { LogLineJson::from_json(json::Value(twice)); }),
              HasSubstr("duplicate field `messages`"));
}

TEST(LogLineJsonTest, ConversionToStructuredLine) {
  auto line = LogLineStructured::from_json(json::parse(
      R"({"messages":["a","b"],"isTruncated":true,"timestamp":1500,"level":"ERROR","systemMetadata":{"code":"C"}})"));
  EXPECT_EQ(msgs(line), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(line.is_truncated);
  EXPECT_EQ(line.level, LogLevel::Error);
  EXPECT_EQ(line.timestamp, UnixTimestamp::from_parts(1, 500000000));
  EXPECT_EQ(line.system_metadata, SystemLogMetadata{"C"});

  const std::string base = R"("messages":[],"isTruncated":false,"timestamp":0,"level":"LOG")";
  EXPECT_EQ(thrown([&] {
              LogLineStructured::from_json(json::parse(R"({"udfPath":"m:f",)" + base + "}"));
            }),
            "SubFunction not supported");
  EXPECT_EQ(thrown([&] {
              LogLineStructured::from_json(json::parse(R"({"componentPath":"",)" + base + "}"));
            }),
            "SubFunction not supported");
  EXPECT_NO_THROW(LogLineStructured::from_json(json::parse(R"({"udfPath":null,)" + base + "}")));
  // No limit on reading: a long line the Node.js process sent stays whole.
  std::string big(40000, 'z');
  auto long_line = LogLineStructured::from_json(json::parse(
      R"({"messages":[")" + big + R"("],"isTruncated":false,"timestamp":0,"level":"LOG"})"));
  EXPECT_EQ(long_line.messages.get()[0].size(), 40000u);
}

TEST(LogLineCopyTest, CopiesAreDeepAndRecounted) {
  LogLine sub = SubFunctionLogLines{path("a", "m:f"), LogLines({dev(std::string(200, 'q'))})};
  LogLine copy = sub;
  EXPECT_EQ(copy, sub);
  EXPECT_EQ(copy.heap_size(), sub.heap_size());
  EXPECT_NE(&copy.sub_function()->log_lines.lines()[0], &sub.sub_function()->log_lines.lines()[0]);
}

}  // namespace log_lines_test
}  // namespace
}  // namespace quorva::events::log_lines
