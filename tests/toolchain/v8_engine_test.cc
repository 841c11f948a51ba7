// Checks that the V8 we link (Debian's libnode) gives us what the isolate layer relies on: heap
// limits, ES modules and termination of a runaway script from another thread.
#include <v8.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/v8_testing/v8_testing.h"

namespace {

using quorva::v8_testing::TestIsolate;

v8::Local<v8::String> str(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text).ToLocalChecked();
}

v8::MaybeLocal<v8::Module> resolve_nothing(v8::Local<v8::Context>, v8::Local<v8::String>,
                                           v8::Local<v8::FixedArray>, v8::Local<v8::Module>) {
  return {};
}

TEST(V8Engine, HeapLimitIsApplied) {
  TestIsolate t(64 * 1024 * 1024);
  v8::HeapStatistics stats;
  t->GetHeapStatistics(&stats);
  EXPECT_LE(stats.heap_size_limit(), 80u * 1024 * 1024);
  EXPECT_GE(stats.heap_size_limit(), 32u * 1024 * 1024);
}

TEST(V8Engine, EvaluatesAnEsModule) {
  TestIsolate t(64 * 1024 * 1024);
  v8::Isolate* isolate = t.get();
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> context = v8::Context::New(isolate);
  v8::Context::Scope context_scope(context);

  v8::ScriptOrigin origin(isolate, str(isolate, "main.js"), 0, 0, false, -1, v8::Local<v8::Value>(),
                          false, false, /*is_module=*/true);
  v8::ScriptCompiler::Source source(
      str(isolate, "export const answer = [1, 2, 3].map(x => x * 7).reduce((a, b) => a + b);"),
      origin);
  v8::Local<v8::Module> module =
      v8::ScriptCompiler::CompileModule(isolate, &source).ToLocalChecked();
  ASSERT_TRUE(module->InstantiateModule(context, resolve_nothing).FromJust());
  v8::Local<v8::Value> result = module->Evaluate(context).ToLocalChecked();
  // Module evaluation yields a promise under top-level await semantics.
  ASSERT_TRUE(result->IsPromise());
  EXPECT_EQ(result.As<v8::Promise>()->State(), v8::Promise::kFulfilled);
  v8::Local<v8::Object> ns = module->GetModuleNamespace().As<v8::Object>();
  v8::Local<v8::Value> answer = ns->Get(context, str(isolate, "answer")).ToLocalChecked();
  EXPECT_EQ(answer->Int32Value(context).FromJust(), 42);
}

TEST(V8Engine, TerminatesARunawayScriptFromAnotherThread) {
  TestIsolate t(64 * 1024 * 1024);
  v8::Isolate* isolate = t.get();
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handle_scope(isolate);
  v8::Local<v8::Context> context = v8::Context::New(isolate);
  v8::Context::Scope context_scope(context);

  std::atomic<bool> started{false};
  context->Global()
      ->Set(context, str(isolate, "started"),
            v8::Function::New(
                context,
                [](const v8::FunctionCallbackInfo<v8::Value>& info) {
                  auto* flag =
                      static_cast<std::atomic<bool>*>(info.Data().As<v8::External>()->Value());
                  flag->store(true);
                },
                v8::External::New(isolate, &started))
                .ToLocalChecked())
      .Check();

  std::thread killer([&] {
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    isolate->TerminateExecution();
  });

  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Script> script =
      v8::Script::Compile(context, str(isolate, "started(); for (;;) {}")).ToLocalChecked();
  v8::MaybeLocal<v8::Value> result = script->Run(context);
  killer.join();
  EXPECT_TRUE(result.IsEmpty());
  EXPECT_TRUE(try_catch.HasTerminated());
  isolate->CancelTerminateExecution();

  // The isolate is usable again once termination is cancelled.
  v8::Local<v8::Value> after =
      v8::Script::Compile(context, str(isolate, "6 * 7")).ToLocalChecked()->Run(context)
          .ToLocalChecked();
  EXPECT_EQ(after->Int32Value(context).FromJust(), 42);
}

}  // namespace
