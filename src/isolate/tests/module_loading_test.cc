// Module loading in a real isolate: URL checks, registration and import resolution, evaluation,
// code caches across isolates, and tracebacks mapped through esbuild's source maps (the fixture
// modules in tests/fixtures/modules, made by make-fixtures.sh there).
#include <gtest/gtest.h>

#include <boost/asio.hpp>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "errors/error_chain.h"
#include "isolate/context_slots.h"
#include "isolate/error.h"
#include "isolate/execution_scope.h"
#include "isolate/isolate.h"
#include "isolate/module_cache.h"
#include "isolate/module_map.h"
#include "isolate/request_scope.h"
#include "isolate/tests/metrics_util.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"
#include "model/modules/module_model.h"
#include "value/base64.h"

namespace quorva::isolate {
namespace {
namespace module_loading_test {

std::string read_fixture(const std::string& name) {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/src/isolate/tests/fixtures/modules/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

V8ModuleSourcePtr fixture(const std::string& stem) {
  return std::make_shared<const V8ModuleSource>(read_fixture(stem + ".js"),
                                                read_fixture(stem + ".js.map"));
}

V8ModuleSourcePtr text(std::string source, std::optional<std::string> map = std::nullopt) {
  return std::make_shared<const V8ModuleSource>(source, std::move(map));
}

url::Url u(std::string_view s) { return *url::Url::parse(s); }

// A module cache's compiled code by module path, shared by isolates as the function runner's is.
struct MapCodeCache final : ModuleCodeCache {
  std::map<std::string, CodeCacheBytes> code;
  int puts = 0;
  std::optional<CodeCacheBytes> get_cached_code(const model::modules::ModuleMetadata& m) override {
    auto it = code.find(m.path.as_str());
    if (it == code.end()) return std::nullopt;
    return it->second;
  }
  void put_cached_code(const model::modules::ModuleMetadata& m, CodeCacheBytes bytes) override {
    ++puts;
    code[m.path.as_str()] = std::move(bytes);
  }
};

model::modules::ModuleMetadata metadata(std::string_view path) {
  return model::modules::ModuleMetadata{
      sync_types::CanonicalizedModulePath::from_str(path),
      model::source_packages::SourcePackageId(
          value::DeveloperDocumentId(value::TableNumber::try_from(1), value::InternalId())),
      common::functions::ModuleEnvironment::Isolate, std::nullopt, value::Sha256Digest()};
}

// User modules by path; counts lookups; their code caches go through `code_cache`.
struct TestModules {
  std::map<std::string, V8ModuleSourcePtr, std::less<>> modules;
  std::map<std::string, int, std::less<>> lookups;
  std::shared_ptr<MapCodeCache> code_cache = std::make_shared<MapCodeCache>();
  int suspensions = 0;

  UserModuleSource lookup(std::string_view path) {
    ++lookups[std::string(path)];
    auto it = modules.find(path);
    if (it == modules.end()) throw errors::Error(model::modules::ModuleNotFoundError(path));
    return UserModuleSource{it->second, code_cache_result(code_cache, metadata(path))};
  }
};

// The request's environment: modules from the test's `TestModules`; no system calls.
class ModulesEnv final : public JsEnvironment {
 public:
  explicit ModulesEnv(std::shared_ptr<TestModules> modules) : modules_(std::move(modules)) {}
  json::Value syscall(std::string_view name, json::Value) override {
    throw errors::Error("no syscall " + std::string(name));
  }
  void start_async_syscall(std::string, json::Value, v8::Global<v8::Promise::Resolver>) override {}
  void start_async_op(AsyncOpRequest, v8::Global<v8::Promise::Resolver>) override {}
  std::array<uint8_t, 16> stream_id_bytes() override { return {}; }
  runtime::UnixTimestamp unix_timestamp() override {
    return runtime::UnixTimestamp::from_parts(1000, 0);
  }
  void trace(events::log_lines::LogLevel, std::vector<std::string>) override {}
  std::unique_ptr<runtime::Rng> crypto_rng() override {
    throw errors::Error("no cryptographic randomness");
  }
  UserModuleSource lookup_user_module(std::string_view path) override {
    return modules_->lookup(path);
  }
  // Waits a turn of the executor first, as a lookup in the database would.
  runtime::Future<UserModuleSource> lookup_user_module_async(std::string path) override {
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor,
                                 runtime::asio::use_awaitable);
    ++modules_->suspensions;
    co_return modules_->lookup(path);
  }

 private:
  std::shared_ptr<TestModules> modules_;
};

// One isolate from the runtime's snapshot and a request scope on a context of it, entered for
// the test's length (the scope's records, the module map among them, live in the context's
// slots; thrown errors carry the runtime's frame data).
class Loader {
 public:
  Loader()
      : isolate_(Isolate::create(rt_, std::nullopt, heap_stats)),
        handle_scope_(isolate_->v8_isolate()),
        context_(v8::Context::New(isolate_->v8_isolate())),
        context_scope_(context_) {
    ExecutionHandle(isolate_->handle()).push_context(false);
    scope_.emplace(RequestScope<ModulesEnv>::open(
        context_, isolate_->handle(), RequestState<ModulesEnv>(rt_, ModulesEnv(store_)), false));
  }
  ~Loader() { scope_.reset(); }

