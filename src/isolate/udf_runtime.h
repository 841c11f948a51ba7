#pragma once
// What every isolate of the pool is created from: one startup snapshot that already holds the
// whole script runtime (the globals that the embedded module "quorva:/_system/setup.js" installs,
// the global `Quorva` object and the host-made `CryptoKey` class). `initialize` builds it once
// per process, as the last step of the engine's set-up (`initialize_v8`); the worker threads then
// create each isolate through `create_isolate_with_udf_runtime`, whose contexts are copies of
// the snapshot's default context.
#include <v8.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorva::isolate::udf_runtime {

// Once per process; a second call ends the process ("can't initialize more than once"). Any
// failure of the build ends the process with its message.
void initialize();
bool initialized();

// Sets the heap limits (initial 65536 bytes; maximum `max_user_heap_size` plus
// ISOLATE_MAX_HEAP_EXTRA_SIZE, an overflowing sum ending the process), the snapshot (borrowed,
// never copied) and its external references on `params` and creates the isolate. Before
// `initialize` it ends the process with "udf_runtime::initialize not called".
// Every isolate of a process that runs the pool must come from here: the engine shares one
// read-only heap among all the isolates that exist at once, set up from the first one's
// snapshot, so an isolate made from another snapshot (V8's built-in one included) while one of
// these exists reads a heap it was not made for and crashes in its creation.
v8::Isolate* create_isolate_with_udf_runtime(v8::Isolate::CreateParams params,
                                             size_t max_user_heap_size);

// The two host templates kept in the snapshot: `CryptoKey` (the class of Web Crypto keys) and
// the one that shapes the text-decoding op's decoder handles. Each has one internal field on its
// instances and `illegal_constructor` as its callback. Read from the snapshot on first use per
// isolate; the isolate must carry its slots. Inside a handle scope.
v8::Local<v8::FunctionTemplate> crypto_key_template(v8::Isolate* isolate);
v8::Local<v8::FunctionTemplate> text_decoder_template(v8::Isolate* isolate);

// The name of a module status, for error texts ("Evaluated", "Errored", ...).
std::string_view module_status_name(v8::Module::Status status);

// The size of the snapshot, for the isolate pool's figures and tests.
size_t snapshot_size();

// The work the snapshot saves each context, for the benchmark that measures it: in an entered
// `context` of an isolate made without the snapshot, the host object, the `CryptoKey` class and a
// run of the runtime module, compiled from `code_cache` (made by `runtime_code_cache`) unless it
// is empty.
void install_runtime_without_snapshot(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                      const std::string& code_cache);
std::string runtime_code_cache(v8::Isolate* isolate);

// Exposed for the tests: the callback of both templates ("Illegal constructor" TypeError, also
// the call's return value) and the list of external references the snapshot was built with.
void illegal_constructor(const v8::FunctionCallbackInfo<v8::Value>& info);
const intptr_t* external_references();

}  // namespace quorva::isolate::udf_runtime
