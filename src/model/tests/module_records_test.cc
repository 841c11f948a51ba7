// Module rows: the stored form (value and packed), the checks of its conversion, the source
// digest, the content comparison a push relies on and the lookup of a function's analysis; and
// the push's module configuration helpers (module diff, the older environment rule).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/config/module_config.h"
#include "model/modules/module_model.h"
#include "model/modules/modules.h"
#include "model/tests/record_test_util.h"

namespace quorva::model::modules {
namespace {
namespace module_records_test {

using common::functions::ModuleEnvironment;
using model::testing::failure;
using model::testing::from_packed;
using model::testing::val;
using sync_types::CanonicalizedModulePath;

std::string package_id(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = n;
  return value::DeveloperDocumentId(value::TableNumber::try_from(524), value::InternalId(bytes))
      .encode();
}

const std::string kSha = value::Sha256::hash(std::string_view("x")).as_base64();

std::string row(const std::string& path, const std::string& extra = "") {
  return R"({"path":")" + path + R"(","sourcePackageId":")" + package_id(1) +
         R"(","environment":"isolate","sha256":")" + kSha + "\"" + extra + "}";
}

ModuleMetadata read(const std::string& json) {
  return ModuleMetadata::from_serialized(value::from_value<SerializedModuleMetadata>(val(json)));
}

TEST(ModuleRows, StoredForm) {
  ModuleMetadata bare = read(row("a/b.js"));
  EXPECT_FALSE(bare.analyze_result.has_value());
  EXPECT_EQ(read(row("a/b.js", R"(,"analyzeResult":null,"extra":1)")).path, bare.path);
  value::QuorvaObject written = bare.to_object();
  EXPECT_TRUE(written.get("analyzeResult")->is_null());
  EXPECT_EQ(written.get("extra"), nullptr);
  EXPECT_EQ(written.get("sha256")->as_string()->as_str().size(), 44u);
  EXPECT_TRUE(written.get("sha256")->as_string()->as_str().ends_with("="));

  ModuleMetadata analysed = read(row(
      "http.js",
      R"(,"analyzeResult":{"functions":[{"name":"get","udfType":"HttpAction"}],"httpRoutes":[]})"));
  for (int form = 0; form < 2; ++form) {
    value::QuorvaValue v(analysed.to_object());
    SerializedModuleMetadata s = form == 0 ? value::from_value<SerializedModuleMetadata>(v)
                                           : from_packed<SerializedModuleMetadata>(v);
    ModuleMetadata back = ModuleMetadata::from_serialized(std::move(s));
    EXPECT_TRUE(back.matches_module_contents(analysed));
    EXPECT_EQ(back.source_package_id, analysed.source_package_id);
  }

  struct Case {
    std::string json;
    std::string message;
  };
  const std::string digest31 = value::Sha256Digest().as_base64().substr(0, 40) + "AA==";
  for (const Case& c : std::vector<Case>{
           {row("a/b"), "Path \"a/b\" doesn't have an extension."},
           // Another extension is the module-path parser's refusal, which comes first.
           {row("a/b.ts"), "Module path (a/b.ts) has an extension that isn't 'js'."},
           {R"({"path":"a.js","sourcePackageId":"nope","environment":"isolate","sha256":")" + kSha +
                "\"}",
            ""},
           {R"({"path":"a.js","sourcePackageId":")" + package_id(1) +
                R"(","environment":"deno","sha256":")" + kSha + "\"}",
            "Invalid environment deno"},
           {R"({"path":"a.js","sourcePackageId":")" + package_id(1) +
                R"(","environment":"node","sha256":")" + digest31 + "\"}",
            "sha256 not 32 bytes"},
           {R"({"path":"a.js","sourcePackageId":")" + package_id(1) + R"(","environment":"node"})",
            "missing field `sha256`"},
       }) {
    std::string f = failure([&] { (void)read(c.json); });
    if (c.message.empty()) {
      EXPECT_FALSE(f.empty()) << c.json;
    } else {
      EXPECT_EQ(f, c.message) << c.json;
    }
  }
}

TEST(ModuleRows, SourceDigest) {
  ModuleSource ab("ab"), a("a"), abc("abc"), x("x");
  EXPECT_EQ(hash_module_source(x, std::nullopt), hash_module_source(x, ""));
  EXPECT_EQ(hash_module_source(ab, "c"), hash_module_source(a, "bc"));
  EXPECT_EQ(hash_module_source(ab, "c"), hash_module_source(abc, std::nullopt));
  EXPECT_EQ(hash_module_source(abc, std::nullopt), value::Sha256::hash(std::string_view("abc")));
  ModuleSource copy = abc;
  EXPECT_TRUE(copy.shares_text_with(abc));
}