  // Runs `f(scope)` inside a handle scope with the context entered.
  template <typename F>
  auto with_scope(F&& f) {
    v8::Isolate* iso = isolate_->v8_isolate();
    v8::HandleScope scope(iso);
    ExecutionScope exec(iso, context_, &scope_->state().environment);
    return f(exec);
  }

  // The error text of registering (or evaluating) `url`; "ok" when it succeeds.
  std::string failure(std::string_view url, bool evaluate = false) {
    return with_scope([&](ExecutionScope& s) -> std::string {
      try {
        ModuleId id = s.register_module(u(url));
        if (evaluate) s.instantiate_and_eval_module(id);
        return "ok";
      } catch (const errors::Error& e) {
        return errors::find_metadata(e) ? errors::user_facing_message(e) : e.display();
      }
    });
  }

  // Evaluates `url` and reads `export name` as text.
  std::string export_of(std::string_view url, const char* name) {
    return with_scope([&](ExecutionScope& s) {
      v8::Local<v8::Module> m = s.eval_module(u(url));
      v8::Local<v8::Object> ns = m->GetModuleNamespace().As<v8::Object>();
      v8::Local<v8::Value> v =
          ns->Get(s.context(), v8::String::NewFromUtf8(s.isolate(), name).ToLocalChecked())
              .ToLocalChecked();
      return to_utf8(s.isolate(), v);
    });
  }

  std::shared_ptr<SharedIsolateHeapStats> heap_stats = SharedIsolateHeapStats::make();

 private:
  std::shared_ptr<TestModules> store_ = std::make_shared<TestModules>();

 public:
  TestModules& env = *store_;

