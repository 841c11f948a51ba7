// Records read from JSON text in one pass: values, the array form of records, maps with repeated
// keys, and the texts, positions and paths of failures (innermost value, buffered enum fields at
// the enum's own path); and records written back as compact text.
#include "value/json_text_serde.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors/testing.h"

namespace quorva::value {
namespace {
namespace json_text_serde_test {

struct Pos {
  std::string path;
  uint32_t line = 0;
  static constexpr std::string_view kRecordName = "Pos";
  static constexpr auto record_fields() {
    return std::tuple(field("path", &Pos::path), field("line", &Pos::line));
  }
  friend bool operator==(const Pos&, const Pos&) = default;
};

struct Every {
  int64_t seconds = 0;
  static constexpr std::string_view kRecordName = "Every";
  static constexpr auto record_fields() { return std::tuple(field("seconds", &Every::seconds)); }
  friend bool operator==(const Every&, const Every&) = default;
};
struct Never {
  friend bool operator==(const Never&, const Never&) = default;
};
struct When : std::variant<Every, Never> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "When";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 2> kVariantNames{"every", "never"};
};

struct Job {
  std::string name;
  std::optional<Pos> pos;
  std::vector<Pos> list;
  When when = Never{};
  bool flag = false;
  static bool not_set(const bool& b) { return !b; }
  static constexpr std::string_view kRecordName = "Job";
  static constexpr auto record_fields() {
    return std::tuple(field("name", &Job::name), field("pos", &Job::pos), field("list", &Job::list),
                      field("when", &Job::when),
                      field("flag", &Job::flag).or_default().skip_if(not_set));
  }
};

std::string failure(std::string_view text) {
  auto c = errors::testing::catch_error([&] { (void)from_json_text<Job>(text); });
  EXPECT_TRUE(c.thrown) << text;
  return c.message;
}

TEST(JsonTextSerde, ReadsObjectsArraysAndOptionals) {
  Job j = from_json_text<Job>(
      R"( {"name":"a","extra":{"deep":[1,{"x":null}]},"pos":{"path":"p","line":4294967295},)"
      R"("list":[{"path":"q","line":0},["r",7]],"when":{"seconds":5,"type":"every"}} )");
  EXPECT_EQ(j.name, "a");
  ASSERT_TRUE(j.pos.has_value());
  EXPECT_EQ(*j.pos, (Pos{"p", 4294967295u}));
  EXPECT_EQ(j.list, (std::vector<Pos>{{"q", 0}, {"r", 7}}));
  EXPECT_EQ(std::get<Every>(j.when).seconds, 5);
  EXPECT_FALSE(j.flag);

  Job a = from_json_text<Job>(R"(["b",null,[],["never"],true])");
  EXPECT_EQ(a.name, "b");
  EXPECT_FALSE(a.pos.has_value());
  EXPECT_TRUE(std::holds_alternative<Never>(a.when));
  EXPECT_TRUE(a.flag);
}

TEST(JsonTextSerde, MapsKeepTheLaterOfTwoKeys) {
  auto m = from_json_text<std::map<std::string, int64_t>>(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"a", 3}, {"b", 2}}));
}

TEST(JsonTextSerde, FailuresNameTheirPathAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"list":[],"when":["never"]})", "missing field `name` at line 1 column 28"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"a","list":[{"path":"p","line":1},{"path":"q","line":-1}],"when":["never"]})",
       "list[1].line: invalid value: integer `-1`, expected u32 at line 1 column 63"},
      {R"({"name":"a","list":[{"path":"p","line":1.5}]})",
       "list[0].line: invalid type: floating point `1.5`, expected u32 at line 1 column 42"},
      {R"({"name":"a","pos":{"path":3}})",
       "pos.path: invalid type: integer `3`, expected a string at line 1 column 27"},
      {R"({"name":"a","list":[],"when":{"type":"sometimes"}})",
       "when.type: unknown variant `sometimes`, expected `every` or `never` at line 1 column 48"},
      // Enum fields are read after the whole object: the failure is the enum's own.
      {R"({"name":"a","list":[],"when":{"seconds":"x","type":"every"}})",
       "when: invalid type: string \"x\", expected i64 at line 1 column 59"},
      {R"(["a"])", "invalid length 1, expected struct Job with 5 elements at line 1 column 5"},
      {R"(["a",null,[],["never"],false,1])",
       "invalid length 6, expected 5 elements in sequence at line 1 column 31"},
      {R"(5)", "invalid type: integer `5`, expected struct Job at line 1 column 1"},
      {R"({"name":"a","list":[],"when":["never"]} x)", "trailing characters at line 1 column 41"},
      {R"({"name":"a","list":[)", "list: EOF while parsing a list at line 1 column 20"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(JsonTextSerde, WritesDeclarationOrderCompactly) {
  Job j;
  j.name = "n";
  j.list = {{"p", 1}};
  j.when = Every{9};
  EXPECT_EQ(
      to_json_text(j),
      R"({"name":"n","pos":null,"list":[{"path":"p","line":1}],"when":{"type":"every","seconds":9}})");
  j.flag = true;
  EXPECT_EQ(to_json_text(j).substr(to_json_text(j).size() - 13), R"(,"flag":true})");
  Job back = from_json_text<Job>(to_json_text(j));
  EXPECT_EQ(back.list, j.list);
  EXPECT_TRUE(back.flag);
}

}  // namespace json_text_serde_test
}  // namespace
}  // namespace quorva::value
