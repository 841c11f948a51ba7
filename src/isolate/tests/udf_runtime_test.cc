// The startup snapshot: what every new context of a pool isolate holds before any request code
// runs, and the embedded module table it was built from.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "isolate/isolate.h"
#include "isolate/system_modules.h"
#include "isolate/tests/pool_util.h"
#include "isolate/udf_runtime.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {
namespace {
namespace udf_runtime_test {

class UdfRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initialize_v8();
    isolate_ = Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make());
  }
  v8::Isolate* v8() { return isolate_->v8_isolate(); }

  // Runs `source` in a new context; the result as text or "threw: {exception}".
  static std::string eval(v8::Isolate* iso, const std::string& source) {
    v8::HandleScope scope(iso);
    v8::Local<v8::Context> context = v8::Context::New(iso);
    v8::Context::Scope context_scope(context);
    v8::TryCatch try_catch(iso);
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    auto text = v8::String::NewFromUtf8(iso, source.c_str()).ToLocalChecked();
    if (v8::Script::Compile(context, text).ToLocal(&script) &&
        script->Run(context).ToLocal(&result)) {
      return *v8::String::Utf8Value(iso, result);
    }
    return std::string("threw: ") + *v8::String::Utf8Value(iso, try_catch.Exception());
  }
  std::string eval(const std::string& source) { return eval(v8(), source); }

  std::shared_ptr<runtime::ProdRuntime> rt_ = testing::prod_runtime();
  std::unique_ptr<Isolate> isolate_;
};

TEST_F(UdfRuntimeTest, ContextsStartWithTheRuntimeGlobals) {
  struct Case {
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      // Only the runtime's own member is left on the host object.
      {"typeof Quorva + ':' + Object.getOwnPropertyNames(Quorva).join(',')", "object:jsSyscall"},
      {"typeof Quorva.jsSyscall", "function"},
      {"new CryptoKey()", "threw: TypeError: Illegal constructor"},
      {"CryptoKey()", "threw: TypeError: Illegal constructor"},
      {"Object.prototype.toString.call(Object.create(CryptoKey.prototype))", "[object CryptoKey]"},
      {"Object.keys(CryptoKey.prototype).length", "0"},
      // The web streams, defined by the runtime module's evaluation, not enumerable.
      {"['ReadableStream', 'ReadableStreamDefaultController', 'ReadableByteStreamController',"
       " 'ReadableStreamBYOBRequest', 'ReadableStreamDefaultReader', 'ReadableStreamBYOBReader',"
       " 'WritableStream', 'WritableStreamDefaultController', 'WritableStreamDefaultWriter',"
       " 'ByteLengthQueuingStrategy', 'CountQueuingStrategy', 'TransformStream',"
       " 'TransformStreamDefaultController'].filter(n => {"
       "   const d = Object.getOwnPropertyDescriptor(globalThis, n);"
       "   return d && typeof d.value === 'function' && d.writable && d.configurable && "
       "!d.enumerable;"
       " }).length",
       "13"},
      {"new ReadableStream({ start(c) { c.enqueue(1); c.close(); } }).getReader() instanceof "
       "ReadableStreamDefaultReader",
       "true"},
      {"self === globalThis && typeof process.env", "object"},
      // The runtime's time and randomness go through the host, which is not here.
      {"Date.now()",
       "threw: Error: The Quorva execution environment is being unexpectedly run outside of a "
       "Quorva backend."},
      {"Math.random()",
       "threw: Error: The Quorva execution environment is being unexpectedly run outside of a "
       "Quorva backend."},
      {"Date.prototype.constructor === Date && typeof Date.UTC(2020, 0) + typeof "
       "Date.parse('2020')",
       "numbernumber"},
      {"new Date(0).toISOString() + ' ' + (new Date(0) instanceof Date)",
       "1970-01-01T00:00:00.000Z true"},
      // Strong references in place of weak ones.
      {"new WeakRef(1)", "threw: TypeError: target must be an object"},
      {"new WeakRef(Symbol.for('app'))", "threw: TypeError: target must be an object"},
      {"const s = Symbol('app'); new WeakRef(s).deref() === s", "true"},
      {"Object.prototype.toString.call(new WeakRef({}))", "[object WeakRef]"},
      {"new FinalizationRegistry(1)", "threw: TypeError: cleanup must be callable"},
      {"const o = {}; new FinalizationRegistry(() => {}).register(o, o)",
       "threw: TypeError: target and holdings must not be same"},
      {"new FinalizationRegistry(() => {}).register({}, 1, 2)",
       "threw: TypeError: unregisterToken must be an object"},
      {"new FinalizationRegistry(() => {}).unregister(2)",
       "threw: TypeError: unregisterToken must be an object"},
      // Taken off the global object once `setup` has read it.
      {"typeof __quorvaSetup", "undefined"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.script), c.expected) << c.script;
}

TEST_F(UdfRuntimeTest, EveryIsolateAndContextStartsFromTheSameSnapshot) {
  // A change in one context stays there.
  EXPECT_EQ(eval("Quorva.extra = 1; globalThis.leftOver = 2; 'set'"), "set");
  EXPECT_EQ(eval("typeof leftOver + ':' + Object.getOwnPropertyNames(Quorva).join(',')"),
            "undefined:jsSyscall");
  std::unique_ptr<Isolate> second =
      Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make());
  EXPECT_EQ(eval(second->v8_isolate(), "typeof CryptoKey + typeof ReadableStream"),
            "functionfunction");
  EXPECT_GT(udf_runtime::snapshot_size(), 100000u);
}