 private:
  std::shared_ptr<runtime::ProdRuntime> rt_ = testing::prod_runtime();
  std::unique_ptr<Isolate> isolate_;
  v8::HandleScope handle_scope_;
  v8::Local<v8::Context> context_;
  v8::Context::Scope context_scope_;
  std::optional<RequestScope<ModulesEnv>> scope_;
};

class ModuleLoadingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize_v8(); }
};

TEST(ResolveSpecifierTest, Cases) {
  struct Case {
    const char* specifier;
    const char* base;
    const char* expected;  // the URL, or the error text
  };
  const Case cases[] = {
      {"./b.js", "quorva:/a/a.js", "quorva:/a/b.js"},
      {"../b.js", "quorva:/a/a.js", "quorva:/b.js"},
      {"../../../b.js", "quorva:/a/a.js", "quorva:/b.js"},
      {"/lib/c.js", "quorva:/a/a.js", "quorva:/lib/c.js"},
      {"./_system/x.js", "quorva:/a.js", "quorva:/_system/x.js"},
      {"node:fs", "quorva:/a.js", "node:fs"},
      {"//host/x.js", "quorva:/a.js", "quorva://host/x.js"},
      {"lib.js", "quorva:/a.js",
       "Relative import path \"lib.js\" not prefixed with / or ./ or ../ from \"quorva:/a.js\""},
      {"lib.js", nullptr, "Relative import path \"lib.js\" not prefixed with / or ./ or ../"},
  };
  for (const Case& c : cases) {
    std::optional<url::Url> base = c.base ? url::Url::parse(c.base) : std::nullopt;
    std::string got;
    try {
      got = resolve_specifier(c.specifier, base).href();
    } catch (const errors::Error& e) {
      got = e.display();
      EXPECT_NE(e.find<ModuleResolutionError>(), nullptr) << c.specifier;
    }
    EXPECT_EQ(got, c.expected) << c.specifier;
  }
}

TEST_F(ModuleLoadingTest, SourcesTakeTheNarrowestLayoutV8Reads) {
  struct Case {
    std::string utf8;
    V8ExternalString::Kind kind;
    size_t length;  // code units
    size_t size;    // the cache measure, without a map
  };
  const Case cases[] = {
      {"let a = 1;", V8ExternalString::Kind::OneByte, 10, 10},
      {"let \xc3\xa9 = '\xc3\xbf';", V8ExternalString::Kind::OneByte, 12, 12},  // é and ÿ: Latin-1
      {"// \xc4\x80", V8ExternalString::Kind::TwoByte, 4, 8},                   // U+0100
      {"'\xf0\x9f\x98\x80'", V8ExternalString::Kind::TwoByte, 4, 8},  // U+1F600: a surrogate pair
      {"", V8ExternalString::Kind::OneByte, 0, 0},
  };
  Loader l;
  for (const Case& c : cases) {
    V8ModuleSource source(c.utf8, std::nullopt);
    EXPECT_EQ(source.source().kind(), c.kind) << c.utf8;
    EXPECT_EQ(source.source().length(), c.length) << c.utf8;
    EXPECT_EQ(source.size(), c.size) << c.utf8;
    EXPECT_EQ(V8ModuleSource(c.utf8, std::string("{\"version\":3}")).size(), c.size + 13) << c.utf8;
    l.with_scope([&](ExecutionScope& s) {
      v8::Local<v8::String> str = source.source().create_v8_string(s.isolate()).ToLocalChecked();
      EXPECT_EQ(to_utf8(s.isolate(), str), c.utf8);
      // The string reads the shared buffer (an empty string needs none).
      if (c.length > 0) {
        EXPECT_TRUE(str->IsExternal() || str->IsExternalOneByte());
        EXPECT_EQ(source.source().use_count(), 2);
      }
    });
  }
  PendingDynamicImports imports(true);
  EXPECT_TRUE(imports.take().empty());
  EXPECT_TRUE(imports.take().empty());
}

TEST_F(ModuleLoadingTest, UrlChecks) {
  Loader l;
  l.env.modules["imports_node.js"] = text("import fs from 'node:fs'; export default fs;");
  struct Case {
    const char* url;
    const char* tag;
    const char* message;
  };
  const Case cases[] = {
      {"quorva:foo.js", "CannotBeABase",
       "Module URL quorva:foo.js is a cannot-be-a-base URL which is disallowed."},
      {"quorva://host/foo.js", "UnsupportedAuthority",
       "Module URL quorva://host/foo.js must not have an authority. Has host"},
      {"quorva:///foo.js", "UnsupportedAuthority",
       "Module URL quorva:///foo.js must not have an authority. Has "},
      {"https://example.invalid/a.js", "UnsupportedScheme",
       "Unsupported scheme (https) in https://example.invalid/a.js"},
      // The import resolves to an absolute URL, refused by its scheme, at the import's position.
      {"quorva:/imports_node.js", "UnsupportedScheme",
       "quorva:/imports_node.js:0:15: Unsupported scheme (node) in node:fs"},
  };
  for (const Case& c : cases) {
    l.with_scope([&](ExecutionScope& s) {
      try {
        s.register_module(u(c.url));
        ADD_FAILURE() << c.url << " registered";
      } catch (const errors::Error& e) {
        EXPECT_EQ(errors::short_msg(e), c.tag) << c.url;
        EXPECT_EQ(errors::user_facing_message(e), c.message) << c.url;
      }
    });
  }
}

// The schema evaluation's lookup: only schema.js is served; system modules load everywhere.
struct SchemaModules final : ModuleEnvironment {
  V8ModuleSourcePtr schema = text("import './util.js'; export default 1;");
  UserModuleSource lookup_user_module(std::string_view path) override {
    return serve_single_module(path, "schema.js", schema, "NoImportModuleInSchema",
                               "Can't import {} while evaluating schema");
  }
};

TEST_F(ModuleLoadingTest, SystemModulesAndEnvironmentRefusals) {
  Loader l;
  SchemaModules schema;
  l.with_scope([&](ExecutionScope& outer) {
    ExecutionScope s(outer.isolate(), outer.context(), &schema);
    // The runtime's map answers before the module is registered in the context, too.
    EXPECT_TRUE(s.lookup_source_map(u("quorva:/_system/setup.js")).has_value());
    ModuleId setup = s.register_module(u("quorva:/_system/setup.js"));
    EXPECT_TRUE(s.lookup_source_map(u("quorva:/_system/setup.js")).has_value());
    EXPECT_FALSE(s.module_map().info(setup)->code_cache_consumed);
    try {
      s.register_module(u("quorva:/_system/nope.js"));
      ADD_FAILURE() << "nope.js registered";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), "Couldn't find system module '\"nope.js\"'.");
    }
    try {
      s.register_module(u("quorva:/schema.js"));
      ADD_FAILURE() << "schema.js registered";
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::short_msg(e), "NoImportModuleInSchema");
      EXPECT_EQ(errors::user_facing_message(e),
                "quorva:/schema.js:0:7: Can't import util.js while evaluating schema");
    }
    // Without a request state, user modules cannot be looked up at all.
    ExecutionScope stateless(outer.isolate(), outer.context(), nullptr);
    EXPECT_THROW(stateless.register_module(u("quorva:/other.js")), errors::Error);
    EXPECT_FALSE(s.lookup_source_map(u("quorva:/never.js")).has_value());
  });
}

