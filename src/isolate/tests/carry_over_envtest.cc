// With no heap room beyond the user heap (ISOLATE_MAX_HEAP_EXTRA_SIZE=0) the heap can never hold
// another request's user heap: the health check retires the isolate for a possible leak, and
// the check after that reports it out of memory.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/isolate.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {
namespace {

TEST(CarryOver, TooLittleHeapRoomRetiresTheIsolate) {
  initialize_v8();
  auto isolate = Isolate::create(testing::prod_runtime(), std::nullopt, SharedIsolateHeapStats::make());
  ContextCache cache;
  // Without extra room, an empty heap is just enough ...
  EXPECT_FALSE(isolate->check_isolate_clean(cache));
  // ... and one that keeps a few megabytes is not.
  v8::Isolate* v8_isolate = isolate->v8_isolate();
  v8::Global<v8::Context> kept;
  {
    v8::HandleScope scope(v8_isolate);
    v8::Local<v8::Context> context = v8::Context::New(v8_isolate);
    kept.Reset(v8_isolate, context);
    v8::Context::Scope context_scope(context);
    auto text = v8::String::NewFromUtf8(v8_isolate, "globalThis.keep = new Array(1000000).fill(1.5); 0")
                    .ToLocalChecked();
    (void)v8::Script::Compile(context, text).ToLocalChecked()->Run(context).ToLocalChecked();
  }
  auto first = isolate->check_isolate_clean(cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label(), "memory_carry_over");
  EXPECT_NE(first->display().find("Possible memory leak: not enough room for user heap. Total available size "),
            std::string::npos);
  auto second = isolate->check_isolate_clean(cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->label(), "out_of_memory");
  kept.Reset();
}

}  // namespace
}  // namespace quorva::isolate
