#include "isolate/heap_stats.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/panic.h"

namespace quorva::isolate {

namespace {
void add(uint64_t& into, uint64_t v) {
  QUORVA_CHECK(!__builtin_add_overflow(into, v, &into), "heap statistics sum overflowed");
}
}  // namespace

IsolateHeapStats& IsolateHeapStats::operator+=(const IsolateHeapStats& o) {
  add(v8_total_heap_size, o.v8_total_heap_size);
  add(v8_total_heap_size_executable, o.v8_total_heap_size_executable);
  add(v8_total_physical_size, o.v8_total_physical_size);
  add(v8_used_heap_size, o.v8_used_heap_size);
  add(v8_external_memory_bytes, o.v8_external_memory_bytes);
  add(v8_malloced_memory, o.v8_malloced_memory);
  add(environment_heap_size, o.environment_heap_size);
  add(streams_heap_size, o.streams_heap_size);
  add(array_buffer_size, o.array_buffer_size);
  return *this;
}

std::string IsolateHeapStats::debug_string() const {
  return fmt::format(
      "IsolateHeapStats {{ v8_total_heap_size: {}, v8_total_heap_size_executable: {}, "
      "v8_total_physical_size: {}, v8_used_heap_size: {}, v8_external_memory_bytes: {}, "
      "v8_malloced_memory: {}, environment_heap_size: {}, streams_heap_size: {}, "
      "array_buffer_size: {} }}",
      v8_total_heap_size, v8_total_heap_size_executable, v8_total_physical_size, v8_used_heap_size,
      v8_external_memory_bytes, v8_malloced_memory, environment_heap_size, streams_heap_size,
      array_buffer_size);
}

}  // namespace quorva::isolate