// The app definition evaluation's lookup over one app and one child component definition.
struct DefinitionModules final : ModuleEnvironment {
  std::vector<common::components::ComponentDefinitionMetadata> definitions;
  V8ModuleSourcePtr app =
      text("import chat from './_componentDeps/Y29tcG9uZW50cy9jaGF0'; export default chat;");
  DefinitionModules() {
    common::components::SerializedComponentDefinitionMetadata root;
    root.exports = {common::components::SerializedComponentExport::Branch{}};
    common::components::SerializedComponentDefinitionMetadata chat = root;
    chat.path = "components/chat";
    chat.definition_type = {
        common::components::SerializedComponentDefinitionType::ChildComponent{"chat", {}}};
    definitions.push_back(common::components::ComponentDefinitionMetadata::from_serialized(root));
    definitions.push_back(common::components::ComponentDefinitionMetadata::from_serialized(chat));
  }
  UserModuleSource lookup_user_module(std::string_view path) override {
    return serve_definition_module(path, "quorva.config.js", app, definitions);
  }
};

TEST_F(ModuleLoadingTest, ComponentDefinitionImports) {
  Loader l;
  DefinitionModules defs;
  l.with_scope([&](ExecutionScope& outer) {
    ExecutionScope s(outer.isolate(), outer.context(), &defs);
    v8::Local<v8::Module> m = s.eval_module(u("quorva:/quorva.config.js"));
    v8::Local<v8::Context> c = s.context();
    auto read = [&](v8::Local<v8::Value> object, const char* key) {
      return object.As<v8::Object>()
          ->Get(c, v8::String::NewFromUtf8(s.isolate(), key).ToLocalChecked())
          .ToLocalChecked();
    };
    v8::Local<v8::Value> chat = read(m->GetModuleNamespace(), "default");
    EXPECT_EQ(to_utf8(s.isolate(), read(chat, "componentDefinitionPath")), "components/chat");
    EXPECT_EQ(to_utf8(s.isolate(), read(chat, "defaultName")), "chat");
    v8::Local<v8::Value> exported =
        read(chat, "export").As<v8::Function>()->Call(c, chat, 0, nullptr).ToLocalChecked();
    EXPECT_EQ(to_utf8(s.isolate(), read(exported, "path")), "components/chat");
  });

  struct Case {
    std::string path;
    const char* tag;  // empty for an error without metadata
    std::string message;
  };
  const Case cases[] = {
      {"_componentDeps/!!!", "InvalidModule", ""},
      // The empty path names the app itself.
      {"_componentDeps/", "NoImportAppDuringDefinitionEvaluation",
       "App should not be imported while evaluating app definition"},
      {"_componentDeps/" + value::base64::encode_urlsafe(std::span<const uint8_t>(
                               reinterpret_cast<const uint8_t*>("lib/other"), 9)),
       "",
       "Couldn't find JavaScript module '_componentDeps/bGliL290aGVy'. Did you forget to run `npx "
       "quorva dev`?"},
      {"util.js", "NoImportModuleDuringDefinitionEvaluation",
       "Can't import util.js while evaluating app definition"},
  };
  for (const Case& c : cases) {
    try {
      serve_definition_module(c.path, "quorva.config.js", defs.app, defs.definitions);
      ADD_FAILURE() << c.path << " served";
    } catch (const errors::Error& e) {
      if (*c.tag != 0) {
        EXPECT_EQ(errors::short_msg(e), c.tag) << c.path;
      } else {
        EXPECT_EQ(errors::find_metadata(e), nullptr) << c.path;
      }
      if (!c.message.empty()) {
        EXPECT_EQ(e.display(), c.message) << c.path;
      }
    }
  }
}

