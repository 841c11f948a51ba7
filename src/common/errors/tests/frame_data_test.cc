#include "common/errors/frame_data.h"

#include <gtest/gtest.h>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quorva::errors {
namespace {
namespace frame_data_test {

FrameData at_file() {
  FrameData f;
  f.file_name = "quorva:/user/a.js";
  f.line_number = 3;
  f.column_number = 5;
  return f;
}

TEST(FrameData, PrintedLines) {
  struct Case {
    FrameData frame;
    const char* text;
  };
  std::vector<Case> cases;
  auto add = [&](const char* text, auto edit) {
    FrameData f = at_file();
    edit(f);
    cases.push_back({f, text});
  };
  add("quorva:/user/a.js:3:5", [](FrameData& f) { f.is_top_level = true; });
  add("main (quorva:/user/a.js:3:5)", [](FrameData& f) {
    f.is_top_level = true;
    f.function_name = "main";
  });
  add("bar [as bar] (quorva:/user/a.js:3:5)", [](FrameData& f) {
    f.type_name = "Foo";
    f.function_name = "bar";
    f.method_name = "bar";
  });
  add("Foo.Foo.bar (quorva:/user/a.js:3:5)", [](FrameData& f) {
    f.type_name = "Foo";
    f.function_name = "Foo.bar";
    f.method_name = "baz";
  });
  add("<anonymous> (quorva:/user/a.js:3:5)", [](FrameData&) {});
  add("Foo.baz (quorva:/user/a.js:3:5)", [](FrameData& f) {
    f.type_name = "Foo";
    f.method_name = "baz";
  });
  add("new <anonymous> (<anonymous>)", [](FrameData& f) {
    f = FrameData{};
    f.is_constructor = true;
  });
  add("async Promise.all (index 2)all (<anonymous>)", [](FrameData& f) {
    f = FrameData{};
    f.is_async = f.is_promise_all = true;
    f.promise_index = 2;
    f.function_name = "all";
    f.type_name = "Function";
  });
  add("async all (<anonymous>)", [](FrameData& f) {
    f = FrameData{};
    f.is_async = f.is_promise_all = true;
    f.function_name = "all";
    f.type_name = "Function";
  });
  add("bar (native)", [](FrameData& f) {
    f.function_name = "bar";
    f.is_native = true;
  });
  add("g (eval at f, <anonymous>:1:2)", [](FrameData& f) {
    f = FrameData{};
    f.function_name = "g";
    f.is_eval = true;
    f.eval_origin = "eval at f";
    f.line_number = 1;
    f.column_number = 2;
  });
  add("g (<anonymous>:1:2)", [](FrameData& f) {
    f = FrameData{};
    f.function_name = "g";
    f.eval_origin = "eval at f";
    f.line_number = 1;
    f.column_number = 2;
  });
  add("g (quorva:/user/a.js)", [](FrameData& f) {
    f.function_name = "g";
    f.line_number.reset();
  });
  // The top-level flag loses to the constructor form.
  add("new C (quorva:/user/a.js:3:5)", [](FrameData& f) {
    f.is_top_level = true;
    f.is_constructor = true;
    f.function_name = "C";
  });
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame.to_string(), std::string("    at ") + c.text);
  }
}

TEST(FrameData, InternalFramesAndTrackerFrames) {
  FrameData f;
  EXPECT_FALSE(f.is_omittable_internal_frame());
  for (const char* internal : {"udf-runtime/src/setup.js", "/x/udf-runtime/srcx/a.js",
                               "file:///quorva/src/server/impl/q.js"}) {
    f.file_name = internal;
    EXPECT_TRUE(f.is_omittable_internal_frame()) << internal;
  }
  f.file_name = "quorva:/user/udf-runtime/a.js";
  EXPECT_FALSE(f.is_omittable_internal_frame());

  FrameData anonymous;
  anonymous.type_name = "T";
  auto s = to_sentry_frame(anonymous);
  EXPECT_EQ(s.function, "<anonymous>");
  EXPECT_EQ(s.in_app, false);
  EXPECT_FALSE(s.filename.has_value());

  FrameData method = at_file();
  method.method_name = "m";
  s = to_sentry_frame(method);
  EXPECT_EQ(s.function, "m");
  EXPECT_EQ(s.filename, "quorva:/user/a.js");
  EXPECT_EQ(s.lineno, 3u);
  EXPECT_EQ(s.colno, 5u);
  EXPECT_EQ(s.in_app, true);

  method.file_name = "file:///app/node_modules/lib/x.js";
  method.function_name = "fn";
  s = to_sentry_frame(method);
  EXPECT_EQ(s.function, "fn");
  EXPECT_EQ(s.in_app, false);
}

TEST(FrameData, HeapSizeCountsTextCapacities) {
  FrameData f;
  EXPECT_EQ(f.heap_size(), 0u);
  f.file_name = std::string(40, 'x');
  f.file_name->shrink_to_fit();
  EXPECT_EQ(f.heap_size(), f.file_name->capacity());
  EXPECT_GE(f.heap_size(), 40u);
  f.eval_origin = std::string(100, 'y');
  EXPECT_EQ(f.heap_size(), f.file_name->capacity() + f.eval_origin->capacity());
  f.line_number = 7;
  f.is_async = true;
  EXPECT_EQ(f.heap_size(), f.file_name->capacity() + f.eval_origin->capacity());
}

