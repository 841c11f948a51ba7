#include <gtest/gtest.h>

#include <string>

#include "base/json/record.h"

namespace quorva::json {
namespace {
namespace record_test {

TEST(JsonRecord, ExpectedListsAndWordings) {
  EXPECT_EQ(expected_names({"value"}), "`value`");
  EXPECT_EQ(expected_names({"app", "childComponent"}), "`app` or `childComponent`");
  EXPECT_EQ(expected_names({"dev", "prod", "preview"}), "one of `dev`, `prod`, `preview`");
  EXPECT_EQ(unknown_variant("App", expected_names({"app", "childComponent"})),
            "unknown variant `App`, expected `app` or `childComponent`");
  EXPECT_EQ(invalid_length(5, "struct Foo with 7 elements"), "invalid length 5, expected struct Foo with 7 elements");

  struct Case {
    const char* json;
    const char* wording;
  };
  const Case cases[] = {
      {"null", "unit value"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"-0", "floating point `-0.0`"},
      {R"("a\"b\\c\nd\u0001")", R"(string "a\"b\\c\nd\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse(c.json)), c.wording) << c.json;
    Reader r(c.json);
    EXPECT_EQ(describe_next(r), c.wording) << c.json;
  }
  EXPECT_EQ(describe(Value(), NullWording::kNull), "null");
}

// A record read the way request bodies are: {"path": string, "args": any (kept raw), "format":
// optional string}, or the same as an array.
struct Request {
  std::string path;
  std::string args;
  std::optional<std::string> format;
};

Request read_request(std::string_view text, bool deny_unknown = false) {
  static constexpr std::string_view kFields[] = {"path", "args", "format"};
  Reader r(text);
  Request req;
  if (r.peek() == Kind::kArray) {
    r.begin_array();
    size_t n = 0;
    for (; n < 3 && r.next_element(); ++n) {
      if (n == 0) req.path = read_string(r);
      if (n == 1) req.args = std::string(r.skip_value());
      if (n == 2 && !read_null_if_present(r)) req.format = read_string(r);
    }
    if (n < 3) r.fail_data(invalid_length(n, "struct Request with 3 elements"));
    if (r.next_element()) r.fail_syntax("trailing characters");
  } else {
    expect_object(r, "struct Request");
    StructReader s(r, kFields, deny_unknown);
    while (auto f = s.next()) {
      switch (*f) {
        case 0:
          req.path = read_string(r);
          break;
        case 1:
          req.args = std::string(r.skip_value());
          break;
        case 2:
          if (!read_null_if_present(r)) req.format = read_string(r);
          break;
      }
    }
    s.require(0);
    s.require(1);
  }
  r.finish();
  return req;
}

std::string request_error(std::string_view text, bool deny_unknown = false) {
  try {
    read_request(text, deny_unknown);
  } catch (const errors::Error& e) {
    return (find_json_error(e)->is_data() ? "data: " : "syntax: ") + e.display();
  }
  return "(no error)";
}

TEST(JsonRecord, StructReaderRules) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  Request ok = read_request(R"({"x": {"y": [1, {"z": null}]}, "args": )" + deep +
                            R"(, "path": "a:b", "format": null, "other": )" + deep + "}");
  EXPECT_EQ(ok.path, "a:b");
  EXPECT_EQ(ok.args, deep);  // raw text of the value, at any depth
  EXPECT_EQ(ok.format, std::nullopt);
  EXPECT_EQ(read_request(R"(["a:b", {}, "json"])").format, "json");

  const std::pair<const char*, const char*> cases[] = {
      {R"({"path": "a", "args": 1, "path": "a"})", "data: duplicate field `path` at line 1 column 32"},
      // The missing member is found only after the closing brace, after errors inside members.
      {R"({"path": "a"})", "data: missing field `args` at line 1 column 13"},
      {R"({"Path": "a", "args": 1})", "data: missing field `path` at line 1 column 24"},
      {R"({"format": 5})", "data: invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"path": null, "args": 1})", "data: invalid type: unit value, expected a string at line 1 column 13"},
      {R"("text")", "data: invalid type: string \"text\", expected struct Request at line 1 column 6"},
      {R"([1.5])", "data: invalid type: floating point `1.5`, expected a string at line 1 column 4"},
      {R"(["a:b", {}])", "data: invalid length 2, expected struct Request with 3 elements at line 1 column 11"},
      {R"(["a:b", {}, null, 4])", "syntax: trailing characters at line 1 column 19"},
      {R"({"path": "a", "args": 1} x)", "syntax: trailing characters at line 1 column 26"},
      {R"({"path": "a", "args": [1,]})", "syntax: trailing comma at line 1 column 26"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(request_error(text), error) << text;
  EXPECT_EQ(request_error(R"({"path": "a", "args": 1, "extra": 2})", true),
            "data: unknown field `extra`, expected one of `path`, `args`, `format` at line 1 column 33");
}

TEST(JsonRecord, IntegerRanges) {
  auto read_u32 = [](std::string_view text) { Reader r(text); return read_int<uint32_t>(r, "u32"); };
  auto read_i8 = [](std::string_view text) { Reader r(text); return read_int<int8_t>(r, "i8"); };
  EXPECT_EQ(read_u32("4294967295"), 4294967295u);
  EXPECT_EQ(read_i8("-128"), -128);
  auto error = [](auto f, std::string_view text) {
    try {
      f(text);
    } catch (const errors::Error& e) {
      return find_json_error(e)->message();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error(read_u32, "4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error(read_u32, "-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error(read_u32, "1.0"), "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(error(read_u32, "\"1\""), "invalid type: string \"1\", expected u32");
  EXPECT_EQ(error(read_i8, "128"), "invalid value: integer `128`, expected i8");
}

// A batch body: {"queries": [{"path": string}, ...]} read with error paths.
void read_batch(std::string_view text) {
  static constexpr std::string_view kBatch[] = {"queries"};
  static constexpr std::string_view kQuery[] = {"path"};
  Reader r(text);
  PathStep root;
  at_step(root, [&] {
    expect_object(r, "struct Batch");
    StructReader batch(r, kBatch);
    while (batch.next()) {
      PathStep queries = root.name(batch.key());
      at_step(queries, [&] {
        expect_array(r, "a sequence");
        for (size_t i = 0; r.next_element(); ++i) {
          PathStep item = queries.index(i);
          at_step(item, [&] {
            expect_object(r, "struct Query");
            StructReader q(r, kQuery);
            while (q.next()) {
              PathStep path = item.name(q.key());
              at_step(path, [&] { read_string(r); });
            }
            q.require(0);
          });
        }
      });
    }
    batch.require(0);
  });
  r.finish();
}

std::string batch_error(std::string_view text) {
  try {
    read_batch(text);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "(no error)";
}

TEST(JsonRecord, ErrorPaths) {
  EXPECT_EQ(batch_error(R"({"queries": [{"path": "a"}, {"path": 5}]})"),
            "queries[1].path: invalid type: integer `5`, expected a string at line 1 column 38");
  EXPECT_EQ(batch_error(R"({"queries": [{"path": "a"}, {}]})"),
            "queries[1]: missing field `path` at line 1 column 30");
  // Syntax errors are placed at the innermost element being read too.
  EXPECT_EQ(batch_error("{\"queries\": [\n{\"path\": \"a\",}]}"),
            "queries[0]: trailing comma at line 2 column 14");
  // Top-level failures have no path.
  EXPECT_EQ(batch_error("{}"), "missing field `queries` at line 1 column 2");
  EXPECT_EQ(batch_error("[]"), "invalid type: sequence, expected struct Batch at line 1 column 0");
  EXPECT_EQ(batch_error(R"({"queries": []} 1)"), "trailing characters at line 1 column 17");

  try {
    read_batch(R"({"queries": [{"path": 1}]})");
  } catch (const errors::Error& e) {
    const JsonError* je = find_json_error(e);
    std::vector<PathSegment> want = {{PathSegment::Type::kName, 0, "queries"},
                                     {PathSegment::Type::kIndex, 0, ""},
                                     {PathSegment::Type::kName, 0, "path"}};
    EXPECT_EQ(je->path(), want);
    EXPECT_EQ(je->message_with_position(), "invalid type: integer `1`, expected a string at line 1 column 23");
  }

  using T = PathSegment::Type;
  EXPECT_EQ(write_path({}), ".");
  EXPECT_EQ(write_path({{T::kIndex, 3, ""}, {T::kName, 0, "a.b"}, {T::kUnknown, 0, ""}}), "[3].a.b.?");
}

}  // namespace record_test
}  // namespace
}  // namespace quorva::json