TEST_F(ModuleLoadingTest, RegistrationCompilesOnceAndEndsCycles) {
  Loader l;
  l.env.modules["a.js"] =
      text("import { b } from './b.js'; export const a = 'a'; export const ab = () => a + b;");
  l.env.modules["b.js"] =
      text("import { a } from './a.js'; export const b = 'b'; export const ba = () => b + a;");
  l.env.modules["c.js"] = text("export const c = 1;");
  l.with_scope([&](ExecutionScope& s) {
    EXPECT_EQ(s.register_module(u("quorva:/a.js")), 0u);
    EXPECT_EQ(s.register_module(u("quorva:/a.js")), 0u);
    EXPECT_EQ(s.module_map().get_by_name("quorva:/b.js"), std::optional<ModuleId>(1));
    EXPECT_EQ(s.register_module(u("quorva:/c.js")), 2u);
    v8::Local<v8::Module> unused;
    EXPECT_FALSE(s.module_map().handle_by_id(s.isolate(), 3).ToLocal(&unused));
  });
  EXPECT_EQ(l.env.lookups["a.js"], 1);
  EXPECT_EQ(l.env.lookups["b.js"], 1);
  EXPECT_EQ(l.export_of("quorva:/a.js", "ab"), "() => a + b");
  // Evaluated once: a second evaluation succeeds without running anything.
  EXPECT_EQ(l.failure("quorva:/a.js", true), "ok");
}

// Registration whose lookups wait, driven by an executor on the isolate's own thread.
TEST_F(ModuleLoadingTest, RegistrationThatWaitsForItsSources) {
  Loader l;
  l.env.modules["a.js"] = text("import { b } from './b.js'; export const a = b + '!';");
  l.env.modules["b.js"] = text("export const b = 'bee';");
  l.env.modules["c.js"] = text("import './a.js';\nimport './gone.js';");
  auto run = [&](const char* url) {
    return l.with_scope([&](ExecutionScope& s) -> std::string {
      runtime::asio::io_context io;
      std::string out = "pending";
      runtime::asio::co_spawn(io, s.register_module_async(u(url)),
                              [&](std::exception_ptr e, ModuleId id) {
                                if (!e) {
                                  out = "id " + std::to_string(id);
                                  return;
                                }
                                try {
                                  std::rethrow_exception(e);
                                } catch (const errors::Error& err) {
                                  out = err.display();
                                }
                              });
      io.run();
      return out;
    });
  };
  EXPECT_EQ(run("quorva:/a.js"), "id 0");
  EXPECT_EQ(l.env.suspensions, 2);
  EXPECT_EQ(l.export_of("quorva:/a.js", "a"), "bee!");
  EXPECT_EQ(run("quorva:/a.js"), "id 0");
  EXPECT_EQ(l.env.suspensions, 2);
  EXPECT_EQ(
      run("quorva:/c.js"),
      "quorva:/c.js:1:7: Couldn't find JavaScript module 'gone.js'. Did you forget to run `npx "
      "quorva dev`?");
}

TEST_F(ModuleLoadingTest, LongImportChainsRegisterWithoutDeepRecursion) {
  Loader l;
  constexpr int kModules = 20000;
  for (int i = 0; i < kModules; ++i) {
    std::string next = i + 1 < kModules ? "import './m" + std::to_string(i + 1) + ".js'; " : "";
    l.env.modules["m" + std::to_string(i) + ".js"] =
        text(next + "export const n = " + std::to_string(i) + ";");
  }
  l.with_scope([&](ExecutionScope& s) {
    EXPECT_EQ(s.register_module(u("quorva:/m0.js")), 0u);
    EXPECT_EQ(s.module_map().module_count(), static_cast<size_t>(kModules));
    EXPECT_EQ(s.module_map().get_by_name("quorva:/m19999.js"),
              std::optional<ModuleId>(kModules - 1));
  });
}

