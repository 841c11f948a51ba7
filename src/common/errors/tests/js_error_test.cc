#include "common/errors/js_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log/log.h"
#include "errors/error_metadata.h"

namespace quorva::errors {
namespace {
namespace js_error_test {

std::string fixture(const std::string& name) {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") +
                     "/src/common/errors/tests/fixtures/sourcemap/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FrameData frame(const char* file, std::optional<uint32_t> line = 1,
                std::optional<uint32_t> column = 1, const char* function = nullptr) {
  FrameData f;
  if (file) f.file_name = file;
  f.line_number = line;
  f.column_number = column;
  if (function) f.function_name = function;
  return f;
}

// One map for every URL, counting the calls.
struct CountingLookup {
  std::optional<sourcemap::SourceMap> map;
  int calls = 0;
  SourceMapLookup fn() {
    return [this](const url::Url&) {
      ++calls;
      return map;
    };
  }
};

// Maps every generated position of line 0 (columns 0..) to a.ts, and line 1 to no source.
sourcemap::SourceMap small_map() {
  using sourcemap::Token;
  return sourcemap::SourceMap(std::nullopt, std::string("src"), {std::string("a.ts")}, {},
                              {Token{0, 0, 0u, 10, 20, std::nullopt, false},
                               Token{1, 0, std::nullopt, 0, 0, std::nullopt, false},
                               Token{2, 4, 0u, 30, 2, std::nullopt, true}});
}

// Node's source-mapped stack, as (file base name, line, column) or "<anonymous>" for frames
// without a position, leaving out the frames of the script that ran the bundle.
std::vector<std::string> node_oracle(const std::string& stack_text) {
  std::vector<std::string> out;
  std::istringstream lines(stack_text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("    at ")) continue;
    // "at name (LOCATION)" or "at LOCATION"; LOCATION is "path:line:column" or "<anonymous>".
    std::string location = line.substr(7);
    if (location.ends_with(")")) {
      location = location.substr(location.rfind('(') + 1);
      location.pop_back();
    }
    if (location == "<anonymous>") {
      out.push_back(location);
      continue;
    }
    if (location.find("capture.mjs:") != std::string::npos) continue;
    out.push_back(location.substr(location.rfind('/') + 1));
  }
  return out;
}

std::vector<std::string> our_frames(const JsError& e) {
  std::vector<std::string> out;
  for (const auto& f : *e.frames) {
    if (!f.line_number) {
      out.push_back("<anonymous>");
      continue;
    }
    std::string file = *f.file_name;
    out.push_back(file.substr(file.rfind('/') + 1) + ":" + std::to_string(*f.line_number) + ":" +
                  std::to_string(*f.column_number));
  }
  return out;
}

TEST(JsErrorFromFrames, MatchesNodeOnARealBundle) {
  for (std::string bundle : {"bundle", "bundle.min"}) {
    SCOPED_TRACE(bundle);
    const std::string map_text = fixture(bundle + ".mjs.map");
    std::map<sync_types::CanonicalizedModulePath, std::string> maps{
        {sync_types::CanonicalizedModulePath::from_str(bundle + ".js"), map_text}};
    auto frames = frames_from_json(fixture(bundle + ".frames.json"));
    auto error =
        JsError::from_frames("Error: order 0 has no items", frames, node_source_map_lookup(maps));

    auto expected = node_oracle(fixture(bundle + ".node-stack.txt"));
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(our_frames(error), expected);
    // Mapped frames name the map's source, not the bundle.
    EXPECT_EQ((*error.frames)[0].file_name, "../src/helper.ts");
    EXPECT_EQ((*error.frames)[0].function_name, frames[0].function_name);
  }
}

TEST(JsErrorFromFrames, PositionsAreConvertedBetweenOneAndZeroBased) {
  CountingLookup lookup{small_map()};
  auto e = JsError::from_frames(
      "m",
      {frame("quorva:/user/a.js", 1, 1), frame("quorva:/user/a.js", 1, 9),
       frame("quorva:/user/a.js", 2, 3), frame("quorva:/user/a.js", 3, 7),
       frame("quorva:/user/a.js", 3, 2)},
      lookup.fn());
  ASSERT_EQ(e.frames->size(), 5u);
  auto at = [&](size_t i) {
    const auto& f = (*e.frames)[i];
    return *f.file_name + ":" + std::to_string(*f.line_number) + ":" +
           std::to_string(*f.column_number);
  };
  // Engine line 1 column 1 is the map's (0, 0): source (10, 20) is line 11 column 21.
  EXPECT_EQ(at(0), "src/a.ts:11:21");
  EXPECT_EQ(at(1), "src/a.ts:11:21");
  // A mapping without a source keeps the URL and takes the position.
  EXPECT_EQ(at(2), "quorva:/user/a.js:1:1");
  // A range mapping at generated (2, 4) shifts by the distance into the range.
  EXPECT_EQ(at(3), "src/a.ts:31:5");
  // Before the range on its line: the line before's mapping, no shift.
  EXPECT_EQ(at(4), "quorva:/user/a.js:1:1");
  EXPECT_EQ(lookup.calls, 1);
}

TEST(JsErrorFromFrames, FramesThatCannotBeMapped) {
  log::CapturedLogs logs;
  CountingLookup lookup{small_map()};
  FrameData no_line = frame("quorva:/user/a.js", std::nullopt, 4, "f");
  FrameData no_file = frame(nullptr, 1, 1, "native");
  auto e = JsError::from_frames(
      "m", {frame("foo.js"), no_line, no_file, frame("quorva:/user/a.js", 0, 0, "zero")},
      lookup.fn());
  ASSERT_EQ(e.frames->size(), 3u);
  EXPECT_EQ((*e.frames)[0], no_line);
  EXPECT_EQ((*e.frames)[1], no_file);
  EXPECT_EQ((*e.frames)[2].file_name, "quorva:/user/a.js");
  EXPECT_TRUE(logs.contains(log::Level::warn, "Skipping frame with invalid file_name: foo.js"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Skipping incomplete frame: FrameData { typeName: "
                                               "None, functionName: Some(\"f\")"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Failed to find token for quorva:/user/a.js:0:0"));
}

TEST(JsErrorFromFrames, LookupCalls) {
  log::CapturedLogs logs;
  std::vector<FrameData> ten(10, frame("quorva:/user/a.js"));
  CountingLookup found{small_map()};
  EXPECT_EQ(JsError::from_frames("m", ten, found.fn()).frames->size(), 10u);
  EXPECT_EQ(found.calls, 1);

  CountingLookup missing;
  auto e = JsError::from_frames("m", ten, missing.fn());
  EXPECT_EQ(missing.calls, 10);
  ASSERT_TRUE(e.frames.has_value());
  EXPECT_TRUE(e.frames->empty());
  EXPECT_TRUE(logs.contains(log::Level::debug, "Missing source map for quorva:/user/a.js"));

  // A failing lookup drops only its own frames, and each failure is reported.
  logs.clear();
  int calls = 0;
  auto flaky = [&](const url::Url& url) -> std::optional<sourcemap::SourceMap> {
    ++calls;
    if (url.path() == "/user/bad.js") throw Error("disk on fire");
    return small_map();
  };
  e = JsError::from_frames("m",
                           {frame("quorva:/user/bad.js"), frame("quorva:/user/good.js"),
                            frame("quorva:/user/bad.js")},
                           flaky);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(e.frames->size(), 1u);
  EXPECT_EQ((*e.frames)[0].file_name, "src/a.ts");
  size_t reports = 0;
  for (const auto& r : logs.records()) {
    if (r.level <= log::Level::warn && r.message.find("disk on fire") != std::string::npos) {
      EXPECT_NE(r.message.find("Failed to lookup source_map"), std::string::npos) << r.message;
      ++reports;
    }
  }
  EXPECT_EQ(reports, 2u);
}

TEST(JsErrorFromFrames, InternalFramesDroppedAtBothEnds) {
  const char* internal = "quorva:/udf-runtime/src/setup.js";
  CountingLookup none;
  auto at = [](const char* file, const char* fn) { return frame(file, std::nullopt, 1, fn); };
  auto e = JsError::from_frames("m",
                                {at(internal, "i1"), at("quorva:/user/a.js", "d1"),
                                 at(internal, "i2"), at("quorva:/user/b.js", "d2"),
                                 at(internal, "i3")},
                                none.fn());
  ASSERT_EQ(e.frames->size(), 3u);
  EXPECT_EQ((*e.frames)[0].function_name, "d1");
  EXPECT_EQ((*e.frames)[1].function_name, "i2");
  EXPECT_EQ((*e.frames)[2].function_name, "d2");

  e = JsError::from_frames("m", {at(internal, "i1"), at(internal, "i2")}, none.fn());
  ASSERT_TRUE(e.frames.has_value());
  EXPECT_TRUE(e.frames->empty());
  EXPECT_EQ(e.to_string(), "m\n");

  // A frame that becomes internal only once mapped is dropped too.
  sourcemap::SourceMap to_runtime(std::nullopt, std::nullopt,
                                  {std::string("udf-runtime/src/x.ts")}, {},
                                  {sourcemap::Token{0, 0, 0u, 0, 0, std::nullopt, false}});
  CountingLookup runtime_map{to_runtime};
  e = JsError::from_frames("m", {frame("quorva:/user/a.js")}, runtime_map.fn());
  EXPECT_TRUE(e.frames->empty());
}

TEST(JsErrorFromFrames, MessageIsBoundOnACharacterBoundary) {
  CountingLookup none;
  auto cut = [&](std::string message) {
    return JsError::from_frames(std::move(message), {}, none.fn()).message;
  };
  EXPECT_EQ(cut(std::string(70000, 'a')), std::string(65536, 'a'));
  EXPECT_EQ(cut(std::string(65536, 'a')).size(), 65536u);
  // "é" is two bytes: starting at byte 65535 it would be split at 65536.
  EXPECT_EQ(cut(std::string(65535, 'a') + "\xC3\xA9" + "zz"), std::string(65535, 'a'));
  // A four-byte character across the bound gives back three bytes.
  EXPECT_EQ(cut(std::string(65533, 'a') + "\xF0\x9F\x98\x80" + "z"), std::string(65533, 'a'));
  // Other constructors keep the message whole.
  EXPECT_EQ(JsError(std::string(70000, 'b')).message.size(), 70000u);
}

TEST(JsErrorFromFrames, DependencyBuildLookupKeepsOnlyIncompleteFrames) {
  SourceMapLookup never = [](const url::Url&) { return std::optional<sourcemap::SourceMap>(); };
  auto e = JsError::from_frames(
      "build failed",
      {frame("file:///tmp/build/x.js", 3, 4), frame("quorva:/user/a.js", std::nullopt, 1, "f")},
      never);
  ASSERT_EQ(e.frames->size(), 1u);
  EXPECT_EQ((*e.frames)[0].function_name, "f");
}

TEST(JsErrorNodeLookup, UrlsAndModulePaths) {
  log::CapturedLogs logs;
  std::map<sync_types::CanonicalizedModulePath, std::string> maps{
      {sync_types::CanonicalizedModulePath::from_str("foo.js"),
       R"({"version":3,"sources":["foo.ts"],"names":[],"mappings":"AAAA"})"},
      {sync_types::CanonicalizedModulePath::from_str("broken.js"), "{not json"},
  };
  auto lookup = node_source_map_lookup(maps);
  auto url = [](const char* text) { return *url::Url::parse(text); };
  EXPECT_TRUE(lookup(url("quorva:/user/foo")).has_value());
  EXPECT_TRUE(lookup(url("quorva:/user/foo.js")).has_value());
  EXPECT_FALSE(lookup(url("quorva:/user/other.js")).has_value());
  EXPECT_FALSE(lookup(url("file:///user/foo.js")).has_value());
  EXPECT_FALSE(lookup(url("quorva:/system/foo.js")).has_value());
  EXPECT_THROW(lookup(url("quorva:/user/a-b.js")), Error);

  // A map that does not parse counts as none and is reported.
  EXPECT_FALSE(lookup(url("quorva:/user/broken.js")).has_value());
  EXPECT_TRUE(logs.contains("could not parse source map"));

  // Through from_frames: the failed module path is dropped, the found one mapped.
  auto e = JsError::from_frames(
      "m", {frame("quorva:/user/a-b.js"), frame("quorva:/user/foo", 1, 1, "f")}, lookup);
  ASSERT_EQ(e.frames->size(), 1u);
  EXPECT_EQ((*e.frames)[0].to_string(), "    at f (foo.ts:1:1)");
}

TEST(JsError, PrintedFormAndErrorValue) {
  CountingLookup none;
  FrameData a = frame(nullptr, std::nullopt, std::nullopt, "a");
  FrameData b = frame(nullptr, std::nullopt, std::nullopt, "b");
  auto e = JsError::from_frames("Uncaught Error: boom", {a, b}, none.fn());
  const std::string text = "Uncaught Error: boom\n    at a (<anonymous>)\n    at b (<anonymous>)\n";
  EXPECT_EQ(e.display(), text);
  EXPECT_EQ(e.debug_string(), text);
  EXPECT_EQ(e.frames->to_string(), "    at a (<anonymous>)\n    at b (<anonymous>)\n");
  EXPECT_EQ(JsError("plain").to_string(), "plain\n");

  Error value = e.to_error();
  EXPECT_EQ(value.display(), text);
  const auto* metadata = value.find<ErrorMetadata>();
  ASSERT_NE(metadata, nullptr);
  EXPECT_TRUE(metadata->code.is(ErrorCode::Kind::BadRequest));
  EXPECT_EQ(metadata->short_msg, "Error");
  EXPECT_EQ(metadata->msg, text);

  JsError back = JsError::from_error(value);
  EXPECT_EQ(back.display(), text);
  EXPECT_EQ(back.frames->frames(), e.frames->frames());
  // Found under further context too, and in the root.
  Error wrapped = e.to_error();
  wrapped.context("while running f");
  EXPECT_EQ(JsError::from_error_ref(wrapped).message, "Uncaught Error: boom");
  EXPECT_EQ(wrapped.display(), "while running f");
  EXPECT_EQ(JsError::from_error(Error(JsError("root"))).message, "root");

  JsError internal = JsError::from_error(Error("secret detail"));
  EXPECT_EQ(internal.message, "Your request couldn't be completed. Try again later.");
  EXPECT_FALSE(internal.frames.has_value());
  JsError user =
      JsError::from_error(Error("x").context(ErrorMetadata::bad_request("Tag", "shown to user")));
  EXPECT_EQ(user.message, "shown to user");
}

TEST(JsError, CopiesAndHeapSize) {
  CountingLookup none;
  FrameData f = frame(nullptr, std::nullopt, std::nullopt);
  f.file_name.reset();
  f.function_name = std::string(64, 'f');
  auto e = JsError::from_frames(std::string(100, 'm'), {f, f}, none.fn());
  const size_t expected = e.message.capacity() + e.frames->frames().capacity() * sizeof(FrameData) +
                          2 * f.heap_size();
  EXPECT_EQ(e.heap_size(), expected);
  JsError copy = e;
  EXPECT_EQ(copy.frames->frames(), e.frames->frames());
  EXPECT_EQ(copy.frames->heap_size() - copy.frames->frames().capacity() * sizeof(FrameData),
            2 * f.heap_size());
  EXPECT_EQ(JsError("m").heap_size(), std::string("m").capacity());
}

TEST(JsError, CustomDataTravelsWithTheError) {
  CountingLookup none;
  auto data = value::QuorvaValue::string("order 7");
  auto e = JsError::from_frames("Uncaught QuorvaError: no", {}, data, none.fn());
  ASSERT_TRUE(e.custom_data.has_value());
  EXPECT_EQ(*e.custom_data, data);
  const size_t without = JsError::from_frames("Uncaught QuorvaError: no", {}, none.fn()).heap_size();
  EXPECT_EQ(e.heap_size(), without);  // the custom value is not counted

  JsError back = JsError::from_error(e.to_error().context("in mutation"));
  ASSERT_TRUE(back.custom_data.has_value());
  EXPECT_EQ(*back.custom_data, data);
  EXPECT_FALSE(JsError::from_frames("m", {}, none.fn()).custom_data.has_value());
}

}  // namespace js_error_test
}  // namespace
}  // namespace quorva::errors
