#pragma once
// The V8 origin every module of the runtime is compiled with: the module's URL as resource name,
// offsets 0, not shared across origins, script id 0, an empty source-map URL, opaque, not
// WebAssembly, a module.
#include <v8.h>

namespace quorva::isolate {

inline v8::ScriptOrigin module_origin(v8::Isolate* isolate, v8::Local<v8::Value> resource_name) {
  return v8::ScriptOrigin(isolate, resource_name, 0, 0, false, 0, v8::String::Empty(isolate),
                          /*resource_is_opaque=*/true, /*is_wasm=*/false, /*is_module=*/true);
}

}  // namespace quorva::isolate