TEST_F(ModuleLoadingTest, ImportFailuresCarryTheImportersMappedPositions) {
  Loader l;
  for (const char* stem : {"entry", "middle", "bad_relative", "uses_bad_relative"}) {
    l.env.modules[std::string(stem) + ".js"] = fixture(stem);
  }
  // entry.js -> middle.js -> missing.js: each importer adds the position of its import's
  // specifier in the authored TypeScript (middle's import sits on line 2 of middle.ts, line 0 of
  // middle.js), innermost last, each with the authored line underlined from there.
  EXPECT_EQ(l.failure("quorva:/entry.js"),
            "quorva:/entry.js:1:23: quorva:/middle.js:2:24: Couldn't find JavaScript module "
            "'missing.js'. "
            "Did you forget to run `npx quorva dev`?\n\n"
            "import { missing } from \"./missing.js\";\n"
            "                        ~~~~~~~~~~~~~~~\n\n"
            "import { helper } from \"./middle.js\";\n"
            "                       ~~~~~~~~~~~~~~");
  // A registration that failed on an import keeps the importers recorded; instantiating one
  // of them fails in the resolve callback, as a TypeError thrown into the instantiation.
  l.with_scope([&](ExecutionScope& s) {
    std::optional<ModuleId> middle = s.module_map().get_by_name("quorva:/middle.js");
    ASSERT_TRUE(middle.has_value());
    try {
      s.instantiate_and_eval_module(*middle);
      ADD_FAILURE() << "instantiated";
    } catch (const errors::Error& e) {
      ASSERT_NE(e.find<errors::JsError>(), nullptr) << e.chain();
      EXPECT_EQ(e.find<errors::JsError>()->message,
                "Uncaught TypeError: Couldn't find quorva:/missing.js");
    }
    // Registering the importer again finds it recorded: nothing is fetched or compiled.
    EXPECT_EQ(s.register_module(u("quorva:/entry.js")), 0u);
  });
  EXPECT_EQ(l.env.lookups["entry.js"], 1);
  // A specifier without ./ fails while its own module compiles; the importer adds its position.
  EXPECT_EQ(l.failure("quorva:/bad_relative.js"),
            "Relative import path \"lib.js\" not prefixed with / or ./ or ../ from "
            "\"quorva:/bad_relative.js\"");
  EXPECT_EQ(l.failure("quorva:/uses_bad_relative.js"),
            "quorva:/uses_bad_relative.js:2:24: Relative import path \"lib.js\" not prefixed with "
            "/ or ./ or ../ "
            "from \"quorva:/bad_relative.js\"\n\n"
            "import { options } from \"./bad_relative.js\";\n"
            "                        ~~~~~~~~~~~~~~~~~~~~");
}

TEST_F(ModuleLoadingTest, ImportPositionsWithoutAUsableSourceMapAreZeroBased) {
  Loader l;
  // A map that is no JSON is reported and counts as none.
  l.env.modules["a.js"] = text("export const x = 1;\n  import './nowhere.js';\n", "{not json");
  // The authored line is shorter than the mapped column: no underline.
  l.env.modules["short.js"] = text(
      "import './gone.js';",
      R"({"version":3,"sources":["s.ts"],"sourcesContent":["x"],"names":[],"mappings":"AAAA"})");
  EXPECT_EQ(l.failure("quorva:/short.js"),
            "quorva:/short.js:0:7: Couldn't find JavaScript module 'gone.js'. Did you forget to "
            "run `npx quorva "
            "dev`?\n\nx\n       ");
  EXPECT_EQ(l.failure("quorva:/a.js"),
            "quorva:/a.js:1:9: Couldn't find JavaScript module 'nowhere.js'. Did you forget to run "
            "`npx quorva dev`?");
}

TEST_F(ModuleLoadingTest, EvaluationOutcomes) {
  Loader l;
  l.env.modules["throws_top.js"] = text("export const x = 1;\nthrow new Error('boom');\n");
  l.env.modules["throws_string.js"] = text("throw 'plain words';");
  l.env.modules["tla.js"] = text("export const x = await 1;");
  l.env.modules["meta.js"] = text("export const here = import.meta.url;");
  l.env.modules["no_export.js"] =
      text("import { nothing } from './c.js'; export const y = nothing;");
  l.env.modules["c.js"] = text("export const c = 1;");
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      // Frames of a module without a source map are left out.
      {"quorva:/throws_top.js", "Uncaught Error: boom\n"},
      // Not an Error: V8's own one-line text, no frames.
      {"quorva:/throws_string.js", "Uncaught plain words\n"},
      {"quorva:/tla.js", "Top-level awaits in source files are unsupported\n"},
      {"quorva:/meta.js", "Uncaught TypeError: import.meta unsupported\n"},
      {"quorva:/no_export.js",
       "Uncaught SyntaxError: The requested module './c.js' does not provide an export named "
       "'nothing'\n"},
  };
  for (const Case& c : cases) {
    l.with_scope([&](ExecutionScope& s) {
      try {
        s.eval_module(u(c.url));
        ADD_FAILURE() << c.url << " evaluated";
      } catch (const errors::Error& e) {
        const errors::JsError* js = e.find<errors::JsError>();
        ASSERT_NE(js, nullptr) << c.url << ": " << e.chain();
        EXPECT_EQ(js->display(), c.message) << c.url;
      }
    });
  }
  // An errored module stays errored in its context and never runs again.
  EXPECT_EQ(l.failure("quorva:/throws_top.js", true), "Module 0 is in errored state");
}