constexpr const char* kFlags =
    R"("isEval":false,"isNative":false,"isConstructor":false,"isAsync":false,"isPromiseAll":false)";

std::string frame_json(const std::string& fields) {
  return "[{" + fields + (fields.empty() ? "" : ",") + kFlags + "}]";
}

// Reads through both the text reader and the parsed-document reader, which must agree.
std::vector<FrameData> read_both(const std::string& text) {
  auto from_text = frames_from_json(text);
  auto from_value = frames_from_json_value(json::parse(text));
  EXPECT_EQ(from_text, from_value) << text;
  return from_text;
}

TEST(FrameDataJson, ReadsTheHookObjects) {
  auto frames = read_both(frame_json(
      R"("typeName":"Shop","functionName":"placeOrder","methodName":null,"fileName":"quorva:/user/a.js",)"
      R"("lineNumber":16,"columnNumber":5,"evalOrigin":null,"isToplevel":true,"promiseIndex":null,)"
      R"("extra":{"nested":[1,2]},"ISEVAL":"skipped")"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type_name, "Shop");
  EXPECT_EQ(frames[0].function_name, "placeOrder");
  EXPECT_FALSE(frames[0].method_name.has_value());
  EXPECT_EQ(frames[0].line_number, 16u);
  EXPECT_EQ(frames[0].is_top_level, true);
  EXPECT_EQ(frames[0].to_string(), "    at placeOrder (quorva:/user/a.js:16:5)");

  // The key is "isToplevel"; "isTopLevel" is skipped like any unknown key.
  frames = read_both(frame_json(R"("functionName":"f","isTopLevel":true,"lineNumber":null)"));
  EXPECT_FALSE(frames[0].is_top_level.has_value());
  EXPECT_FALSE(frames[0].line_number.has_value());
  EXPECT_EQ(frames[0].to_string(), "    at f (<anonymous>)");

  // The positional form, and a list surrounded by white space.
  frames = read_both(
      R"( [ [null,"f",null,"x.js",1,2,null,null,false,false,true,false,false,null] ] )");
  EXPECT_EQ(frames[0].function_name, "f");
  EXPECT_TRUE(frames[0].is_constructor);
  EXPECT_EQ(frames[0].column_number, 2u);
  EXPECT_TRUE(read_both("[]").empty());
}

std::string text_error(const std::string& text) {
  try {
    frames_from_json(text);
  } catch (const Error& e) {
    return e.display();
  }
  return "<read>";
}

std::string value_error(const std::string& text) {
  try {
    frames_from_json_value(json::parse(text));
  } catch (const Error& e) {
    return e.display();
  }
  return "<read>";
}

TEST(FrameDataJson, Errors) {
  struct Case {
    std::string text;
    std::string message;  // the reader's words; the text reader adds the position
  };
  const Case cases[] = {
      {R"([{"isEval":false,"isConstructor":false,"isAsync":false,"isPromiseAll":false}])",
       "missing field `isNative`"},
      {R"([{"isNative":false,"isConstructor":false,"isPromiseAll":false}])",
       "missing field `isEval`"},
      {R"([{"isEval":null,"isNative":false,"isConstructor":false,"isAsync":false,"isPromiseAll":false}])",
       "invalid type: unit value, expected a boolean"},
      {frame_json(R"("lineNumber":-1)"), "invalid value: integer `-1`, expected u32"},
      {frame_json(R"("lineNumber":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {frame_json(R"("lineNumber":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {frame_json(R"("functionName":7)"), "invalid type: integer `7`, expected a string"},
      {frame_json(R"("isToplevel":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {R"([[null,"f",null]])", "invalid length 3, expected struct FrameData with 14 elements"},
      {R"([5])", "invalid type: integer `5`, expected struct FrameData"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(text_error(c.text).starts_with(c.message + " at line 1 column"))
        << c.text << " -> " << text_error(c.text);
    EXPECT_EQ(value_error(c.text), c.message) << c.text;
  }
  // A document holding a key twice (the parser refuses that itself, so it is built here).
  json::Object twice;
  twice.push_back("fileName", "a");
  twice.push_back("fileName", "b");
  try {
    frame_from_json_value(json::Value(std::move(twice)));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "duplicate field `fileName`");
  }
  // After the list only white space may follow.
  EXPECT_TRUE(text_error(frame_json(R"("fileName":"a","fileName":"b")"))
                  .starts_with("duplicate field `fileName` at line 1"));
  EXPECT_TRUE(text_error("[] x").starts_with("trailing characters")) << text_error("[] x");
  // An element too many in the positional form.
  const std::string fifteen =
      R"([[null,null,null,null,null,null,null,null,false,false,false,false,false,null,1]])";
  EXPECT_TRUE(text_error(fifteen).starts_with("trailing characters")) << text_error(fifteen);
  EXPECT_EQ(value_error(fifteen), "invalid length 15, expected fewer elements in array");
}

}  // namespace frame_data_test
}  // namespace
}  // namespace quorva::errors
