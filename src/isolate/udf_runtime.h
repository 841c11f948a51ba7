#pragma once
// What every isolate of the pool is created from. `initialize` runs once per process, as the last
// step of the engine's set-up (`initialize_v8`); the worker threads then create each isolate
// through `create_isolate_with_udf_runtime`.
//
// The script runtime's startup snapshot (the runtime globals and the `Quorva` object) is built
// here by the execution-scope layer; until it is, isolates start with V8's own context.
#include <v8.h>

#include <cstddef>

namespace quorva::isolate::udf_runtime {

// Once per process; a second call ends the process ("can't initialize more than once").
void initialize();
bool initialized();

// Sets the heap limits (initial 65536 bytes; maximum `max_user_heap_size` plus
// ISOLATE_MAX_HEAP_EXTRA_SIZE, an overflowing sum ending the process) on `params` and creates the
// isolate. Before `initialize` it ends the process with "udf_runtime::initialize not called".
v8::Isolate* create_isolate_with_udf_runtime(v8::Isolate::CreateParams params,
                                             size_t max_user_heap_size);

}  // namespace quorva::isolate::udf_runtime