TEST_F(ModuleLoadingTest, DynamicImportIsRefusedWithoutAnEnvironmentThatAllowsIt) {
  Loader l;
  l.env.modules["dyn.js"] =
      text("export let seen = 'none'; import('./c.js').catch((e) => { seen = String(e); });");
  l.env.modules["c.js"] = text("export const c = 1;");
  l.with_scope([&](ExecutionScope& s) {
    s.eval_module(u("quorva:/dyn.js"));
    s.isolate()->PerformMicrotaskCheckpoint();
  });
  EXPECT_EQ(l.export_of("quorva:/dyn.js", "seen"), "TypeError: dynamic module import unsupported");
  EXPECT_EQ(l.env.lookups.count("c.js"), 0u);
}

TEST_F(ModuleLoadingTest, FramesAndSyntaxErrorsMapToTheAuthoredSource) {
  Loader l;
  l.env.modules["throws.js"] = fixture("throws");
  l.env.modules["syntax.js"] = fixture("syntax");
  l.with_scope([&](ExecutionScope& s) {
    v8::Local<v8::Module> m = s.eval_module(u("quorva:/throws.js"));
    v8::Local<v8::Object> ns = m->GetModuleNamespace().As<v8::Object>();
    v8::Local<v8::Function> run =
        ns->Get(s.context(), v8::String::NewFromUtf8(s.isolate(), "run").ToLocalChecked())
            .ToLocalChecked()
            .As<v8::Function>();
    auto outcome = s.with_try_catch(
        [&] { return run->Call(s.context(), v8::Undefined(s.isolate()), 0, nullptr); });
    const errors::JsError* js = std::get_if<errors::JsError>(&outcome);
    EXPECT_NE(js, nullptr);
    if (js != nullptr) {
      EXPECT_EQ(js->display(),
                "Uncaught Error: boom\n    at fail (src/throws.ts:4:9)\n    at run "
                "(src/throws.ts:8:3)\n");
    }
  });
  // A compile error has no stack: its position is V8's, mapped like an import's.
  l.with_scope([&](ExecutionScope& s) {
    try {
      s.register_module(u("quorva:/syntax.js"));
      ADD_FAILURE() << "compiled";
    } catch (const errors::Error& e) {
      const errors::JsError* js = e.find<errors::JsError>();
      ASSERT_NE(js, nullptr) << e.chain();
      EXPECT_EQ(js->message,
                "quorva:/syntax.js:3:22: Uncaught SyntaxError: Unexpected token ')'\n\n"
                "export const broken = SYNTAX_ERROR_HERE;\n"
                "                      ~~~~~~~~~~~~~~~~~~");
    }
    EXPECT_FALSE(s.module_map().get_by_name("quorva:/syntax.js").has_value());
  });
}

TEST_F(ModuleLoadingTest, AfterTerminationTheReasonReplacesTheTraceback) {
  Loader l;
  l.env.modules["loop.js"] = text("export function spin() { for (;;) {} }");
  l.with_scope([&](ExecutionScope& s) {
    v8::Local<v8::Module> m = s.eval_module(u("quorva:/loop.js"));
    v8::Local<v8::Function> spin =
        m->GetModuleNamespace()
            .As<v8::Object>()
            ->Get(s.context(), v8::String::NewFromUtf8Literal(s.isolate(), "spin"))
            .ToLocalChecked()
            .As<v8::Function>();
    ExecutionHandle handle = *IsolateSlots::of(s.isolate())->get<ExecutionHandle>();
    handle.terminate(TerminationReason::user_timeout(std::chrono::seconds(1)));
    try {
      s.with_try_catch(
          [&] { return spin->Call(s.context(), v8::Undefined(s.isolate()), 0, nullptr); });
      ADD_FAILURE() << "no error";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.find<errors::JsError>(), nullptr);
      EXPECT_NE(e.display().find("Optimistic termination check failed"), std::string::npos)
          << e.display();
    }
    s.isolate()->CancelTerminateExecution();
  });
}

TEST_F(ModuleLoadingTest, WithTryCatch) {
  Loader l;
  l.with_scope([&](ExecutionScope& s) {
    auto none = s.with_try_catch([] { return v8::MaybeLocal<v8::Value>(); });
    ASSERT_TRUE(std::holds_alternative<std::optional<v8::Local<v8::Value>>>(none));
    EXPECT_FALSE(std::get<0>(none).has_value());
    auto thrown = s.with_try_catch([&]() -> v8::MaybeLocal<v8::Value> {
      s.isolate()->ThrowException(
          v8::Exception::RangeError(v8::String::NewFromUtf8Literal(s.isolate(), "r")));
      return {};
    });
    ASSERT_TRUE(std::holds_alternative<errors::JsError>(thrown));
    EXPECT_EQ(std::get<errors::JsError>(thrown).message, "Uncaught RangeError: r");
  });
}

