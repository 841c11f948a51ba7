#pragma once
// A copy of a script value through the engine's value serializer (what `structuredClone` does).
// Kept free of the server's own headers: the serializer delegates derive from V8 classes, so the
// file is compiled without RTTI, as V8 is.
#include <v8.h>

namespace quorva::isolate {

enum class CloneResult {
  Copied,
  // An exception is pending in the caller's `TryCatch` (or execution is terminating): a value
  // that cannot be cloned ("TypeError"), an object with internal fields ("Unsupported object
  // type"), or the script's own exception from a getter.
  Threw,
  SerializeFailed,
  DeserializeFailed,
};

CloneResult clone_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                        v8::Local<v8::Value>* copy);

}  // namespace quorva::isolate
