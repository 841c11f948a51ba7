#include "isolate/v8_init.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "common/components/text_forms.h"
#include "common/knobs/knobs.h"
#include "common/types/ensure_utc.h"
#include "isolate/page_allocator.h"
#include "isolate/udf_runtime.h"

namespace quorva::isolate {

namespace {

constexpr std::string_view kTarget = "isolate::client";

// V8 10.2 knows neither `--js-base-64` nor the base-64 methods it enables, so the flag that newer
// engines take is left out here: the strict check below would otherwise stop every start.
constexpr const char* kDefaultFlags[] = {
    "--no-wasm-async-compilation",
    "--disallow-code-generation-from-strings",
    "--stack-size=2048",
};

std::once_flag g_once;
std::atomic<size_t> g_stack_size_bytes{2048 * 1024};
std::unique_ptr<v8::Platform> g_platform;
std::atomic<v8::Platform*> g_platform_ptr{nullptr};
// The default platform inside `g_platform`: its message loop is pumped through it.
std::atomic<v8::Platform*> g_default_platform{nullptr};
std::atomic<PooledPageAllocator*> g_page_allocator{nullptr};

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    text::DecodedChar c = text::decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

void initialize_once() {
  if (!v8::V8::InitializeICU()) QUORVA_PANIC("Failed to initialize ICU data");

  uint32_t threads = std::min<uint32_t>(common::knobs::V8_THREADS.get(), 16);
  std::unique_ptr<v8::Platform> platform = v8::platform::NewDefaultPlatform(
      static_cast<int>(threads), v8::platform::IdleTaskSupport::kDisabled);
  QUORVA_CHECK(platform != nullptr, "Failed to create the V8 platform");
  g_default_platform.store(platform.get());
  // ISOLATE_PAGE_POOL: the MiB of freed heap pages kept resident; 0 leaves the engine on the
  // system's page allocator. Unset: the default; not a number of MiB: the default, with a warning.
  PooledPageAllocator::Limits limits;
  bool pooled = true;
  if (const char* env = std::getenv("ISOLATE_PAGE_POOL")) {
    char* end = nullptr;
    unsigned long long mib = std::strtoull(env, &end, 10);
    if (end != env && *end == '\0' && mib < (1ull << 20)) {
      pooled = mib > 0;
      limits.max_resident_bytes = static_cast<size_t>(mib) << 20;
      limits.max_pooled_bytes = std::max(limits.max_pooled_bytes, limits.max_resident_bytes);
    } else {
      log::warn(kTarget, "ISOLATE_PAGE_POOL={:?} is not a number of MiB below 1048576; keeping {} MiB",
                std::string_view(env), limits.max_resident_bytes >> 20);
    }
  }
  if (!pooled) {
    g_platform = std::move(platform);
  } else {
    // Heap pages kept mapped across the isolates' contexts (see page_allocator.h).
    auto pages = std::make_unique<PooledPageAllocator>(platform->GetPageAllocator(), limits);
    g_page_allocator.store(pages.get());
    g_platform = platform_with_page_allocator(std::move(platform), std::move(pages));
  }
  v8::V8::InitializePlatform(g_platform.get());
  g_platform_ptr.store(g_platform.get());

  std::optional<std::string> extra;
  if (const char* env = std::getenv("ISOLATE_V8_FLAGS")) extra = env;
  std::vector<std::string> flags = v8_flag_list(extra);
  log::info(kTarget, "Final V8 flags: {}", debug_flag_list(flags));

  // The last --stack-size given wins, as in V8's parser.
  for (const std::string& f : flags) {
    constexpr std::string_view kStack = "--stack-size=";
    if (f.size() <= kStack.size() || f.compare(0, kStack.size(), kStack) != 0) continue;
    char* end = nullptr;
    unsigned long long kib = std::strtoull(f.c_str() + kStack.size(), &end, 10);
    if (end != nullptr && *end == '\0' && kib > 0 && kib < (1ull << 30)) g_stack_size_bytes = kib * 1024;
  }

  // V8's parser removes every flag it recognises from the list it is given.
  std::vector<std::string> storage = flags;
  std::vector<char*> argv;
  for (std::string& f : storage) argv.push_back(f.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  v8::V8::SetFlagsFromCommandLine(&argc, argv.data(), /*remove_flags=*/true);
  if (argc != 1) {
    std::vector<std::string> left(argv.begin(), argv.begin() + argc);
    QUORVA_PANIC(fmt::format("V8 did not accept these flags: {}", debug_flag_list(left)));
  }

  QUORVA_CHECK(v8::V8::Initialize(), "Failed to initialize V8");
  udf_runtime::initialize();
}

}  // namespace

std::vector<std::string> v8_flag_list(const std::optional<std::string>& extra) {
  std::vector<std::string> flags{""};
  for (const char* f : kDefaultFlags) flags.emplace_back(f);
  if (extra && is_valid_utf8(*extra)) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      std::string_view piece = rest.substr(0, space);
      if (!piece.empty()) flags.emplace_back(piece);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return flags;
}

std::string debug_flag_list(const std::vector<std::string>& flags) {
  std::string out = "[";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::components::quote_text(flags[i]);
  }
  out += "]";
  return out;
}

void initialize_v8() {
  try {
    common::types::ensure_utc();
  } catch (const errors::Error& e) {
    QUORVA_PANIC(fmt::format("Failed to setup timezone: {}", e.chain()));
  }
  std::call_once(g_once, initialize_once);
}

v8::Platform* v8_platform() { return g_platform_ptr.load(); }

PooledPageAllocator* engine_page_allocator() { return g_page_allocator.load(); }

size_t v8_stack_size_bytes() { return g_stack_size_bytes.load(); }

void pump_message_loop(v8::Isolate* isolate) {
  v8::Platform* platform = g_default_platform.load();
  if (platform == nullptr) return;
  while (v8::platform::PumpMessageLoop(platform, isolate,
                                       v8::platform::MessageLoopBehavior::kDoNotWait)) {
  }
}

}  // namespace quorva::isolate