TEST_F(UdfRuntimeTest, TheHostTemplatesComeFromTheSnapshot) {
  v8::HandleScope scope(v8());
  v8::Local<v8::Context> context = v8::Context::New(v8());
  v8::Context::Scope context_scope(context);
  v8::Local<v8::FunctionTemplate> crypto_key = udf_runtime::crypto_key_template(v8());
  // Read once per isolate, the same template afterwards.
  EXPECT_TRUE(crypto_key == udf_runtime::crypto_key_template(v8()));
  v8::Local<v8::Object> key = crypto_key->InstanceTemplate()->NewInstance(context).ToLocalChecked();
  EXPECT_EQ(key->InternalFieldCount(), 1);
  EXPECT_EQ(*v8::String::Utf8Value(v8(), key->ObjectProtoToString(context).ToLocalChecked()),
            std::string("[object CryptoKey]"));
  // The global `CryptoKey` is this template's function.
  v8::Local<v8::Value> global_class =
      context->Global()
          ->Get(context, v8::String::NewFromUtf8Literal(v8(), "CryptoKey"))
          .ToLocalChecked();
  EXPECT_TRUE(crypto_key->HasInstance(key));
  EXPECT_TRUE(key->InstanceOf(context, global_class.As<v8::Object>()).FromJust());
  v8::Local<v8::FunctionTemplate> decoder = udf_runtime::text_decoder_template(v8());
  v8::Local<v8::Object> handle = decoder->InstanceTemplate()->NewInstance(context).ToLocalChecked();
  EXPECT_EQ(handle->InternalFieldCount(), 1);
  EXPECT_FALSE(crypto_key->HasInstance(handle));
}

TEST(SystemModules, LookupsAreByExactKey) {
  std::optional<SystemModule> setup = system_udf_file("setup.js");
  ASSERT_TRUE(setup.has_value());
  EXPECT_NE(setup->source.find("setupSourceMapping"), std::string_view::npos);
  EXPECT_TRUE(setup->source.ends_with("//# sourceMappingURL=setup.js.map\n"));
  ASSERT_TRUE(setup->source_map.has_value());
  // The map names the workspace's files, wherever the build tree lies.
  EXPECT_NE(setup->source_map->find("\"udf-runtime/src/setup.js\""), std::string_view::npos);
  EXPECT_EQ(setup->source_map->find("../"), std::string_view::npos);
  // The system functions and their support modules are embedded beside it, without maps; the
  // empty module is there with its empty text. (The chunks they share are named by their
  // contents.)
  for (const char* key : {"__mocks__/server.js",
                          "cli/quorvaUrl.js",
                          "cli/exports.js",
                          "cli/modules.js",
                          "cli/queryEnvironmentVariables.js",
                          "cli/queryImport.js",
                          "cli/queryTable.js",
                          "cli/tableData.js",
                          "cli/tableSize.js",
                          "cli/tables.js",
                          "frontend/addDocument.js",
                          "frontend/backendState.js",
                          "frontend/clearTablePage.js",
                          "frontend/components.js",
                          "frontend/quorvaCloudUrl.js",
                          "frontend/quorvaSiteUrl.js",
                          "frontend/createTable.js",
                          "frontend/deleteDocuments.js",
                          "frontend/deploymentEvents.js",
                          "frontend/deploymentState.js",
                          "frontend/fileStorageV2.js",
                          "frontend/getById.js",
                          "frontend/getSchemas.js",
                          "frontend/getTableMapping.js",
                          "frontend/getVersion.js",
                          "frontend/indexes.js",
                          "frontend/latestExport.js",
                          "frontend/lib/filters.js",
                          "frontend/lib/values.js",
                          "frontend/listAuthProviders.js",
                          "frontend/listById.js",
                          "frontend/listConfiguredSinks.js",
                          "frontend/listCronJobRuns.js",
                          "frontend/listCronJobs.js",
                          "frontend/listDeploymentEventsFromTime.js",
                          "frontend/listEnvironmentVariables.js",
                          "frontend/listTableScan.js",
                          "frontend/modules.js",
                          "frontend/node.js",
                          "frontend/paginatedDeploymentEvents.js",
                          "frontend/paginatedScheduledJobs.js",
                          "frontend/paginatedTableDocuments.js",
                          "frontend/patchDocumentsFields.js",
                          "frontend/replaceDocument.js",
                          "frontend/scheduler.js",
                          "frontend/snapshotImport.js",
                          "frontend/tableSize.js",
                          "paginationLimits.js",
                          "repl/wrappers.js",
                          "secretSystemTables.js",
                          "server.js"}) {
    std::optional<SystemModule> m = system_udf_file(key);
    ASSERT_TRUE(m.has_value()) << key;
    EXPECT_FALSE(m->source.empty()) << key;
    EXPECT_FALSE(m->source_map.has_value()) << key;
  }
  std::optional<SystemModule> common = system_udf_file("frontend/common.js");
  ASSERT_TRUE(common.has_value());
  EXPECT_TRUE(common->source.empty());
  // Shared code sits in chunks that the modules import by relative path.
  EXPECT_NE(system_udf_file("frontend/addDocument.js")->source.find("from \"../_deps/"),
            std::string_view::npos);
  for (const char* miss : {"_system/setup.js", "setup", "Setup.js", "", "nope.js",
                           "_system/server.js", "frontend/common"}) {
    EXPECT_FALSE(system_udf_file(miss).has_value()) << miss;
  }
}

}  // namespace udf_runtime_test
}  // namespace
}  // namespace quorva::isolate
