#include "isolate/udf_runtime.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>

#include "base/error/panic.h"
#include "common/knobs/knobs.h"

namespace quorva::isolate::udf_runtime {

namespace {
std::atomic<bool> g_initialized{false};
}  // namespace

void initialize() {
  QUORVA_CHECK(!g_initialized.exchange(true), "can't initialize more than once");
}

bool initialized() { return g_initialized.load(); }

v8::Isolate* create_isolate_with_udf_runtime(v8::Isolate::CreateParams params,
                                             size_t max_user_heap_size) {
  QUORVA_CHECK(initialized(), "udf_runtime::initialize not called");
  size_t max_heap = 0;
  QUORVA_CHECK(!__builtin_add_overflow(max_user_heap_size,
                                       common::knobs::ISOLATE_MAX_HEAP_EXTRA_SIZE.get(), &max_heap),
               "attempt to add with overflow");
  params.constraints.ConfigureDefaultsFromHeapSize(65536, max_heap);
  return v8::Isolate::New(params);
}

}  // namespace quorva::isolate::udf_runtime
