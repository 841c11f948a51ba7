#include "common/errors/frame_data_v8.h"

#include "base/v8_testing/v8_testing.h"
#include <v8.h>

#include <gtest/gtest.h>

#include <memory>

#include "base/error/error.h"

namespace quorva::errors {
namespace {
namespace frame_data_v8_test {


class FrameDataV8 : public ::testing::Test {
 protected:
  FrameDataV8() : isolate_(holder_.get()) {}

  // Evaluates `script` and reads its value as a list of frames; the error text on failure.
  template <typename F>
  void with_frames(const std::string& script, F&& check) {
    v8::Isolate::Scope isolate_scope(isolate_);
    v8::HandleScope handle_scope(isolate_);
    auto context = v8::Context::New(isolate_);
    v8::Context::Scope context_scope(context);
    auto source = v8::String::NewFromUtf8(isolate_, script.c_str()).ToLocalChecked();
    auto value = v8::Script::Compile(context, source).ToLocalChecked()->Run(context).ToLocalChecked();
    std::vector<FrameData> frames;
    std::string error;
    try {
      frames = frames_from_v8(context, value);
    } catch (const Error& e) {
      error = e.display();
    }
    check(frames, error);
  }

  v8_testing::TestIsolate holder_;
  v8::Isolate* isolate_;
};

constexpr const char* kFlags =
    "isEval: false, isNative: false, isConstructor: false, isAsync: false, isPromiseAll: false";

std::string list(const std::string& fields) {
  return "[{" + fields + ", " + kFlags + "}]";
}

TEST_F(FrameDataV8, ReadsTheHookObjectsFromARealStackTrace) {
  // The hook's own shape, built from real call sites.
  with_frames(R"(
    Error.prepareStackTrace = (e, sites) => sites.map((s) => ({
      typeName: s.getTypeName(), functionName: s.getFunctionName(), methodName: s.getMethodName(),
      fileName: s.getFileName() ?? null, lineNumber: s.getLineNumber(),
      columnNumber: s.getColumnNumber(), evalOrigin: s.getEvalOrigin() ?? null,
      isToplevel: s.isToplevel(), isEval: s.isEval(), isNative: s.isNative(),
      isConstructor: s.isConstructor(), isAsync: s.isAsync(), isPromiseAll: s.isPromiseAll(),
      promiseIndex: s.getPromiseIndex() }));
    function inner() { return new Error("x").stack; }
    function outer() { return inner(); }
    outer();
  )",
              [](const std::vector<FrameData>& frames, const std::string& error) {
                ASSERT_EQ(error, "");
                ASSERT_GE(frames.size(), 2u);
                EXPECT_EQ(frames[0].function_name, "inner");
                EXPECT_EQ(frames[0].line_number, 9u);
                EXPECT_EQ(frames[0].column_number, 31u);
                EXPECT_EQ(frames[1].function_name, "outer");
                EXPECT_EQ(frames[1].is_top_level, true);
                EXPECT_FALSE(frames[0].is_eval);
              });
}

TEST_F(FrameDataV8, ConvertsValuesLikeTheEngine) {
  with_frames(
      "[{typeName: new String('T'), lineNumber: -1, columnNumber: 1.9, promiseIndex: 4294967296,"
      " isEval: null, isNative: 1, isConstructor: true, isAsync: 'yes', isPromiseAll: false,"
      " isToplevel: null, evalOrigin: undefined, other: Symbol()},"
      " {lineNumber: NaN, columnNumber: 2n ** 40n + 7n, isToplevel: false, " +
          std::string(kFlags) + "}]",
      [](const std::vector<FrameData>& frames, const std::string& error) {
        ASSERT_EQ(error, "");
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].type_name, "T");
        EXPECT_EQ(frames[0].line_number, 0u);
        EXPECT_EQ(frames[0].column_number, 1u);
        EXPECT_EQ(frames[0].promise_index, 4294967295u);
        EXPECT_FALSE(frames[0].is_eval);
        EXPECT_FALSE(frames[0].is_native);
        EXPECT_TRUE(frames[0].is_constructor);
        EXPECT_FALSE(frames[0].is_async);
        EXPECT_FALSE(frames[0].is_top_level.has_value());
        EXPECT_FALSE(frames[0].eval_origin.has_value());
        EXPECT_EQ(frames[1].line_number, 0u);
        EXPECT_EQ(frames[1].column_number, 7u);
        EXPECT_EQ(frames[1].is_top_level, false);
      });
}

TEST_F(FrameDataV8, Errors) {
  struct Case {
    std::string script;
    const char* message;
  };
  const Case cases[] = {
      {list("functionName: 5"), "invalid type: number, expected a string"},
      {list("lineNumber: '3'"), "invalid type: string, expected a number"},
      {"[{isEval: false, isConstructor: false, isAsync: false, isPromiseAll: false}]",
       "missing field `isNative`"},
      {"[{isNative: false, isConstructor: false, isPromiseAll: false}]", "missing field `isEval`"},
      {"[7]", "invalid type: number, expected struct FrameData"},
      {"({})", "invalid type: object, expected a sequence"},
  };
  for (const auto& c : cases) {
    with_frames(c.script, [&](const std::vector<FrameData>&, const std::string& error) {
      EXPECT_EQ(error, c.message) << c.script;
    });
  }
}

}  // namespace frame_data_v8_test
}  // namespace
}  // namespace quorva::errors