TEST(ModuleRows, ContentsAndFunctions) {
  ModuleMetadata base = read(row("lib/a.js"));
  ModuleMetadata other_package = base;
  other_package.source_package_id = source_packages::SourcePackageId::from_str(package_id(2));
  EXPECT_TRUE(base.matches_module_contents(other_package));
  ModuleMetadata doubled = read(row("lib//a.js"));
  EXPECT_TRUE(base.matches_module_contents(doubled));

  ModuleMetadata node = base;
  node.environment = ModuleEnvironment::Node;
  ModuleMetadata digest = base;
  digest.sha256 = value::Sha256::hash(std::string_view("y"));
  ModuleMetadata analysed = base;
  analysed.analyze_result = AnalyzedModule{};
  ModuleMetadata moved = read(row("lib/b.js"));
  for (const ModuleMetadata* m : {&node, &digest, &analysed, &moved}) {
    EXPECT_FALSE(base.matches_module_contents(*m));
    EXPECT_FALSE(m->matches_module_contents(base));
  }

  auto udf = [](std::string_view text) { return sync_types::CanonicalizedUdfPath::from_str(text); };
  ModuleMetadata deps = read(row("_deps/x.js"));
  EXPECT_FALSE(deps.find_analyzed_function(udf("_deps/x.js:f")).has_value());
  EXPECT_EQ(failure([&] { (void)base.find_analyzed_function(udf("lib/a.js:f")); }),
            "Expected analyze result for lib/a.js:f");
  ModuleMetadata with_f = read(
      row("lib/a.js", R"(,"analyzeResult":{"functions":[{"name":"send","udfType":"Mutation"}]})"));
  ASSERT_TRUE(with_f.find_analyzed_function(udf("lib/a.js:send")).has_value());
  EXPECT_FALSE(with_f.find_analyzed_function(udf("lib/a.js:Send")).has_value());
}

TEST(ModuleRows, UserErrors) {
  EXPECT_EQ(ModuleNotFoundError("a/b.js").display(),
            "Couldn't find JavaScript module 'a/b.js'. Did you forget to run `npx quorva dev`?");
  EXPECT_EQ(SystemModuleNotFoundError("_system/x.js").display(),
            "Couldn't find system module '\"_system/x.js\"'.");
  EXPECT_EQ(FunctionNotFoundError("f\"g", "a\\b.js").display(),
            R"(Couldn't find "f\"g" in module "a\\b.js".)");
  errors::Error e(FunctionNotFoundError("f", "m.js"));
  EXPECT_NE(e.find<FunctionNotFoundError>(), nullptr);
}

TEST(ModuleConfig, DiffAndEnvironmentRule) {
  std::set<CanonicalizedModulePath> added, removed;
  for (std::string_view p :
       {"b.js", "_system/x.js", "_deps/y.js", "actions/_deps/z.js", "lib/a.js", "lib.js"}) {
    added.insert(CanonicalizedModulePath::from_str(p));
  }
  removed.insert(CanonicalizedModulePath::from_str("old.js"));
  config::ModuleDiff d = config::ModuleDiff::make(added, removed);
  EXPECT_EQ(d.added, (std::vector<std::string>{"b.js", "lib/a.js", "lib.js"}));
  EXPECT_EQ(d.removed, (std::vector<std::string>{"old.js"}));

  struct Case {
    std::string path;
    std::string outcome;  // "node", "isolate" or the error text
  };
  for (const Case& c : std::vector<Case>{
           {"actions/send.js", "node"},
           {"actions", "node"},
           {"actions//send.js", "node"},
           {"actions/./send.js", "node"},
           {"actions.js", "isolate"},
           {"myactions/send.js", "isolate"},
           {"actionsx/c.js", "isolate"},
           {"Actions/send.js", "isolate"},
           {"lib/actions/send.js", "isolate"},
           {"", "isolate"},
           {"/actions/send.js", "Module paths must be relative (/actions/send.js is absolute)"},
           {"./actions/send.js", "Invalid path component CurDir in ./actions/send.js"},
           {"actions/../send.js", "Invalid path component ParentDir in actions/../send.js"},
       }) {
    std::string got;
    std::string f = failure([&] {
      got = std::string(
          common::functions::to_string(config::deprecated_extract_environment_from_path(c.path)));
    });
    EXPECT_EQ(f.empty() ? got : f, c.outcome) << c.path;
  }
}

}  // namespace module_records_test
}  // namespace
}  // namespace quorva::model::modules