TEST_F(ModuleLoadingTest, ActionsSeeMissingModulesWithoutPositions) {
  Loader l;
  l.env.modules["a.js"] = text("import './gone.js';");
  l.with_scope([&](ExecutionScope& s) {
    auto outcome = s.eval_user_module(common::functions::UdfType::Action, false, u("quorva:/a.js"));
    ASSERT_TRUE(std::holds_alternative<errors::JsError>(outcome));
    EXPECT_EQ(std::get<errors::JsError>(outcome).message,
              "Couldn't find JavaScript module 'gone.js'. Did you forget to run `npx quorva dev`?");
  });
}

TEST_F(ModuleLoadingTest, UserModuleLoadsReportWhatTheyAdded) {
  Loader l;
  l.env.modules["a.js"] = text("import { b } from './b.js'; export const a = b;");
  l.env.modules["b.js"] = text("export const b = 'bee';");
  const std::string labels = R"(is_dynamic="true",udf_type="action")";
  auto sum = [&] {
    return testing::metric_value("udf_isolate_modules_registered_total_sum", labels);
  };
  auto count = [&] {
    return testing::metric_value("udf_isolate_modules_registered_total_count", labels);
  };
  const double sum0 = sum();
  const double count0 = count();
  for (int i = 0; i < 2; ++i) {
    l.with_scope([&](ExecutionScope& s) {
      auto outcome =
          s.eval_user_module(common::functions::UdfType::Action, true, u("quorva:/a.js"));
      EXPECT_TRUE(std::holds_alternative<v8::Local<v8::Module>>(outcome));
    });
  }
  // Two modules the first time; the second load finds both evaluated and adds none.
  EXPECT_EQ(count() - count0, 2);
  EXPECT_EQ(sum() - sum0, 2);
  EXPECT_EQ(l.env.lookups["b.js"], 1);
}

TEST_F(ModuleLoadingTest, ACodeCacheMadeInOneIsolateIsConsumedByAnother) {
  const std::string source =
      "export function add(a, b) { return a + b; }\nexport const sum = add(2, 3);\n";
  auto cache = std::make_shared<MapCodeCache>();
  {
    Loader first;
    first.env.code_cache = cache;
    first.env.modules["m.js"] = text(source);
    EXPECT_EQ(first.export_of("quorva:/m.js", "sum"), "5");
  }
  ASSERT_EQ(cache->puts, 1);
  ASSERT_GT(cache->code["m.js"]->size(), 0u);

  Loader second;
  second.env.code_cache = cache;
  second.env.modules["m.js"] = text(source);
  EXPECT_EQ(second.export_of("quorva:/m.js", "sum"), "5");
  second.with_scope(
      [&](ExecutionScope& s) { EXPECT_TRUE(s.module_map().info(0)->code_cache_consumed); });
  // A consumed cache is not made again.
  EXPECT_EQ(cache->puts, 1);

  // Bytes V8 does not accept are only a slower compile; nothing new is stored for them.
  Loader third;
  third.env.code_cache->code["m.js"] = std::make_shared<const std::vector<uint8_t>>(64, uint8_t{7});
  third.env.modules["m.js"] = text(source);
  EXPECT_EQ(third.export_of("quorva:/m.js", "sum"), "5");
  third.with_scope(
      [&](ExecutionScope& s) { EXPECT_FALSE(s.module_map().info(0)->code_cache_consumed); });
  EXPECT_EQ(third.env.code_cache->puts, 0);
}

TEST_F(ModuleLoadingTest, HeapStatsCountTheRequestsHostMemoryAndArrayBuffers) {
  Loader l;
  l.env.modules["buf.js"] = text("export const keep = new ArrayBuffer(1 << 20);");
  l.export_of("quorva:/buf.js", "keep");
  l.with_scope([&](ExecutionScope& s) {
    ExecutionHandle handle = *IsolateSlots::of(s.isolate())->get<ExecutionHandle>();
    s.record_heap_stats(handle, 123, 456);
  });
  IsolateHeapStats stats = l.heap_stats->get();
  EXPECT_EQ(stats.environment_heap_size, 123u);
  EXPECT_EQ(stats.streams_heap_size, 456u);
  EXPECT_GE(stats.array_buffer_size, 1u << 20);
  EXPECT_GT(stats.v8_used_heap_size, 0u);
}

}  // namespace module_loading_test
}  // namespace
}  // namespace quorva::isolate
