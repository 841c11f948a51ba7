#include "sync_types/module_path.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "base/error/error.h"
#include "sync_types/timestamp.h"

namespace quorva::sync_types {
namespace {
namespace module_path_test {

std::string parse_error(std::string_view text) {
  try {
    ModulePath::from_str(text);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "<parsed>";
}

TEST(ModulePath, RefusedTexts) {
  const std::string long61(61, 'a');
  const std::string long62(62, 'a');
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Module path  doesn't have a filename."},
      {"/", "Module path / doesn't have a filename."},
      {".", "Module path . doesn't have a filename."},
      {"dir/..", "Module path dir/.. doesn't have a filename."},
      {"file.ts", "Module path (file.ts) has an extension that isn't 'js'."},
      {"a.", "Module path (a.) has an extension that isn't 'js'."},
      {"a.JS", "Module path (a.JS) has an extension that isn't 'js'."},
      {"./file.js", "Invalid path component in ./file.js"},
      {"/file.js", "Invalid path component in /file.js"},
      {"dir/../file.js", "Invalid path component in dir/../file.js"},
      {"a:b", "Path component a:b.js can only contain alphanumeric characters, underscores, or "
              "periods."},
      {"a-b/c.js",
       "Path component a-b can only contain alphanumeric characters, underscores, or periods."},
      {".../c.js", "Path component ... must have at least one alphanumeric character."},
      {"_/c.js", "Path component _ must have at least one alphanumeric character."},
      {long62, "Path component is too long (65 > maximum 64): " + long62 + ".j..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  }
  EXPECT_EQ(parse_error(long61), "<parsed>");
  EXPECT_EQ(parse_error("a.b.js"), "<parsed>");
  // A name starting with its only "." has no extension.
  EXPECT_EQ(CanonicalizedModulePath::from_str(".js").as_str(), ".js.js");
}

TEST(ModulePath, CanonicalFormAndStrip) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* stripped;
  };
  const Case cases[] = {
      {"messages", "messages.js", "messages"},
      {"messages.js", "messages.js", "messages"},
      {"dir/", "dir.js", "dir"},
      {"dir/sub/file", "dir/sub/file.js", "dir/sub/file"},
      {"dir//file.js", "dir//file.js", "dir//file"},
  };
  for (const auto& c : cases) {
    auto p = ModulePath::from_str(c.text);
    EXPECT_EQ(p.as_str(), c.text);
    auto canonical = p.canonicalize();
    EXPECT_EQ(canonical.as_str(), c.canonical);
    EXPECT_EQ(canonical.strip().as_str(), c.stripped);
  }
}

TEST(ModulePath, Flags) {
  auto flags = [](const char* text) {
    auto p = ModulePath::from_str(text);
    return std::string(p.is_system() ? "s" : "") + (p.is_deps() ? "d" : "") +
           (p.is_http() ? "h" : "") + (p.is_cron() ? "c" : "");
  };
  EXPECT_EQ(flags("_system/frontend/x.js"), "s");
  EXPECT_EQ(flags("_deps/lib.js"), "d");
  EXPECT_EQ(flags("actions/_deps/lib.js"), "d");
  EXPECT_EQ(flags("http"), "h");
  EXPECT_EQ(flags("http.js"), "h");
  EXPECT_EQ(flags("crons"), "c");
  EXPECT_EQ(flags("crons.js"), "c");
  EXPECT_EQ(flags("api/http.js"), "");
  EXPECT_EQ(flags("x/_deps/lib.js"), "");
}

TEST(ModulePath, ComponentsOfTheStoredText) {
  auto p = ModulePath::from_str("dir/./sub//f.js");
  auto parts = p.components();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].as_str(), "f.js");
  // "_" parses (its canonical component "_.js" has letters) but the stored component does not.
  try {
    ModulePath::from_str("_").components();
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Invalid component \"_\" in module path _");
    EXPECT_EQ(e.chain(),
              "Invalid component \"_\" in module path _: Path component _ must have at least one "
              "alphanumeric character.");
  }
}

TEST(ModulePath, AssumeCanonicalized) {
  auto message = [](const char* text) {
    try {
      return ModulePath::from_str(text).assume_canonicalized().as_str();
    } catch (const errors::Error& e) {
      return std::string(e.display());
    }
  };
  EXPECT_EQ(message("a"), "Path \"a\" doesn't have an extension.");
  EXPECT_EQ(message("dir/"), "Path \"dir/\" doesn't have an extension.");
  EXPECT_EQ(message("a.js"), "a.js");
}

TEST(ModulePath, EqualityAndOrderingOfCanonicalPaths) {
  auto c = [](const char* text) { return CanonicalizedModulePath::from_str(text); };
  EXPECT_EQ(c("dir//file.js"), c("dir/file.js"));
  EXPECT_EQ(c("dir/./file"), c("dir/file.js"));
  EXPECT_NE(c("dir/file.js"), c("dir/File.js"));
  EXPECT_LT(c("a/b.js"), c("a.js"));
  EXPECT_LT(c("a.js"), c("b.js"));
  std::unordered_set<CanonicalizedModulePath> set{c("dir/file")};
  EXPECT_TRUE(set.count(c("dir//file.js")));
  std::set<CanonicalizedModulePath> sorted{c("b"), c("a"), c("a/b")};
  EXPECT_EQ(sorted.begin()->as_str(), "a/b.js");
}

TEST(Timestamp, RangeAndWriteTimestamp) {
  EXPECT_EQ(Timestamp::from_i64(0), Timestamp::min());
  EXPECT_EQ(Timestamp::from_u64(9223372036854775807ULL), Timestamp::max());
  EXPECT_THROW(Timestamp::from_i64(-1), errors::Error);
  try {
    Timestamp::from_u64(9223372036854775808ULL);
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "ts 9223372036854775808 too large");
  }
  auto ts = Timestamp::from_u64(42);
  EXPECT_EQ(ts.display(), "42");
  EXPECT_EQ(ts.debug_string(), "Timestamp(42)");
  EXPECT_EQ(Timestamp::from_write_timestamp(ts.to_write_timestamp()), ts);
  EXPECT_LT(ts, Timestamp::from_u64(43));
}

}  // namespace module_path_test
}  // namespace
}  // namespace quorva::sync_types
