// The engine's one-time set-up. Every case that initialises the engine runs in a child process of
// its own (a death test), since the set-up happens once per process.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "isolate/page_allocator.h"
#include "isolate/udf_runtime.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {
namespace {
namespace v8_init_test {

const std::string kDefaults =
    R"(["", "--no-wasm-async-compilation", "--disallow-code-generation-from-strings", "--stack-size=2048")";

TEST(V8Flags, DefaultsAndExtraFlags) {
  EXPECT_EQ(debug_flag_list(v8_flag_list(std::nullopt)), kDefaults + "]");
  EXPECT_EQ(debug_flag_list(v8_flag_list("  --no-opt   --max-lazy  ")),
            kDefaults + R"(, "--no-opt", "--max-lazy"])");
  EXPECT_EQ(debug_flag_list(v8_flag_list("")), kDefaults + "]");
  // Not valid UTF-8: as if unset.
  EXPECT_EQ(debug_flag_list(v8_flag_list(std::string("--no-opt \xff"))), kDefaults + "]");
}

// In the child: the number of "Final V8 flags" records and the first one.
struct InitLog {
  size_t count = 0;
  std::string first;
};
InitLog initialize_and_capture(int calls) {
  log::CapturedLogs logs;
  for (int i = 0; i < calls; ++i) initialize_v8();
  InitLog out;
  for (const auto& r : logs.records()) {
    if (r.message.rfind("Final V8 flags: ", 0) != 0) continue;
    if (out.count++ == 0) out.first = r.message;
  }
  return out;
}

class V8InitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(V8InitDeathTest, LogsTheFlagsOnceAndInitialisesTheRuntime) {
  EXPECT_EXIT(
      {
        unsetenv("ISOLATE_V8_FLAGS");
        InitLog log = initialize_and_capture(2);
        bool ok = log.count == 1 && log.first == "Final V8 flags: " + kDefaults + "]" &&
                  udf_runtime::initialized() && v8_platform() != nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("ISOLATE_V8_FLAGS", " --no-opt  --max-lazy ", 1);
        InitLog log = initialize_and_capture(1);
        std::exit(log.first == "Final V8 flags: " + kDefaults + R"(, "--no-opt", "--max-lazy"])" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(V8InitDeathTest, AnUnknownFlagStopsTheStartNamingIt) {
  EXPECT_DEATH(
      {
        setenv("ISOLATE_V8_FLAGS", "--no-opt --no-such-engine-flag", 1);
        initialize_v8();
      },
      "V8 did not accept these flags: .*--no-such-engine-flag");
}

TEST_F(V8InitDeathTest, ATimeZoneOtherThanUtcStopsTheStart) {
  EXPECT_DEATH(
      {
        setenv("TZ", "Europe/Paris", 1);
        initialize_v8();
      },
      "Failed to setup timezone: TZ is set, but Quorva requires UTC. Unset TZ to continue.");
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        initialize_v8();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(V8InitDeathTest, ThePlatformGetsAtMostSixteenThreads) {
  EXPECT_EXIT(
      {
        setenv("V8_THREADS", "64", 1);
        initialize_v8();
        std::exit(v8_platform()->NumberOfWorkerThreads() == 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(V8InitDeathTest, TheEngineMapsItsHeapThroughThePageAllocatorSizedByTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    size_t resident;    // 0: the system's allocator
  };
  for (Case c : {Case{nullptr, 256u << 20}, Case{"64", 64u << 20}, Case{"0", 0}, Case{"lots", 256u << 20}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EXIT(
        {
          if (c.value == nullptr) {
            unsetenv("ISOLATE_PAGE_POOL");
          } else {
            setenv("ISOLATE_PAGE_POOL", c.value, 1);
          }
          initialize_v8();
          PooledPageAllocator* pages = engine_page_allocator();
          if ((pages == nullptr) != (c.resident == 0)) std::exit(1);
          if (pages != nullptr && pages->limits().max_resident_bytes != c.resident) std::exit(2);
          // An isolate's heap and a context in it: their pages come through the allocator.
          std::unique_ptr<v8::ArrayBuffer::Allocator> buffers(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
          v8::Isolate::CreateParams params;
          params.array_buffer_allocator = buffers.get();
          v8::Isolate* iso = udf_runtime::create_isolate_with_udf_runtime(params, 64u << 20);
          {
            v8::Isolate::Scope scope(iso);
            v8::HandleScope handles(iso);
            (void)v8::Context::New(iso);
          }
          iso->Dispose();
          if (pages != nullptr && pages->counts().allocations == 0) std::exit(3);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(V8InitDeathTest, AnIsolateBeforeTheRuntimeStopsTheProcess) {
  EXPECT_DEATH((void)udf_runtime::create_isolate_with_udf_runtime(v8::Isolate::CreateParams(), 1 << 20),
               "udf_runtime::initialize not called");
}

TEST_F(V8InitDeathTest, TheSnapshotIsBuiltOnce) {
  EXPECT_DEATH(
      {
        initialize_v8();
        udf_runtime::initialize();
      },
      "can't initialize more than once");
}

}  // namespace v8_init_test
}  // namespace
}  // namespace quorva::isolate
